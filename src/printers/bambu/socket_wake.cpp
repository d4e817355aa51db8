/*
 * Turns socket signals into the end of one pending wait. watch() routes every relevant signal to
 * wake(), wake() completes the current one-shot, and until() installs a fresh one-shot bounded by
 * the deadline.
 */
#include "printers/bambu/socket_wake.h"

#include <QSslSocket>

void SocketWake::watch(QAbstractSocket* socket) {
    const auto poke = [this] { wake(); };
    QObject::connect(socket, &QAbstractSocket::readyRead, socket, poke);
    QObject::connect(socket, &QAbstractSocket::bytesWritten, socket, poke);
    QObject::connect(socket, &QAbstractSocket::connected, socket, poke);
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, poke);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, poke);
    if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
        QObject::connect(ssl, &QSslSocket::encrypted, ssl, poke);
        QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, ssl, poke);
    }
}

void SocketWake::wake() {
    // Moving the pointer out clears it, so further signals before the next until() complete
    // nothing.
    if (auto shot = std::move(_shot))
        shot->complete();
}

DeadlineAwaiter<void> SocketWake::until(Duration deadline, QString message) {
    _shot = std::make_shared<OneShot<void>>();
    // A deadline already past gives zero, not a negative wait.
    const Duration left = std::max(Duration(0), deadline - appClock().monotonic());
    return _shot->wait(left, std::move(message));
}
