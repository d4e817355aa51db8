#include "support/fake_elegoo_printers.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>

#include "core/roredi_error.h"
#include "support/coro_test.h"
#include "support/mosquitto_broker.h"
#include "support/source_root.h"

namespace {

bool portsFree(const QString& address, const QList<int>& ports) {
    for (int port : ports) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress(address), static_cast<quint16>(port)))
            return false;
    }
    return true;
}

} // namespace

FakeElegooPrinters::FakeElegooPrinters(QObject* parent) : QObject(parent) {
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&_process, &QProcess::readyReadStandardOutput, this, &FakeElegooPrinters::readLines);
}

FakeElegooPrinters::~FakeElegooPrinters() {
    stop();
}

QString FakeElegooPrinters::scriptPath() {
    return sourceRoot() + QStringLiteral("/tests/peers/elegoo/elegoo_printers.py");
}

bool FakeElegooPrinters::start(QString* error) {
    const QString script = scriptPath();
    if (!QFileInfo::exists(script)) {
        if (error)
            *error = QStringLiteral("fake Elegoo script not found: ") + script;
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
            *error = QStringLiteral("fake Elegoo printers did not start: ") +
                     QString::fromUtf8(_process.readAllStandardError());
        stop();
        return false;
    }
    return true;
}

void FakeElegooPrinters::stop() {
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.closeWriteChannel();
    if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished(3000);
    }
}

void FakeElegooPrinters::readLines() {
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

Json FakeElegooPrinters::command(Json cmd, int timeoutMs) {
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
        throw RorediError(QStringLiteral("fake Elegoo printers did not acknowledge ") + dumpJsonText(cmd) +
                          QStringLiteral(" (stderr: ") + QString::fromUtf8(_process.readAllStandardError()) +
                          QStringLiteral(")"));
    return ack;
}

QString FakeElegooPrinters::addPrinter(Json spec) {
    const std::string kind = spec.value("kind", "sdcp");
    QList<int> ports;
    if (kind == "sdcp")
        ports = {spec.value("port", 3030), spec.value("cameraPort", 3031)};
    else if (kind == "cc2")
        ports = {spec.value("mqttPort", 1883), spec.value("httpPort", 80), spec.value("cameraPort", 8080)};
    else
        ports = {spec.value("port", 8000)};
    for (int attempt = 0; attempt < 20; ++attempt) {
        const QString address = MosquittoBroker::freeLoopbackAddress(static_cast<quint16>(ports.first()));
        if (!portsFree(address, ports))
            continue;
        spec["host"] = toStd(address);
        spec["cmd"] = "add";
        const Json ack = command(spec);
        if (ack.value("ok", false))
            return address;
    }
    throw RorediError(QStringLiteral("fake Elegoo printers could not add ") + dumpJsonText(spec));
}

void FakeElegooPrinters::set(const QString& id, Json changes) {
    changes["cmd"] = "set";
    changes["id"] = toStd(id);
    const Json ack = command(changes);
    if (!ack.value("ok", false))
        throw RorediError(QStringLiteral("fake Elegoo printers refused ") + dumpJsonText(changes));
}

Json FakeElegooPrinters::get(const QString& id) {
    return command(Json{{"cmd", "get"}, {"id", toStd(id)}});
}

Json FakeElegooPrinters::connections(const QString& id, const QString& kind) {
    const Json state = get(id);
    const Json& all = state.value("connections", Json::object());
    const auto it = all.find(toStd(kind));
    return it == all.end() ? Json{{"open", 0}, {"max", 0}, {"total", 0}} : *it;
}

void FakeElegooPrinters::sync() {
    if (_process.state() == QProcess::Running)
        command(Json{{"cmd", "ping"}});
}

QList<Json> FakeElegooPrinters::recordsOf(const QString& type, const QString& printer) {
    sync();
    QList<Json> list;
    for (const Json& r : _records)
        if (r.value("type", "") == toStd(type) &&
            (printer.isEmpty() || r.value("printer", "") == toStd(printer)))
            list.append(r);
    return list;
}

bool FakeElegooPrinters::waitForRecord(const std::function<bool(const Json&)>& match, int timeoutMs) {
    return waitUntil(
        [&] {
            for (const Json& r : _records)
                if (match(r))
                    return true;
            return false;
        },
        timeoutMs);
}
