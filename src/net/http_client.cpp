/*
 * Sends HTTP/1.1 requests to one host and port through a small pool of HttpClientConnection
 * objects. send() serialises the request once. It then takes a parked idle connection or opens a
 * new one, resolving the host name unless it is an IP literal. It waits on the connection's
 * OneShot outcome under the request's deadline and, on success, parks a connection that is still
 * Idle. _busy holds connections with an exchange in flight so close() can cancel them, and _idle
 * holds parked ones. A GET or HEAD that fails on a reused connection before any answer byte
 * arrived is tried once more on a new connection.
 */
#include "net/http_client.h"

#include <QCoreApplication>
#include <QHostInfo>

#include <algorithm>

#include "core/one_shot.h"
#include "net/http_client_connection.h"

namespace {

// True for a non-empty run of token characters (letters, digits and the listed symbols). Method
// and header names checked here can hold no space, colon, CR or LF, so they cannot split the
// request line or start another header.
bool isToken(QByteArrayView text) {
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
        if (!ok)
            return false;
    }
    return true;
}

// Rejects only bytes 0x00 to 0x20 and 0x7f, so bytes from 0x80 upward pass; an empty view counts
// as visible.
bool isVisible(QByteArrayView text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    return true;
}

// Rejects only CR, LF and NUL, the bytes that would end the header line early; tabs and other
// control bytes pass.
bool isFieldValue(QByteArrayView text) {
    for (const char c : text)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

} // namespace

// _literal is set only when host parses as an IP address, which lets send() skip resolution. The
// Host header brackets an IPv6 literal and omits port 80: "fe80::1" with port 8080 gives
// "[fe80::1]:8080", "dev.lan" with port 80 gives "dev.lan". A negative maxIdle is clamped to 0, so
// nothing is pooled.
HttpClient::HttpClient(QString host, quint16 port, int maxIdle)
    : _host(std::move(host)), _port(port), _maxIdle(std::max(0, maxIdle)) {
    QHostAddress address;
    if (address.setAddress(_host))
        _literal = address;
    const QByteArray name = _literal && _literal->protocol() == QAbstractSocket::IPv6Protocol
                                ? '[' + _host.toLatin1() + ']'
                                : _host.toLatin1();
    _hostHeader = _port == 80 ? name : name + ':' + QByteArray::number(_port);
}

HttpClient::~HttpClient() {
    close();
}

// Idle connections close quietly. Busy ones close with a reason, which makes their exchange fail
// with Cancelled and wakes the waiting send(). Both vectors are swapped out first, so the loops
// walk local copies and are not affected by any change to _idle or _busy during a close.
void HttpClient::close() {
    _closed = true;
    const auto idle = std::exchange(_idle, {});
    for (const auto& connection : idle)
        connection->close();
    const auto busy = std::exchange(_busy, {});
    for (const auto& connection : busy)
        connection->close(QStringLiteral("the client was closed"));
}

// Builds the request line, the Host header and the caller's headers, validating each one as it is
// appended. Content-Length follows when there is a body or the method is POST, PUT or PATCH, so an
// empty POST gets "Content-Length: 0". A blank line and the body end the request. Names in error
// messages are cut to 16 and 64 bytes.
QByteArray HttpClient::serialise(const Request& request, const QByteArray& hostHeader) {
    const bool targetOk =
        (request.target.startsWith('/') || request.target == "*") && isVisible(request.target);
    if (!isToken(request.method) || !targetOk)
        throw HttpClientError(HttpClientError::Kind::Refused,
                              QStringLiteral("the request line of %1 is malformed")
                                  .arg(QString::fromLatin1(request.method.left(16))));
    QByteArray out;
    out.reserve(256 + request.body.size());
    out += request.method + ' ' + request.target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n";
    for (const auto& [name, value] : request.headers) {
        if (!isToken(name) || !isFieldValue(value))
            throw HttpClientError(
                HttpClientError::Kind::Refused,
                QStringLiteral("the request header %1 is malformed").arg(QString::fromLatin1(name.left(64))));
        out += name + ": " + value + "\r\n";
    }
    const bool sendsBody = !request.body.isEmpty() || request.method == "POST" || request.method == "PUT" ||
                           request.method == "PATCH";
    if (sendsBody)
        out += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    out += "\r\n";
    out += request.body;
    return out;
}

// Pops from the back, so the most recently parked connection is tried first. A connection that
// fails stillOpen() is dropped (stillOpen closes it), and the loop goes on until one passes or the
// pool is empty.
std::shared_ptr<HttpClientConnection> HttpClient::_takeIdle() {
    while (!_idle.empty()) {
        std::shared_ptr<HttpClientConnection> connection = std::move(_idle.back());
        _idle.pop_back();
        if (connection->stillOpen())
            return connection;
    }
    return nullptr;
}

// Closes instead of pooling once the client is closed or the pool already holds _maxIdle
// connections; with maxIdle 0, every connection closes after its answer.
void HttpClient::_park(std::shared_ptr<HttpClientConnection> connection) {
    if (_closed || static_cast<int>(_idle.size()) >= _maxIdle) {
        connection->close();
        return;
    }
    _idle.push_back(std::move(connection));
}

