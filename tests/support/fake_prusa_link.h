#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>

#include <functional>

#include "core/json.h"
#include "support/json_line_peer.h"

// Runs the fake PrusaLink (tests/peers/prusalink/prusalink.py) and talks to it over its
// stdin/stdout line protocol. Each printer listens on its own loopback address; everything the
// peer reports (requests, uploads, job changes, leaked secrets) is kept in order.
class FakePrusaLink : public JsonLinePeer {
public:
    explicit FakePrusaLink(QObject* parent = nullptr);

    // Adds a printer (see the peer's README for the keys of `spec`; "id" is required) on a free
    // loopback address and the port of `spec` (80 when none), and returns its "address[:port]"
    // (no port when it is 80).
    QString addPrinter(Json spec);
    // Changes a printer: {"state": ..., "statusCode": ..., "job": ..., "camera": ..., ...}.
    void set(const QString& id, Json changes);
    // {"state", "job", "files"} of a printer.
    Json get(const QString& id);

    // "METHOD /path status" of every request of a printer, in order (after a sync).
    QStringList requestLog(const QString& printer);

    static QString scriptPath();
};
