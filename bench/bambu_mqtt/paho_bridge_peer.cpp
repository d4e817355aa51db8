#include "paho_bridge_peer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTimer>

#include <unistd.h>

#include "support/source_root.h"

PahoBridgePeer::PahoBridgePeer() {
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
}

PahoBridgePeer::~PahoBridgePeer() {
    stop();
}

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
    _process.setProcessEnvironment(env);
    QStringList args{script, QStringLiteral("--host"), host, QStringLiteral("--port"), QString::number(port)};
    for (const QString& serial : serials)
        args << QStringLiteral("--serial") << serial;
    // Debian's interpreter: the one with python3-paho-mqtt.
    _process.start(QStringLiteral("/usr/bin/python3"), args);
    if (!_process.waitForStarted(10000)) {
        *error = QStringLiteral("python3 did not start: ") + _process.errorString();
        return false;
    }
    return waitFor("ready", timeoutMs, error).has_value();
}

double PahoBridgePeer::cpuSeconds() const {
    const qint64 pid = _process.processId();
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = f.readAll();
    // Fields after the command name (which may hold spaces) start at the last ')'.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    const double ticks = fields[11].toDouble() + fields[12].toDouble();
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

qint64 PahoBridgePeer::statusKb(const char* field) const {
    const qint64 pid = _process.processId();
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

std::optional<Json> PahoBridgePeer::stats(QString* error) {
    _process.write(QByteArrayLiteral("stats\n"));
    return waitFor("stats", 10000, error);
}

void PahoBridgePeer::stop() {
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.closeWriteChannel(); // the peer exits when its stdin closes
    if (!_process.waitForFinished(5000)) {
        _process.kill();
        _process.waitForFinished(3000);
    }
}

void PahoBridgePeer::readLines() {
    _buffer += _process.readAllStandardOutput();
    for (qsizetype nl = _buffer.indexOf('\n'); nl >= 0; nl = _buffer.indexOf('\n')) {
        Json report = parseJsonOrDiscarded(_buffer.left(nl));
        _buffer.remove(0, nl + 1);
        if (report.is_object())
            _reports.append(std::move(report));
    }
}

std::optional<Json> PahoBridgePeer::waitFor(const std::string& type, int timeoutMs, QString* error) {
    QTimer wake; // bounds each wait so that the reports and the deadline are looked at
    wake.start(50);
    QElapsedTimer t;
    t.start();
    for (;;) {
        for (qsizetype i = 0; i < _reports.size(); ++i) {
            const std::string got = _reports[i].value("type", "");
            if (got == type)
                return _reports.takeAt(i);
            if (got == "failed") {
                *error = dumpJsonText(_reports[i]);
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
