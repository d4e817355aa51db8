#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include "net/http_connection.h"

// A small HTTP/1.1 server on the Qt event loop. Each connection is read on its own (a slow or
// silent client holds nothing up), its head is bounded in size and time, a malformed head gets
// 400 and the connection closes after every answer. A handler may answer at once or take the
// socket over after the response head (see HttpConnection).
//
// The number of open connections, including sockets taken over by a handler, is capped; a
// connection beyond the cap is answered 503 and closed at once.
class HttpServer : public QObject {
    Q_OBJECT
public:
    struct Limits {
        HttpConnection::Limits connection;
        int maxConnections = 128;
    };

    explicit HttpServer(QObject* parent = nullptr);
    HttpServer(Limits limits, QObject* parent = nullptr);
    ~HttpServer() override;

    void setHandler(HttpConnection::Handler handler) { _handler = std::move(handler); }

    bool listen(const QHostAddress& address, quint16 port);
    void close();
    bool isListening() const { return _server.isListening(); }
    quint16 serverPort() const { return _server.serverPort(); }
    QHostAddress serverAddress() const { return _server.serverAddress(); }
    QString errorString() const { return _server.errorString(); }

    // Open connections: being read, being answered, or taken over and not yet destroyed.
    int connectionCount() const { return _open; }
    const Limits& limits() const { return _limits; }

private:
    void onNewConnection();
    void dispatch(const HttpRequest& request, HttpConnection& connection);

    Limits _limits;
    QTcpServer _server;
    HttpConnection::Handler _handler;
    int _open = 0;
};
