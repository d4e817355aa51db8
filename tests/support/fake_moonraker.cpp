#include "support/fake_moonraker.h"

#include <QFileInfo>

#include "core/roredi_error.h"
#include "support/coro_test.h"
#include "support/mosquitto_broker.h"
#include "support/source_root.h"

FakeMoonraker::FakeMoonraker(QObject* parent) : QObject(parent) {
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&_process, &QProcess::readyReadStandardOutput, this, &FakeMoonraker::readLines);
}

FakeMoonraker::~FakeMoonraker() {
    stop();
}

QString FakeMoonraker::scriptPath() {
    return sourceRoot() + QStringLiteral("/tests/peers/moonraker/moonraker.py");
}

bool FakeMoonraker::start(QString* error) {
    const QString script = scriptPath();
    if (!QFileInfo::exists(script)) {
        if (error)
            *error = QStringLiteral("fake Moonraker script not found: ") + script;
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
            *error = QStringLiteral("fake Moonraker did not start: ") +
                     QString::fromUtf8(_process.readAllStandardError());
        stop();
        return false;
    }
    return true;
}

void FakeMoonraker::stop() {
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.closeWriteChannel(); // the peer exits when its stdin closes
    if (!_process.waitForFinished(5000)) {
        _process.kill();
        _process.waitForFinished(3000);
    }
}

void FakeMoonraker::readLines() {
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

Json FakeMoonraker::command(Json cmd, int timeoutMs) {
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
        throw RorediError(QStringLiteral("fake Moonraker did not acknowledge ") + dumpJsonText(cmd) +
                          QStringLiteral(" (stderr: ") + QString::fromUtf8(_process.readAllStandardError()) +
                          QStringLiteral(")"));
    return ack;
}

QString FakeMoonraker::addPrinter(Json spec) {
    // A camera on the printer's web server needs port 80 of the same address too: an address
    // where it is taken is refused by the peer and another one tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const QString address = MosquittoBroker::freeLoopbackAddress(7125);
        spec["host"] = toStd(address);
        spec["port"] = 7125;
        spec["cmd"] = "add";
        if (command(spec).value("ok", false))
            return address;
    }
    throw RorediError(QStringLiteral("fake Moonraker could not add a printer"));
}

void FakeMoonraker::set(const QString& id, Json changes) {
    changes["cmd"] = "set";
    changes["id"] = toStd(id);
    if (!command(changes).value("ok", false))
        throw RorediError(QStringLiteral("fake Moonraker refused ") + dumpJsonText(changes));
}

Json FakeMoonraker::get(const QString& id) {
    return command(Json{{"cmd", "get"}, {"id", toStd(id)}});
}

void FakeMoonraker::setOnline(const QString& id, bool online) {
    const Json ack = command(Json{{"cmd", online ? "online" : "offline"}, {"id", toStd(id)}});
    if (!ack.value("ok", false))
        throw RorediError(
            QStringLiteral("fake Moonraker could not switch %1: %2").arg(id, toQ(ack.value("error", ""))));
}

void FakeMoonraker::sync() {
    if (_process.state() == QProcess::Running)
        command(Json{{"cmd", "ping"}});
}

QList<Json> FakeMoonraker::recordsOf(const QString& type, const QString& printer) {
    sync();
    QList<Json> list;
    for (const Json& r : _records)
        if (r.value("type", "") == toStd(type) &&
            (printer.isEmpty() || r.value("printer", "") == toStd(printer)))
            list.append(r);
    return list;
}

QStringList FakeMoonraker::requestLog(const QString& printer) {
    QStringList log;
    for (const Json& r : recordsOf(QStringLiteral("request"), printer))
        log << QStringLiteral("%1 %2").arg(toQ(r.value("method", "")), toQ(r.value("path", "")));
    return log;
}

bool FakeMoonraker::waitForRecord(const std::function<bool(const Json&)>& match, int timeoutMs) {
    return waitUntil(
        [&] {
            for (const Json& r : _records)
                if (match(r))
                    return true;
            return false;
        },
        timeoutMs);
}
