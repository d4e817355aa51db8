#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>

#include <functional>

#include "core/json.h"
#include "support/json_line_peer.h"

// Runs the fake Elegoo printers (tests/peers/elegoo/elegoo_printers.py) and talks to them over
// their stdin/stdout line protocol. Each printer gets its own free loopback address so it can use
// the real ports; every report (commands, chunks, uploads, jobs, connection counts) is kept in order.
class FakeElegooPrinters : public JsonLinePeer {
public:
    explicit FakeElegooPrinters(QObject* parent = nullptr);

    // Adds a printer (`spec` needs "id" and "kind": "sdcp", "cc2" or "files") on a free loopback
    // address where all its ports are free; returns that address.
    QString addPrinter(Json spec);
    void set(const QString& id, Json changes);
    // The printer's state: "files", "connections" ({kind: {"open","max","total"}}), ...
    Json get(const QString& id);
    // The printers answer slower than the other fakes: a longer default wait.
    Json command(Json cmd, int timeoutMs = 20000) { return JsonLinePeer::command(std::move(cmd), timeoutMs); }
    // {"open", "max", "total"} of one kind of connection ("ws", "camera", "mqtt", "http").
    Json connections(const QString& id, const QString& kind);

    static QString scriptPath();
};
