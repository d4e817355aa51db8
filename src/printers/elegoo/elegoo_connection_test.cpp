/*
 * Checks whether an SDCP printer answers on its control connection and turns each failure into a
 * message for the user. It opens the WebSocket, then races four outcomes through one OneShot: an
 * attributes frame, a disconnect, a socket error or the time limit. The first outcome to arrive
 * sets the result. The socket is discarded on every path after it was opened, and a result of none
 * means the printer answered.
 */
#include "printers/elegoo/elegoo_connection_test.h"

#include <QPointer>
#include <QWebSocket>

#include <memory>

#include "core/app_logger.h"
#include "core/json.h"
#include "core/one_shot.h"
#include "core/roredi_error.h"
#include "printers/elegoo/elegoo_sdcp_socket.h"

QCoro::Task<std::optional<QString>> ElegooConnectionTest::verifyFailureReason(QString host, quint16 port,
                                                                              Duration limit) {
    const QUrl url = ElegooSdcpSocket::controlUrl(host, port);
    QWebSocket* socket = nullptr;
    try {
        // An opening time-out gets its own hint about network and sleep; any other failure is
        // logged and reported with the URL.
        socket = co_await ElegooSdcpSocket::open(url, limit, QStringLiteral("time-out"));
    } catch (const TimeoutError&) {
        co_return QStringLiteral(
            "No response from %1 on port %2. Check the printer is on the same network and "
            "not in a sleep state.")
            .arg(host)
            .arg(port);
    } catch (const std::exception& e) {
        appLog().warn(QStringLiteral("Elegoo connection test failed %1: %2").arg(host, errorText(e)));
        co_return QStringLiteral("Could not open the printer control connection (%1): %2")
            .arg(url.toString(), errorText(e));
    }

    // The first of: attributes, a close, an error, or the time limit.
    auto outcome = std::make_shared<OneShot<std::optional<QString>>>();
    // The error handler reads errorString only while the socket still exists.
    QPointer<QWebSocket> watched(socket);
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [outcome](const QString& text) {
        // Frames that are not objects with an object "Attributes" are ignored, so the race
        // continues.
        const Json frame = parseJsonOrDiscarded(text.toUtf8());
        if (frame.is_object() && frame.contains("Attributes") && frame["Attributes"].is_object())
            outcome->complete(std::nullopt);
    });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [outcome] {
        outcome->complete(QStringLiteral("The printer closed the control connection before answering."));
    });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                     [outcome, watched](QAbstractSocket::SocketError) {
                         outcome->complete(QStringLiteral("Control connection error: %1")
                                               .arg(watched ? watched->errorString() : QString()));
                     });
    // The request goes out only after all three handlers are attached, so no answer is missed.
    socket->sendTextMessage(QString::fromUtf8(
        ElegooSdcpSocket::commandFrame(1, Json::object(), QStringLiteral("connectiontest"))));
    std::optional<QString> result;
    try {
        // A time-out here means the socket opened but no outcome came within the limit.
        result = co_await outcome->wait(limit, QString());
    } catch (const TimeoutError&) {
        result =
            QStringLiteral("The printer accepted the connection but did not report its attributes. It may "
                           "be busy or running unexpected firmware.");
    }
    // watched may already be null if the socket was deleted.
    ElegooSdcpSocket::discard(watched.data());
    co_return result;
}
