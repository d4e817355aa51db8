/*
 * Serves one request per accepted QTcpSocket. onReadyRead() buffers bytes until
 * HttpRequest::headLength() finds the head's end, then parses it and calls the handler, which
 * answers through respond(), respondToHead() or takeOver(). _timer first bounds the wait for the
 * head, then the time for a sent answer to be flushed. Every ending goes through finish(), which
 * detaches from the socket, aborts it if still connected and schedules deleteLater(). _answered
 * and _finished make answering and ending happen once each.
 */
#include "net/http_connection.h"

#include "core/app_logger.h"
#include "core/roredi_error.h"

namespace {

// The reason phrase comes from httpReasonPhrase, which gives "Status" for unlisted codes.
QByteArray statusLine(int status) {
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + httpReasonPhrase(status) + "\r\n";
}

QByteArray headerLines(const HttpHeaders& headers) {
    QByteArray out;
    for (const auto& [name, value] : headers)
        out += name + ": " + value + "\r\n";
    return out;
}

// 1xx, 204 and 304 responses get neither a body nor content-length.
bool statusHasBody(int status) {
    return status >= 200 && status != 204 && status != 304;
}

} // namespace

// The socket is reparented so it dies with this object unless takeOver() gives it away. After an
// answer, socket errors are left to the disconnected signal or the response timer.
HttpConnection::HttpConnection(QTcpSocket* socket, Limits limits, Handler handler, QObject* parent)
    : QObject(parent), _socket(socket), _limits(limits), _handler(std::move(handler)) {
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &HttpConnection::finish);
    connect(socket, &QTcpSocket::errorOccurred, this, [this] {
        if (!_answered)
            finish();
    });
    _timer = appClock().singleShot(_limits.headTimeout, [this] { onHeadTimeout(); });
    // Bytes may already be waiting.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
}

HttpConnection::~HttpConnection() = default;

QHostAddress HttpConnection::peerAddress() const {
    return _socket ? _socket->peerAddress() : QHostAddress();
}

void HttpConnection::onReadyRead() {
    if (!_socket || _finished)
        return;
    // Once the head is read, further bytes (request bodies, pipelined requests) are discarded.
    if (_headDone) {
        _socket->readAll(); // a body or pipelined requests: not served, dropped
        return;
    }
    // Never buffer more than the head limit (plus the terminator's few bytes).
    const qsizetype room = _limits.maxHeadBytes + 4 - _buffer.size();
    _buffer += _socket->read(std::max<qsizetype>(room, 1));
    const qsizetype length = HttpRequest::headLength(_buffer);
    if (length < 0) {
        // Without an end found yet, 431 is sent only after more than maxHeadBytes arrived; a head
        // that does end is checked by its length below.
        if (_buffer.size() > _limits.maxHeadBytes) {
            _headDone = true;
            _timer.reset();
            respond(431);
        }
        return;
    }
    _headDone = true;
    _timer.reset();
    if (length > _limits.maxHeadBytes) {
        respond(431);
        return;
    }
    // Only the head's bytes are parsed; the rest of the buffer and the socket are discarded.
    std::optional<HttpRequest> request = HttpRequest::parse(_buffer.left(length));
    _buffer.clear();
    if (!request) {
        respond(400);
        return;
    }
    request->peerAddress = _socket->peerAddress();
    request->peerPort = _socket->peerPort();
    _socket->readAll();
    // self becomes null if this object is destroyed during the handler, so no member is touched
    // then.
    QPointer<HttpConnection> self(this);
    try {
        _handler(*request, *this);
    } catch (const std::exception& e) {
        appLog().warn(QStringLiteral("HTTP request handler failed: %1").arg(errorText(e)));
        if (self && !_answered)
            respond(500);
        return;
    }
    if (self && !_answered)
        respond(500); // a handler must answer every request
}

void HttpConnection::onHeadTimeout() {
    _timer.reset();
    if (_headDone || _finished)
        return;
    // A client that does not send its head in time is cut without an answer.
    if (_socket)
        _socket->abort();
    finish();
}

void HttpConnection::respond(int status, const HttpHeaders& headers, const QByteArray& body) {
    send(status, headers, body, true);
}

void HttpConnection::respondToHead(int status, const HttpHeaders& headers, const QByteArray& body) {
    send(status, headers, body, false);
}

// A second answer is ignored. Every response says "connection: close", and a HEAD answer keeps the
// content-length that GET would get but leaves out the body.
void HttpConnection::send(int status, const HttpHeaders& headers, const QByteArray& body, bool withBody) {
    if (_answered || !_socket) {
        return;
    }
    _answered = true;
    QByteArray out = statusLine(status);
    out += headerLines(headers);
    out += "connection: close\r\n";
    if (statusHasBody(status))
        out += "content-length: " + QByteArray::number(body.size()) + "\r\n";
    out += "\r\n";
    if (withBody && statusHasBody(status))
        out += body;
    _socket->write(out);
    _socket->disconnectFromHost();
    // If the socket is already gone or unconnected, the connection ends now; otherwise the
    // disconnected signal ends it after flushing, or the timer below does.
    if (!_socket || _socket->state() == QAbstractSocket::UnconnectedState) {
        finish();
        return;
    }
    // A peer that never reads its answer must not keep the connection forever.
    _timer = appClock().singleShot(_limits.responseTimeout, [this] {
        _timer.reset();
        if (_socket)
            _socket->abort();
        finish();
    });
}

// Marks the connection answered and stops the head timer before handing off. All signals to this
// object are cut so later socket events never reach it. The head is written without a length,
// leaving framing to the new owner, and finish() then finds no socket and only schedules deletion.
QTcpSocket* HttpConnection::takeOver(int status, const HttpHeaders& headers, QObject* newOwner) {
    if (_answered)
        return nullptr;
    _answered = true;
    _timer.reset();
    if (!_socket || _socket->state() != QAbstractSocket::ConnectedState) {
        finish();
        return nullptr;
    }
    QTcpSocket* socket = _socket;
    socket->disconnect(this);
    _socket = nullptr;
    socket->setParent(newOwner);
    socket->write(statusLine(status) + headerLines(headers) + "\r\n");
    finish();
    return socket;
}

// Runs once; later calls from signals or timers return at once.
void HttpConnection::finish() {
    if (_finished)
        return;
    _finished = true;
    _timer.reset();
    if (_socket) {
        _socket->disconnect(this);
        if (_socket->state() != QAbstractSocket::UnconnectedState)
            _socket->abort();
    }
    deleteLater();
}
