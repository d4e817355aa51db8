#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/lifetime.h"
#include "net/http_response_parser.h"

class HttpClientConnection;

// A small HTTP/1.1 client for one plain-HTTP server (`host`, `port`) that runs entirely on the
// calling thread's event loop: sockets watched through SocketWatch, time limits on the project's
// clock, no worker thread. Meant for frequent small requests to LAN devices (status polls).
//
// Connections are persistent: an answer that keeps its connection returns it to a pool of at
// most `maxIdle` idle connections, and the next request takes one from there (checking first
// that the server has not closed it meanwhile) or opens a new one. Requests never share a
// connection at the same time, so concurrent requests each get their own. When a reused
// connection ends before any byte of a GET or HEAD answer arrived (the server closed it as the
// request went out), the request is sent once more on a new connection; other methods are
// never repeated.
//
// `timeout` bounds the whole request: resolving the host name, connecting, sending and the
// complete answer. Answers are bounded by the request's limits (head and body size). Failures
// raise HttpClientError, whose message names the request ("GET /path on host:port: cause").
// After close(), requests in flight fail with Kind::Cancelled and new ones are refused.
class HttpClient {
public:
    struct Request {
        QByteArray method = "GET";
        QByteArray target = "/";                      // path and query, already encoded
        QList<QPair<QByteArray, QByteArray>> headers; // besides Host, Content-Length and Connection
        QByteArray body;                              // sent with Content-Length (also 0 for POST/PUT)
        Duration timeout = std::chrono::seconds(30);
        HttpResponseParser::Limits limits;
    };

    // `host`: an IP address or a host name (resolved at each new connection).
    HttpClient(QString host, quint16 port, int maxIdle = 1);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    QCoro::Task<HttpClientResponse> send(Request request);

    void close();
    bool isClosed() const { return _closed; }
    const QString& host() const { return _host; }
    quint16 port() const { return _port; }

    // Connections opened so far (for measurements and tests of the reuse).
    int connectionsOpened() const { return _opened; }

    // The bytes of a request as sent; raises HttpClientError (Refused) for a method, target or
    // header that would break the request line or add a header.
    static QByteArray serialise(const Request& request, const QByteArray& hostHeader);

private:
    QCoro::Task<QHostAddress> _resolve(Duration limit);
    std::shared_ptr<HttpClientConnection> _takeIdle();
    void _park(std::shared_ptr<HttpClientConnection> connection);
    void _forget(const std::shared_ptr<HttpClientConnection>& connection);

    QString _host;
    quint16 _port;
    int _maxIdle;
    QByteArray _hostHeader;
    std::optional<QHostAddress> _literal;
    bool _closed = false;
    int _opened = 0;
    std::vector<std::shared_ptr<HttpClientConnection>> _idle;
    std::vector<std::shared_ptr<HttpClientConnection>> _busy;
    Lifetime _lifetime;
};
