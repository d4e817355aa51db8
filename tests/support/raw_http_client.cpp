/*
 * Collects everything the socket delivers through signal handlers, so its state changes only while
 * the event loop runs. received(), closed() and the wait methods spin events (processEvents or
 * waitUntil) before reading it. headerLines() and body() only parse the bytes already in _received
 * and process no events, so a test calls a wait method first. parseMjpegParts walks a multipart
 * body part by part, failing on any byte out of place but tolerating a truncated last part.
 */
#include "support/raw_http_client.h"

#include "support/coro_test.h"

RawHttpClient::RawHttpClient() : _socket(std::make_unique<QTcpSocket>()) {
    // Appends rather than replaces, so _received holds the whole connection's bytes; nothing
    // clears it.
    QObject::connect(_socket.get(), &QTcpSocket::readyRead, [this] { _received += _socket->readAll(); });
    QObject::connect(_socket.get(), &QTcpSocket::connected, [this] { _connected = true; });
    QObject::connect(_socket.get(), &QTcpSocket::disconnected, [this] { _closed = true; });
}

RawHttpClient::~RawHttpClient() {
    // Handlers are cut off first so none of the lambdas that capture this can run while the socket
    // is aborted during destruction.
    _socket->disconnect();
    _socket->abort();
}

bool RawHttpClient::connectTo(quint16 port, int timeoutMs) {
    _socket->connectToHost(QHostAddress::LocalHost, port);
    // A server may answer and close at once: having been connected is what counts.
    return waitUntil([this] { return _connected; }, timeoutMs);
}

void RawHttpClient::send(const QByteArray& bytes) {
    _socket->write(bytes);
    _socket->flush();
}

void RawHttpClient::get(const QByteArray& target) {
    send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

const QByteArray& RawHttpClient::received() {
    processEvents();
    return _received;
}

bool RawHttpClient::closed() {
    processEvents();
    return _closed;
}

bool RawHttpClient::waitForBytes(qsizetype count, int timeoutMs) {
    // The wait also stops on close, so the second size check tells a short close from success:
    // asking for 100 bytes when 40 arrived before the close returns false.
    return waitUntil([&] { return _received.size() >= count || _closed; }, timeoutMs) &&
           _received.size() >= count;
}

bool RawHttpClient::waitForClose(int timeoutMs) {
    return waitUntil([&] { return _closed; }, timeoutMs);
}

int RawHttpClient::waitForStatus(int timeoutMs) {
    // A time-out is not treated specially; the prefix check below decides. "HTTP/1.1 404 Not
    // Found" gives the three characters after the 9-character prefix, so 404.
    waitUntil([&] { return _received.contains("\r\n\r\n") || _closed; }, timeoutMs);
    if (!_received.startsWith("HTTP/1.1 "))
        return -1;
    return _received.mid(9, 3).toInt();
}

QList<QByteArray> RawHttpClient::headerLines() {
    const qsizetype end = _received.indexOf("\r\n\r\n");
    if (end < 0)
        return {};
    // Split on '\n', then strip a trailing '\r', so lines come back without terminators; the first
    // line, the status line, is dropped below.
    QList<QByteArray> lines = _received.left(end).split('\n');
    for (auto& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    lines.removeFirst();
    return lines;
}

QByteArray RawHttpClient::body() {
    const qsizetype end = _received.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : _received.mid(end + 4);
}

std::optional<QList<QByteArray>> parseMjpegParts(const QByteArray& body, const QByteArray& boundary) {
    QList<QByteArray> parts;
    qsizetype at = 0;
    const QByteArray start = "--" + boundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: ";
    while (at < body.size()) {
        // A tail shorter than a part header is a truncated next part only if it is a prefix of the
        // header; any other short tail makes the whole body malformed.
        if (body.size() - at < start.size())
            return start.startsWith(body.mid(at)) ? std::optional(parts) : std::nullopt;
        if (body.mid(at, start.size()) != start)
            return std::nullopt;
        const qsizetype lengthEnd = body.indexOf("\r\n\r\n", at + start.size());
        // A part whose header has not fully arrived ends parsing with the parts so far.
        if (lengthEnd < 0)
            return parts;
        bool ok = false;
        // E.g. "Content-Length: 5\r\n\r\n" followed by five data bytes and "\r\n" yields one
        // 5-byte part; the next part starts right after that "\r\n".
        const qsizetype length = body.mid(at + start.size(), lengthEnd - at - start.size()).toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        const qsizetype dataAt = lengthEnd + 4;
        if (body.size() < dataAt + length + 2)
            return parts;
        if (body.mid(dataAt + length, 2) != "\r\n")
            return std::nullopt;
        parts.append(body.mid(dataAt, length));
        at = dataAt + length + 2;
    }
    return parts;
}
