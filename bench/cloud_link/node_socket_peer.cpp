/*
 * Launches node on the peer script with the URL, client count, group count and ramp as arguments,
 * then waits for its "ready" report. run then writes a "go" line to node's stdin and waits for
 * "done". An "error" report becomes an error message through the lambda given at construction.
 */
#include "node_socket_peer.h"

#include <QFileInfo>

#include "support/source_root.h"

NodeSocketPeer::NodeSocketPeer(QObject* parent)
    : QObject(parent), _peer("error", [](const Json& report) { return toQ(report.value("message", "")); }) {}

QString NodeSocketPeer::scriptPath() {
    return sourceRoot() + QStringLiteral("/bench/cloud_link/node-peer/peer.js");
}

std::optional<Json> NodeSocketPeer::start(const QString& url, int clients, int groups, int rampMs,
                                          QString* error, int timeoutMs) {
    const QString script = scriptPath();
    if (!QFileInfo::exists(script)) {
        *error = QStringLiteral("peer script not found: ") + script;
        return std::nullopt;
    }
    QProcess& process = _peer.process();
    process.setWorkingDirectory(QFileInfo(script).absolutePath());
    process.start(QStringLiteral("node"),
                  {script, QStringLiteral("--url"), url, QStringLiteral("--clients"),
                   QString::number(clients), QStringLiteral("--groups"), QString::number(groups),
                   QStringLiteral("--ramp-ms"), QString::number(rampMs)});
    // Launch gets its own 10 s limit, separate from timeoutMs.
    if (!process.waitForStarted(10000)) {
        *error = QStringLiteral("node did not start: ") + process.errorString();
        return std::nullopt;
    }
    return _peer.waitFor("ready", timeoutMs, error);
}

std::optional<Json> NodeSocketPeer::run(int seconds, QString* error) {
    _peer.process().write(QByteArrayLiteral("go ") + QByteArray::number(seconds) + '\n');
    // The wait covers the window plus 30 s slack; for example, 60 seconds gives 90000 ms.
    return _peer.waitFor("done", seconds * 1000 + 30000, error);
}
