#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

#include "core/json.h"
#include "support/json_line_peer.h"

// Runs the fake Moonraker (tests/peers/moonraker/moonraker.py) and talks to it over its
// stdin/stdout line protocol. Each printer listens on its own loopback address, port 7125 (and 80
// for a camera on the printer's web server); everything the peer reports (requests, uploads,
// G-code, job changes, leaked secrets) is kept in order.
class FakeMoonraker : public JsonLinePeer {
public:
    explicit FakeMoonraker(QObject* parent = nullptr);

    // Adds a printer (see the peer's README for the keys of `spec`; "id" is required) on a free
    // loopback address and returns that address.
    QString addPrinter(Json spec);
    void set(const QString& id, Json changes);
    Json get(const QString& id);
    // Stops a printer's servers (it no longer answers) or starts them again.
    void setOnline(const QString& id, bool online);

    // "METHOD /path" of every request of a printer, in order (after a sync).
    QStringList requestLog(const QString& printer);

    static QString scriptPath();
};
