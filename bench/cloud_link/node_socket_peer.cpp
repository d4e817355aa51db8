#include "node_socket_peer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include "support/source_root.h"

NodeSocketPeer::NodeSocketPeer(QObject* parent) : QObject(parent) {
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&_process, &QProcess::readyReadStandardOutput, this, &NodeSocketPeer::readLines);
}

NodeSocketPeer::~NodeSocketPeer() {
    stop();
}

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
    _process.setWorkingDirectory(QFileInfo(script).absolutePath());
    _process.start(QStringLiteral("node"),
                   {script, QStringLiteral("--url"), url, QStringLiteral("--clients"),
                    QString::number(clients), QStringLiteral("--groups"), QString::number(groups),
                    QStringLiteral("--ramp-ms"), QString::number(rampMs)});
    if (!_process.waitForStarted(10000)) {
        *error = QStringLiteral("node did not start: ") + _process.errorString();
        return std::nullopt;
    }
    return waitFor("ready", timeoutMs, error);
}

std::optional<Json> NodeSocketPeer::run(int seconds, QString* error) {
    _process.write(QByteArrayLiteral("go ") + QByteArray::number(seconds) + '\n');
    return waitFor("done", seconds * 1000 + 30000, error);
}

void NodeSocketPeer::stop() {
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.closeWriteChannel(); // the peer exits when its stdin closes
    if (!_process.waitForFinished(3000)) {
        _process.kill();
        _process.waitForFinished(3000);
    }
}

void NodeSocketPeer::readLines() {
    _buffer += _process.readAllStandardOutput();
    for (qsizetype nl = _buffer.indexOf('\n'); nl >= 0; nl = _buffer.indexOf('\n')) {
        Json report = parseJsonOrDiscarded(_buffer.left(nl));
        _buffer.remove(0, nl + 1);
        if (report.is_object())
            _reports.append(std::move(report));
    }
}

std::optional<Json> NodeSocketPeer::waitFor(const std::string& type, int timeoutMs, QString* error) {
    QTimer wake; // bounds each wait so that the reports and the deadline are looked at
    wake.start(50);
    QElapsedTimer t;
    t.start();
    for (;;) {
        for (qsizetype i = 0; i < _reports.size(); ++i) {
            const std::string got = _reports[i].value("type", "");
            if (got == type)
                return _reports.takeAt(i);
            if (got == "error") {
                *error = toQ(_reports[i].value("message", ""));
                return std::nullopt;
            }
        }
        if (_process.state() == QProcess::NotRunning || t.elapsed() > timeoutMs) {
            *error = QStringLiteral("no \"%1\" report from the peer (stderr: %2)")
                         .arg(toQ(type), QString::fromUtf8(_process.readAllStandardError()));
            return std::nullopt;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}
