/*
 * Drives one non-blocking TCP socket through the states listed in the header. exchange() resets
 * the outcome and either starts connecting (Fresh) or writes at once (Idle). startConnect(),
 * onWritable() and writeSome() carry it to Receiving. onReadable() feeds bytes to the
 * HttpResponseParser and settles _outcome with the response, moving to Idle or Closed. fail(),
 * close() and a failed stillOpen() end in release(), which destroys the SocketWatch whose
 * callbacks capture this, before closing the descriptor.
 */
#include "net/http_client_connection.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket_watch.h"

namespace {

// Text of an errno value, for error messages.
QString systemText(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

HttpClientConnection::HttpClientConnection(QHostAddress address, quint16 port)
    : _address(std::move(address)), _port(port) {}

HttpClientConnection::~HttpClientConnection() {
    close();
}

// A new OneShot each call, so an earlier exchange's settled outcome is never reused. A call while
// busy or Closed returns an already-failed outcome and leaves the socket alone. _exchanges counts
// only accepted calls; HttpClient reads it to recognise a reused connection.
OneShot<HttpClientResponse>
HttpClientConnection::exchange(QByteArray request, HttpResponseParser::Limits limits, bool headRequest) {
    _outcome = OneShot<HttpClientResponse>();
    if (_state != State::Fresh && _state != State::Idle) {
        _outcome.fail(std::make_exception_ptr(
            HttpClientError(HttpClientError::Kind::Cancelled, QStringLiteral("the connection is not free"))));
        return _outcome;
    }
    ++_exchanges;
    _request = std::move(request);
    _written = 0;
    _parser.emplace(limits, headRequest);
    if (_state == State::Fresh) {
        startConnect();
    } else {
        _state = State::Sending;
        writeSome();
    }
    return _outcome;
}

void HttpClientConnection::startConnect() {
    // Builds the socket address by hand from the QHostAddress. ok stays false for an IPv4 address
    // that does not convert or for any other protocol, which fails with Connect before a socket
    // exists.
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool ok = false;
    if (_address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(_port);
        in->sin_addr.s_addr = htonl(_address.toIPv4Address(&ok));
        length = sizeof(sockaddr_in);
    } else if (_address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(_port);
        const Q_IPV6ADDR raw = _address.toIPv6Address();
        std::memcpy(in6->sin6_addr.s6_addr, raw.c, 16);
        in6->sin6_scope_id = _address.scopeId().toUInt();
        length = sizeof(sockaddr_in6);
        ok = true;
    }
    if (!ok) {
        fail(HttpClientError::Kind::Connect,
             QStringLiteral("the address %1 is not usable").arg(_address.toString()));
        return;
    }
    // Non-blocking, so connect returns EINPROGRESS instead of stalling the event loop; CLOEXEC
    // keeps the descriptor out of child processes.
    _fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (_fd < 0) {
        fail(HttpClientError::Kind::Connect, QStringLiteral("no socket: %1").arg(systemText(errno)));
        return;
    }
    const int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int rc = ::connect(_fd, reinterpret_cast<const sockaddr*>(&storage), length);
    if (rc != 0 && errno != EINPROGRESS) {
        fail(HttpClientError::Kind::Connect, QStringLiteral("cannot connect: %1").arg(systemText(errno)));
        return;
    }
    // The watch exists only once connect succeeded or is in progress; its read callback also
    // serves an Idle connection.
    _watch = std::make_unique<SocketWatch>(
        _fd, [this] { onReadable(); }, [this] { onWritable(); });
    // rc 0 means the connect finished at once, so Connecting is skipped.
    if (rc == 0) {
        _state = State::Sending;
        writeSome();
    } else {
        _state = State::Connecting;
        _watch->setWriteEnabled(true);
    }
}

// Writability while Connecting means the connect attempt ended, and SO_ERROR tells success from
// failure. In any state other than Sending, write notification is switched off so it stops firing.
void HttpClientConnection::onWritable() {
    if (_state == State::Connecting) {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        if (error != 0) {
            fail(HttpClientError::Kind::Connect, QStringLiteral("cannot connect: %1").arg(systemText(error)));
            return;
        }
        _state = State::Sending;
    }
    if (_state == State::Sending)
        writeSome();
    else if (_watch)
        _watch->setWriteEnabled(false);
}

void HttpClientConnection::writeSome() {
    // Writes until the whole request is out or the socket buffer is full; _written keeps the
    // position across writable notifications. MSG_NOSIGNAL turns a write to a closed peer into an
    // EPIPE error instead of a SIGPIPE.
    while (_written < _request.size()) {
        const ssize_t n =
            ::send(_fd, _request.constData() + _written, size_t(_request.size() - _written), MSG_NOSIGNAL);
        if (n > 0) {
            _written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full buffer waits for onWritable() to resume the loop.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            _watch->setWriteEnabled(true);
            return;
        }
        // The server went away (an idle connection it closed, or a reset).
        fail(
            HttpClientError::Kind::Closed,
            QStringLiteral("the connection closed while sending: %1").arg(systemText(n < 0 ? errno : EPIPE)));
        return;
    }
    // Sent bytes are dropped. Receiving marks that the whole request went out, which onReadable()
    // needs before it keeps the connection.
    _request.clear();
    _state = State::Receiving;
    _watch->setWriteEnabled(false);
}

void HttpClientConnection::onReadable() {
    // Readability while Idle means the server closed the connection or sent something unasked, and
    // stillOpen() then closes it so it is not reused.
    if (_state == State::Idle) {
        stillOpen();
        return;
    }
    if (_state != State::Sending && _state != State::Receiving)
        return; // connecting: the writable handler sees the outcome
    // Reads until the parser is done or failed, the socket is drained (EAGAIN, wait for the next
    // notification), or the peer closed. A zero-byte read calls finish() so the parser decides
    // whether what arrived forms a complete answer.
    char buffer[64 * 1024];
    while (!_parser->isDone() && !_parser->isFailed()) {
        const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            _parser->feed(QByteArrayView(buffer, n));
            continue;
        }
        if (n == 0) {
            _parser->finish();
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        fail(HttpClientError::Kind::Closed,
             QStringLiteral("the connection failed: %1").arg(systemText(errno)));
        return;
    }
    if (_parser->isFailed()) {
        fail(_parser->failureKind(), _parser->failure());
        return;
    }
    // An answer before the whole request was sent ends the connection after it.
    const bool keep = _parser->keepsConnection() && _state == State::Receiving;
    if (keep) {
        _state = State::Idle;
    } else {
        _state = State::Closed;
        release();
    }
    // The outcome completes after the state change, so the waiter already sees Idle or Closed.
    _outcome.complete(_parser->takeResponse());
}

// Peeks one byte without consuming or blocking, and only EAGAIN means open and quiet. A result of
// 0 (closed), 1 (unasked bytes) or any other error closes the connection.
bool HttpClientConnection::stillOpen() {
    if (_state != State::Idle)
        return false;
    char byte = 0;
    const ssize_t n = ::recv(_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
    // Closed by the server, reset, or bytes nobody asked for.
    _state = State::Closed;
    release();
    return false;
}

// State and socket are cleared before the outcome fails, so the resumed waiter finds the
// connection Closed.
void HttpClientConnection::fail(HttpClientError::Kind kind, const QString& text) {
    _state = State::Closed;
    release();
    _outcome.fail(std::make_exception_ptr(HttpClientError(kind, text)));
}

// Closing a Fresh or Idle connection settles nothing because no exchange waits; a second close
// does nothing.
void HttpClientConnection::close(const QString& reason) {
    if (_state == State::Closed)
        return;
    const bool running = _state != State::Fresh && _state != State::Idle;
    _state = State::Closed;
    release();
    if (running)
        _outcome.fail(std::make_exception_ptr(HttpClientError(HttpClientError::Kind::Cancelled, reason)));
}

// The watch goes before the descriptor is closed, so no callback runs on a closed descriptor.
void HttpClientConnection::release() {
    _watch.reset();
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    _request.clear();
}
