#include "support/fake_prusa_link.h"

#include <QDir>
#include <QFileInfo>

#include "core/roredi_error.h"
#include "support/coro_test.h"
#include "support/mosquitto_broker.h"
#include "support/source_root.h"

FakePrusaLink::FakePrusaLink(QObject* parent) : QObject(parent) {
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&_process, &QProcess::readyReadStandardOutput, this, &FakePrusaLink::readLines);
}

FakePrusaLink::~FakePrusaLink() {
    stop();
}

QString FakePrusaLink::scriptPath() {
    return sourceRoot() + QStringLiteral("/tests/peers/prusalink/prusalink.py");
}

bool FakePrusaLink::start(QString* error) {
    const QString script = scriptPath();
    if (!QFileInfo::exists(script)) {
        if (error)
            *error = QStringLiteral("fake PrusaLink script not found: ") + script;
        return false;
    }
    _process.start(QStringLiteral("/usr/bin/python3"), {script});
    if (!_process.waitForStarted(10000)) {
        if (error)
            *error = QStringLiteral("python did not start: ") + _process.errorString();
        return false;
    }
    if (!waitUntil([this] { return _ready || _process.state() == QProcess::NotRunning; }, 15000) || !_ready) {
        if (error)
            *error = QStringLiteral("fake PrusaLink did not start: ") +
                     QString::fromUtf8(_process.readAllStandardError());
        stop();
        return false;
    }
    return true;
}

void FakePrusaLink::stop() {
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.closeWriteChannel(); // the peer exits when its stdin closes
    if (!_process.waitForFinished(5000)) {
        _process.kill();
        _process.waitForFinished(3000);
    }
}

void FakePrusaLink::readLines() {
    _buffer += _process.readAllStandardOutput();
    for (;;) {
        const int nl = _buffer.indexOf('\n');
        if (nl < 0)
            break;
        const QByteArray line = _buffer.left(nl);
        _buffer.remove(0, nl + 1);
        Json record = parseJsonOrDiscarded(line);
        if (!record.is_object())
            continue;
        const std::string type = record.value("type", "");
        if (type == "ready")
            _ready = true;
        else if (type == "ack")
            _acks.append(std::move(record));
        else
            _records.append(std::move(record));
    }
}

Json FakePrusaLink::command(Json cmd, int timeoutMs) {
    const int id = _nextId++;
    cmd["ackId"] = id;
    _process.write(dumpJson(cmd) + '\n');
    Json ack;
    bool found = false;
    const bool ok = waitUntil(
        [&] {
            for (qsizetype i = 0; !found && i < _acks.size(); ++i) {
                if (_acks[i].value("id", 0) == id) {
                    ack = _acks.takeAt(i);
                    found = true;
                }
            }
            return found;
        },
        timeoutMs);
    if (!ok)
        throw RorediError(QStringLiteral("fake PrusaLink did not acknowledge ") + dumpJsonText(cmd) +
                          QStringLiteral(" (stderr: ") + QString::fromUtf8(_process.readAllStandardError()) +
                          QStringLiteral(")"));
    return ack;
}

QString FakePrusaLink::addPrinter(Json spec) {
    const int port = spec.value("port", 80);
    for (int attempt = 0; attempt < 20; ++attempt) {
        const QString address = MosquittoBroker::freeLoopbackAddress(static_cast<quint16>(port));
        spec["host"] = toStd(address);
        spec["port"] = port;
        spec["cmd"] = "add";
        const Json ack = command(spec);
        if (ack.value("ok", false)) {
            const int bound = ack.value("port", 0);
            return bound == 80 ? address : QStringLiteral("%1:%2").arg(address).arg(bound);
        }
    }
    throw RorediError(QStringLiteral("fake PrusaLink could not add a printer"));
}

void FakePrusaLink::set(const QString& id, Json changes) {
    changes["cmd"] = "set";
    changes["id"] = toStd(id);
    const Json ack = command(changes);
    if (!ack.value("ok", false))
        throw RorediError(QStringLiteral("fake PrusaLink refused ") + dumpJsonText(changes));
}

Json FakePrusaLink::get(const QString& id) {
    return command(Json{{"cmd", "get"}, {"id", toStd(id)}});
}

void FakePrusaLink::sync() {
    if (_process.state() == QProcess::Running)
        command(Json{{"cmd", "ping"}});
}

QList<Json> FakePrusaLink::recordsOf(const QString& type, const QString& printer) {
    sync();
    QList<Json> list;
    for (const Json& r : _records)
        if (r.value("type", "") == toStd(type) &&
            (printer.isEmpty() || r.value("printer", "") == toStd(printer)))
            list.append(r);
    return list;
}

QStringList FakePrusaLink::requestLog(const QString& printer) {
    QStringList log;
    for (const Json& r : recordsOf(QStringLiteral("request"), printer))
        log << QStringLiteral("%1 %2 %3")
                   .arg(toQ(r.value("method", "")), toQ(r.value("path", "")))
                   .arg(r.value("status", 0));
    return log;
}

bool FakePrusaLink::waitForRecord(const std::function<bool(const Json&)>& match, int timeoutMs) {
    return waitUntil(
        [&] {
            for (const Json& r : _records)
                if (match(r))
                    return true;
            return false;
        },
        timeoutMs);
}
