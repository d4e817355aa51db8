/*
 * Accepts TCP connections, wraps each in an HttpConnection owned by the server and routes its
 * requests to the handler, or answers 404 when none is set. `_open` counts sockets from acceptance
 * until destruction; a connection arriving at maxConnections gets a fixed 503, is closed and is
 * not counted.
 */
#include "net/http_server.h"

#include <QTcpSocket>

HttpServer::HttpServer(QObject* parent) : HttpServer(Limits{}, parent) {}

HttpServer::HttpServer(Limits limits, QObject* parent) : QObject(parent), _limits(limits) {
    // Qt's own queue of accepted but not yet handed out sockets; ours drain it at once.
    _server.setMaxPendingConnections(64);
    connect(&_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const QHostAddress& address, quint16 port) {
    return _server.listen(address, port);
}

void HttpServer::close() {
    _server.close();
}

void HttpServer::onNewConnection() {
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        // The rejected socket is deleted once it disconnects, or at once if disconnectFromHost
        // already left it unconnected.
        if (_open >= _limits.maxConnections) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->write(
                "HTTP/1.1 503 Service Unavailable\r\nconnection: close\r\ncontent-length: 0\r\n\r\n");
            socket->disconnectFromHost();
            if (socket->state() == QAbstractSocket::UnconnectedState)
                socket->deleteLater();
            continue;
        }
        ++_open;
        // The socket may outlive its HttpConnection (taken over); count it until it is gone.
        connect(socket, &QObject::destroyed, this, [this] { --_open; });
        new HttpConnection(
            socket, _limits.connection,
            [this](const HttpRequest& request, HttpConnection& connection) { dispatch(request, connection); },
            this);
    }
}

void HttpServer::dispatch(const HttpRequest& request, HttpConnection& connection) {
    if (!_handler) {
        connection.respond(404);
        return;
    }
    _handler(request, connection);
}
