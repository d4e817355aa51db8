/*
 * Runs the Python paho reference peer as a child process through ReportingProcess. start launches
 * /usr/bin/python3 on the script with the host, the port and one --serial per printer, passes the
 * access code in the environment, then waits for the child's "ready" report. cpuSeconds and
 * statusKb read the child's /proc figures by its pid. stats writes a "stats" line to the child's
 * stdin and waits up to 10 s for the matching report, so it needs a successful start first.
 */
#include "paho_bridge_peer.h"

#include <QFileInfo>
#include <QProcessEnvironment>

#include "process_usage.h"
#include "support/source_root.h"

PahoBridgePeer::PahoBridgePeer() : _peer("failed", [](const Json& report) { return dumpJsonText(report); }) {}

QString PahoBridgePeer::scriptPath() {
    return sourceRoot() + QStringLiteral("/bench/bambu_mqtt/python-peer/paho_bridge.py");
}

bool PahoBridgePeer::start(const QString& host, quint16 port, const QStringList& serials,
                           const QString& accessCode, QString* error, int timeoutMs) {
    const QString script = scriptPath();
    if (!QFileInfo::exists(script)) {
        *error = QStringLiteral("peer script not found: ") + script;
        return false;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BAMBU_PEER_ACCESS_CODE"), accessCode);
    QProcess& process = _peer.process();
    process.setProcessEnvironment(env);
    QStringList args{script, QStringLiteral("--host"), host, QStringLiteral("--port"), QString::number(port)};
    for (const QString& serial : serials)
        args << QStringLiteral("--serial") << serial;
    // Debian's interpreter: the one with python3-paho-mqtt.
    process.start(QStringLiteral("/usr/bin/python3"), args);
    if (!process.waitForStarted(10000)) {
        *error = QStringLiteral("python3 did not start: ") + process.errorString();
        return false;
    }
    // Success is whether a "ready" report arrived within timeoutMs.
    return _peer.waitFor("ready", timeoutMs, error).has_value();
}

double PahoBridgePeer::cpuSeconds() const {
    return processCpuSeconds(_peer.process().processId());
}

qint64 PahoBridgePeer::statusKb(const char* field) const {
    return processStatusKb(_peer.process().processId(), field);
}

std::optional<Json> PahoBridgePeer::stats(QString* error) {
    _peer.process().write(QByteArrayLiteral("stats\n"));
    return _peer.waitFor("stats", 10000, error);
}