// Removes by pointer identity; nothing happens when the connection is not listed.
void HttpClient::_forget(const std::shared_ptr<HttpClientConnection>& connection) {
    _busy.erase(std::remove(_busy.begin(), _busy.end(), connection), _busy.end());
}

// The lookup callback captures found and host by value and completes or fails the OneShot. Only
// the first resolved address is used, and a lookup error or an empty address list fails with
// Connect.
QCoro::Task<QHostAddress> HttpClient::_resolve(Duration limit) {
    OneShot<QHostAddress> found;
    const QString host = _host;
    QHostInfo::lookupHost(host, QCoreApplication::instance(), [found, host](const QHostInfo& info) mutable {
        if (info.error() == QHostInfo::NoError && !info.addresses().isEmpty())
            found.complete(info.addresses().front());
        else
            found.fail(std::make_exception_ptr(
                HttpClientError(HttpClientError::Kind::Connect,
                                QStringLiteral("cannot resolve %1: %2").arg(host, info.errorString()))));
    });
    co_return co_await found.wait(limit, QString());
}

QCoro::Task<HttpClientResponse> HttpClient::send(Request request) {
    const qsizetype queryAt = request.target.indexOf('?');
    // The query stays out of messages: it may carry what the caller would not log.
    const QString what =
        QStringLiteral("%1 %2 on %3:%4")
            .arg(QString::fromLatin1(request.method),
                 QString::fromUtf8(queryAt >= 0 ? request.target.left(queryAt) : request.target), _host)
            .arg(_port);
    // A closed client refuses before serialising, with the request's name in the message.
    if (_closed)
        throw HttpClientError(HttpClientError::Kind::Cancelled,
                              what + QStringLiteral(": the client is closed"),
                              QStringLiteral("the client is closed"));
    QByteArray bytes;
    try {
        // Serialisation errors are rethrown with the request's name in front, keeping the bare
        // cause.
        bytes = serialise(request, _hostHeader);
    } catch (const HttpClientError& e) {
        throw HttpClientError(e.kind(), what + QStringLiteral(": ") + e.cause(), e.cause());
    }
    // alive is checked after each suspension before members are touched again.
    auto alive = _lifetime.guard();
    // One deadline covers resolution, connect and answer across both attempts, and each wait gets
    // only the remainder, clamped at zero.
    const Duration deadline = appClock().monotonic() + request.timeout;
    // Only GET and HEAD may be sent a second time.
    const bool repeatable = request.method == "GET" || request.method == "HEAD";
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<HttpClientConnection> connection;
        std::optional<HttpClientResponse> response;
        std::optional<HttpClientError> failure;
        try {
            // Only the first attempt may take a pooled connection, so a retry always opens a new
            // one and cannot meet another stale connection.
            if (attempt == 0)
                connection = _takeIdle();
            if (!connection) {
                QHostAddress address;
                if (_literal) {
                    address = *_literal;
                } else {
                    const Duration left = std::max(Duration(0), deadline - appClock().monotonic());
                    address = co_await _resolve(left);
                    if (!alive || _closed)
                        throw HttpClientError(HttpClientError::Kind::Cancelled,
                                              QStringLiteral("the client was closed"));
                }
                connection = std::make_shared<HttpClientConnection>(address, _port);
                // Counts new connections for connectionsOpened().
                ++_opened;
            }
            // Registered as busy before the exchange starts, so close() can cancel it while this
            // coroutine waits.
            _busy.push_back(connection);
            OneShot<HttpClientResponse> outcome =
                connection->exchange(bytes, request.limits, request.method == "HEAD");
            const Duration left = std::max(Duration(0), deadline - appClock().monotonic());
            response = co_await outcome.wait(left, QString());
        } catch (const TimeoutError&) {
            // The message reports the whole request timeout, not the time left for this wait.
            const QString cause = QStringLiteral("timed out after %1 ms").arg(request.timeout.count());
            failure.emplace(HttpClientError::Kind::TimedOut, what + QLatin1Char(' ') + cause, cause);
        } catch (const HttpClientError& e) {
            failure.emplace(e.kind(), what + QStringLiteral(": ") + e.cause(), e.cause());
        }
        // If the client went away during a wait, only the connection is closed, and no member of
        // the client is touched.
        if (!alive) {
            if (connection)
                connection->close();
            throw HttpClientError(HttpClientError::Kind::Cancelled,
                                  what + QStringLiteral(": the client was closed"),
                                  QStringLiteral("the client was closed"));
        }
        if (connection)
            _forget(connection);
        if (response) {
            // Only an answer that kept the connection leaves it Idle; otherwise it is already
            // Closed and is simply dropped.
            if (connection->state() == HttpClientConnection::State::Idle)
                _park(std::move(connection));
            co_return std::move(*response);
        }
        // exchanges() > 1 means this connection already carried an answer, so a first-use
        // connection never qualifies. With no answer byte received and a Closed failure, the
        // server ended a kept connection as this request went out. A null connection
        // short-circuits before failure is read.
        const bool staleReuse = connection && connection->exchanges() > 1 && !connection->answerStarted() &&
                                failure->kind() == HttpClientError::Kind::Closed;
        if (connection)
            connection->close();
        // The retry happens at most once (attempt 0 only) and not after close().
        if (staleReuse && repeatable && attempt == 0 && !_closed)
            continue;
        throw *failure;
    }
}
