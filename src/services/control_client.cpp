/*
 * Sends one request line over a local socket and blocks until the first complete answer line
 * arrives or the time runs out.
 */
#include "services/control_client.h"

#include <QElapsedTimer>
#include <QLocalSocket>

#include "core/roredi_error.h"

std::optional<Json> ControlClient::request(const QString& path, const Json& request, int timeoutMs) {
    if (path.isEmpty())
        return std::nullopt;
    QLocalSocket socket;
    socket.connectToServer(path);
    // A missing socket, or one that does not connect within two seconds, means no bridge is
    // running. The caller sees that as no answer, not as an error.
    if (!socket.waitForConnected(2000))
        return std::nullopt;
    socket.write(dumpJson(request) + '\n');
    if (!socket.waitForBytesWritten(5000))
        throw RorediError(QStringLiteral("The bridge did not take the request: ") + socket.errorString());
    QByteArray buffer;
    QElapsedTimer timer;
    timer.start();
    // The deadline starts after the write, so timeoutMs bounds only the wait for the answer. Bytes
    // after the first newline are ignored.
    while (!buffer.contains('\n')) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0)
            throw RorediError(QStringLiteral("The bridge did not answer in time."));
        if (!socket.waitForReadyRead(static_cast<int>(left)) && socket.bytesAvailable() == 0) {
            if (socket.state() != QLocalSocket::ConnectedState)
                throw RorediError(QStringLiteral("The bridge closed the control connection."));
            continue;
        }
        buffer += socket.readAll();
    }
    const Json answer = parseJsonOrDiscarded(buffer.left(buffer.indexOf('\n')));
    if (!answer.is_object())
        throw RorediError(QStringLiteral("The bridge gave an answer that is not understood."));
    return answer;
}
