/*
 * Provides the low-level SDCP WebSocket pieces. It builds the control URL, opens a socket with a
 * time limit, wraps a command in the SDCP envelope, makes request ids and tears sockets down.
 * open() turns the socket's connected, error and disconnected signals into one awaitable outcome.
 * Its caller then owns the socket and must later hand it to discard().
 */
#include "printers/elegoo/elegoo_sdcp_socket.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QUuid>
#include <QWebSocket>

#include <memory>

#include "core/one_shot.h"
#include "core/roredi_error.h"

namespace ElegooSdcpSocket {

QUrl controlUrl(const QString& host, quint16 port) {
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(QStringLiteral("/websocket"));
    return url;
}

QCoro::Task<QWebSocket*> open(QUrl url, Duration limit, QString timeoutMessage) {
    auto* socket = new QWebSocket();
    socket->setProxy(QNetworkProxy::NoProxy);
    // The QPointer turns null if the socket is deleted while the coroutine waits, so the signal
    // lambdas and the code after the await never touch a dead object.
    QPointer<QWebSocket> watched(socket);
    // The shared OneShot lives as long as the longest-living lambda. The first of connected, error
    // or disconnected to fire decides the outcome.
    auto outcome = std::make_shared<OneShot<void>>();
    QObject::connect(socket, &QWebSocket::connected, socket, [outcome] { outcome->complete(); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                     [outcome, watched](QAbstractSocket::SocketError) {
                         const QString text =
                             watched ? watched->errorString() : QStringLiteral("socket error");
                         outcome->fail(std::make_exception_ptr(RorediError(text)));
                     });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [outcome, watched] {
        const QString text = watched && !watched->errorString().isEmpty()
                                 ? watched->errorString()
                                 : QStringLiteral("connection closed");
        outcome->fail(std::make_exception_ptr(RorediError(text)));
    });
    socket->open(url);
    try {
        co_await outcome->wait(limit, timeoutMessage);
    } catch (...) {
        // On timeout or failure the half-open socket is torn down here, before the error is passed
        // on to the caller.
        discard(watched.data());
        throw;
    }
    if (!watched)
        throw RorediError(QStringLiteral("connection closed"));
    // The wait lambdas are cut once the socket is open, so a later drop does not try to fail an
    // outcome that has already completed.
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    co_return socket;
}

QByteArray commandFrame(int cmd, const Json& data, const QString& requestId) {
    Json inner = Json::object();
    inner["Cmd"] = cmd;
    // Non-object data, such as null, becomes an empty object, so the Data field is always an
    // object.
    inner["Data"] = data.is_object() ? data : Json::object();
    inner["RequestID"] = toStd(requestId);
    inner["MainboardID"] = "";
    inner["TimeStamp"] = appClock().epochMs();
    inner["From"] = 0;
    Json frame = Json::object();
    frame["Id"] = "";
    frame["Data"] = std::move(inner);
    return dumpJson(frame);
}

QString newRequestId() {
    return QUuid::createUuid().toString(QUuid::Id128);
}

void discard(QWebSocket* socket) {
    if (!socket)
        return;
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    // A connected socket is flushed so queued frames go out before the close handshake. In any
    // other state the connection is aborted outright.
    if (socket->state() == QAbstractSocket::ConnectedState) {
        socket->flush();
        socket->close();
    } else {
        socket->abort();
    }
    socket->deleteLater();
}

} // namespace ElegooSdcpSocket
