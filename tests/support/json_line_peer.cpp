/*
 * Drives a child script over stdin/stdout. start launches it, optionally behind a launcher prefix,
 * and waits for its readiness line. command stamps each request with an id and blocks until the
 * matching acknowledgement arrives, and every other line becomes a record. readLines is the only
 * reader of stdout and feeds the shared JsonLineReader, while stderr is read only to fill error
 * texts. sync relies on the peer writing its lines in order, so a ping's acknowledgement means
 * every earlier report has already been read.
 */
#include "support/json_line_peer.h"

#include <QFileInfo>

#include "core/roredi_error.h"
#include "support/coro_test.h"

JsonLinePeer::JsonLinePeer(QString name, QString script, QObject* parent)
    : QObject(parent), _name(std::move(name)), _script(std::move(script)) {
    // Separate channels keep stderr out of the JSON stream, so diagnostics can be quoted in errors
    // without being parsed as lines.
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
    // The wait also ends when the peer exits before its ready line. The second `!_ready` test
    // turns that early exit into a failure, with the peer's stderr as the reason.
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
    // A peer that does not exit within 10 s of losing its stdin is killed and given 3 s more to be
    // reaped.
    if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished(3000);
    }
}

void JsonLinePeer::readLines() {
    _reader.feed(_process.readAllStandardOutput(), [this](const Json& record) {
        // Only the readiness line is claimed here. Returning false leaves every other line to be
        // stored as an acknowledgement or a record.
        if (record.value("type", "") != "ready")
            return false;
        _ready = true;
        return true;
    });
}

Json JsonLinePeer::command(Json cmd, int timeoutMs) {
    // The id is written into `cmd` before it is serialised, so the peer can echo it back in its
    // acknowledgement.
    const int id = _reader.stamp(cmd);
    _process.write(dumpJson(cmd) + '\n');
    std::optional<Json> ack = _reader.waitForAck(id, timeoutMs);
    if (!ack)
        throw RorediError(_name + QStringLiteral(" did not acknowledge ") + dumpJsonText(cmd) +
                          QStringLiteral(" (stderr: ") + QString::fromUtf8(_process.readAllStandardError()) +
                          QStringLiteral(")"));
    return std::move(*ack);
}

void JsonLinePeer::sync() {
    // A peer that is not running gets no ping, so sync returns at once with whatever was already
    // read.
    if (_process.state() == QProcess::Running)
        command(Json{{"cmd", "ping"}});
}

QList<Json> JsonLinePeer::recordsOf(const QString& type, const QString& printer) {
    sync();
    QList<Json> list;
    // An empty `printer` selects the records of this type from every printer.
    for (const Json& r : _reader.records())
        if (r.value("type", "") == toStd(type) &&
            (printer.isEmpty() || r.value("printer", "") == toStd(printer)))
            list.append(r);
    return list;
}

bool JsonLinePeer::waitForRecord(const std::function<bool(const Json&)>& match, int timeoutMs) {
    return _reader.waitForRecord(match, timeoutMs);
}
