/*
 * Runs a python3 script as a child process that serves files from a temporary folder over HTTP on
 * loopback, controlled through newline-delimited JSON. Operations go to its stdin, and every JSON
 * object it prints is kept in _events. start waits for the ready event that carries the port. add,
 * addRaw and setStatus go through send, which waits for the matching acknowledgement or a
 * control_error.
 */
#include "support/bambu_file_server.h"

#include <stdexcept>

#include "support/coro_test.h"
#include "support/source_root.h"

BambuFileServer::BambuFileServer() = default;

BambuFileServer::~BambuFileServer() {
    // Closing stdin first gives the child a chance to exit on end of input; it is killed only if
    // it is still running after 1 s.
    if (_process) {
        _process->closeWriteChannel();
        if (!_process->waitForFinished(1000)) {
            _process->kill();
            _process->waitForFinished(2000);
        }
    }
}

void BambuFileServer::start() {
    _process = std::make_unique<QProcess>();
    _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(_process.get(), &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    _process->start(QStringLiteral("/usr/bin/python3"),
                    {sourceRoot() + QStringLiteral("/tests/peers/bambu-printer/three_mf_server.py"),
                     QStringLiteral("--dir"), _dir.path()});
    if (!_process->waitForStarted(5000))
        throw std::runtime_error("3MF file server did not start");
    const bool ready = waitUntil([this] { return _port != 0; }, 10000);
    if (!ready)
        throw std::runtime_error("3MF file server did not become ready");
}

void BambuFileServer::readOutput() {
    _buffer += _process->readAllStandardOutput();
    int nl;
    // Handles whole lines only: a partial line stays in _buffer, and lines that are not JSON
    // objects are dropped.
    while ((nl = _buffer.indexOf('\n')) >= 0) {
        Json event = parseJsonOrDiscarded(_buffer.left(nl));
        _buffer.remove(0, nl + 1);
        if (!event.is_object())
            continue;
        // A ready event without a port leaves _port at 0, so start keeps waiting and then times
        // out.
        if (event.value("event", "") == "ready")
            _port = static_cast<quint16>(event.value("port", 0));
        _events.push_back(std::move(event));
    }
}

void BambuFileServer::send(const Json& op, const char* awaited, const QString& name) {
    // Only events after this index count, so an earlier acknowledgement for the same name cannot
    // end the wait.
    const size_t before = _events.size();
    _process->write(dumpJson(op) + "\n");
    const std::string wanted = toStd(name);
    const bool done = waitUntil(
        [&] {
            for (size_t i = before; i < _events.size(); ++i) {
                if (_events[i].value("event", "") == "control_error")
                    return true;
                if (_events[i].value("event", "") == awaited && _events[i].value("name", "") == wanted)
                    return true;
            }
            return false;
        },
        10000);
    // A control_error since the write is thrown before the timeout check, even if an
    // acknowledgement also arrived.
    for (size_t i = before; i < _events.size(); ++i)
        if (_events[i].value("event", "") == "control_error")
            throw std::runtime_error("3MF file server: " + _events[i].value("error", std::string()));
    if (!done)
        throw std::runtime_error("3MF file server did not answer");
}

void BambuFileServer::add(const QString& name, const Json& project) {
    send(Json{{"op", "add"}, {"name", toStd(name)}, {"project", project}}, "added", name);
}

void BambuFileServer::addRaw(const QString& name, const QByteArray& bytes) {
    // fromLatin1 maps every byte to one character, so any byte sequence becomes text for the JSON
    // field.
    send(Json{{"op", "raw"}, {"name", toStd(name)}, {"text", toStd(QString::fromLatin1(bytes))}}, "added",
         name);
}

void BambuFileServer::setStatus(const QString& name, int status) {
    Json op{{"op", "status"}, {"name", toStd(name)}};
    op["status"] = status == 0 ? Json() : Json(status);
    send(op, "status_set", name);
}

QString BambuFileServer::url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1/files/%2").arg(_port).arg(path);
}

std::vector<Json> BambuFileServer::gets() {
    processEvents();
    std::vector<Json> out;
    for (const Json& e : _events)
        if (e.value("event", "") == "get")
            out.push_back(e);
    return out;
}
