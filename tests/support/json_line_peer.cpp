#include "support/json_line_peer.h"

#include <QFileInfo>

#include "core/roredi_error.h"
#include "support/coro_test.h"

JsonLinePeer::JsonLinePeer(QString name, QString script, QObject* parent)
    : QObject(parent), _name(std::move(name)), _script(std::move(script)) {
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&_process, &QProcess::readyReadStandardOutput, this, &JsonLinePeer::readLines);
}

JsonLinePeer::~JsonLinePeer() {
    stop();
}

bool JsonLinePeer::start(QString* error) {
    if (!QFileInfo::exists(_script)) {
        if (error)
            *error = _name + QStringLiteral(" script not found: ") + _script;
        return false;
    }
    if (_launcher.isEmpty())
        _process.start(_program, {_script});
    else
        _process.start(_launcher.front(), _launcher.mid(1) + QStringList{_program, _script});
    if (!_process.waitForStarted(10000)) {
        if (error)
            *error = _program + QStringLiteral(" did not start: ") + _process.errorString();
        return false;
    }
    if (!waitUntil([this] { return _ready || _process.state() == QProcess::NotRunning; }, 15000) || !_ready) {
        if (error)
            *error = _name + QStringLiteral(" did not start: ") +
                     QString::fromUtf8(_process.readAllStandardError());
        stop();
        return false;
    }
    return true;
}

void JsonLinePeer::stop() {
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.closeWriteChannel(); // the peer exits when its stdin closes
    if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished(3000);
    }
}

void JsonLinePeer::readLines() {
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

Json JsonLinePeer::command(Json cmd, int timeoutMs) {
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
        throw RorediError(_name + QStringLiteral(" did not acknowledge ") + dumpJsonText(cmd) +
                          QStringLiteral(" (stderr: ") + QString::fromUtf8(_process.readAllStandardError()) +
                          QStringLiteral(")"));
    return ack;
}

void JsonLinePeer::sync() {
    if (_process.state() == QProcess::Running)
        command(Json{{"cmd", "ping"}});
}

QList<Json> JsonLinePeer::recordsOf(const QString& type, const QString& printer) {
    sync();
    QList<Json> list;
    for (const Json& r : _records)
        if (r.value("type", "") == toStd(type) &&
            (printer.isEmpty() || r.value("printer", "") == toStd(printer)))
            list.append(r);
    return list;
}

bool JsonLinePeer::waitForRecord(const std::function<bool(const Json&)>& match, int timeoutMs) {
    return waitUntil(
        [&] {
            for (const Json& r : _records)
                if (match(r))
                    return true;
            return false;
        },
        timeoutMs);
}
