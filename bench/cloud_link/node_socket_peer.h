#pragma once

#include <QObject>
#include <QString>

#include <optional>

#include "core/json.h"
#include "reporting_process.h"

// The benchmark's reference peer: node-peer/peer.js, N Node socket.io-client sockets that send
// the bridge clients' status pairs on the same schedule to the same fake cloud. Runs node as a
// child process and reads its JSON-line reports; waits run the event loop in real time.
class NodeSocketPeer : public QObject {
    Q_OBJECT
public:
    explicit NodeSocketPeer(QObject* parent = nullptr);
    ~NodeSocketPeer() override { stop(); }

    // Starts node and waits until every socket has connected (or failed): the "ready" report,
    // or nothing (and `error`) when it does not come within `timeoutMs`.
    std::optional<Json> start(const QString& url, int clients, int groups, int rampMs, QString* error,
                              int timeoutMs = 120000);
    // Runs the status window of `seconds` and waits for its "done" report (the peer's CPU time
    // over the window, pairs sent, RSS); the peer then closes its sockets and exits.
    std::optional<Json> run(int seconds, QString* error);
    void stop() { _peer.stop(3000); }

    // ROREDI_SOURCE_DIR/bench/cloud_link/node-peer/peer.js, else relative to this file.
    static QString scriptPath();

private:
    ReportingProcess _peer;
};
