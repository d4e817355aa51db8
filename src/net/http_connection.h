#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include <functional>

#include "core/clock.h"
#include "net/http_request.h"

// One accepted connection of HttpServer: reads the request head under a size and time limit,
// hands the parsed request to the server's handler, then either sends one complete response and
// closes, or gives the socket away after the response head (streaming responses).
//
// Every response closes the connection (no keep-alive). The object deletes itself when its work
// is done.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    struct Limits {
        qsizetype maxHeadBytes = 16 * 1024;
        // From accepting the connection to the complete request head.
        Duration headTimeout = Duration(5000);
        // For a complete response to be written out before the socket is cut.
        Duration responseTimeout = Duration(10000);
    };
    using Handler = std::function<void(const HttpRequest& request, HttpConnection& connection)>;

    HttpConnection(QTcpSocket* socket, Limits limits, Handler handler, QObject* parent = nullptr);
    ~HttpConnection() override;

    // Sends a complete response with "connection: close" (and "content-length" unless the
    // status forbids a body) and closes once it is written.
    void respond(int status, const HttpHeaders& headers = {}, const QByteArray& body = {});
    // The same response to a HEAD request: the head that GET would get (its "content-length"
    // included), without the body.
    void respondToHead(int status, const HttpHeaders& headers = {}, const QByteArray& body = {});

    // Sends the status line and `headers` as they are (no length, no transfer encoding) and
    // gives the socket to `newOwner`, which reads, writes and closes it from now on. Returns
    // nothing when the connection is already closed; the socket is then closed too.
    QTcpSocket* takeOver(int status, const HttpHeaders& headers, QObject* newOwner);

    bool answered() const { return _answered; }
    QHostAddress peerAddress() const;

private:
    void send(int status, const HttpHeaders& headers, const QByteArray& body, bool withBody);
    void onReadyRead();
    void onHeadTimeout();
    void finish();

    QPointer<QTcpSocket> _socket;
    Limits _limits;
    Handler _handler;
    QByteArray _buffer;
    Timer _timer;
    bool _headDone = false;
    bool _answered = false;
    bool _finished = false;
};
