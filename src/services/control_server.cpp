/*
 * Runs the bridge's local-socket control endpoint. listen replaces any stale socket file, limits
 * it to its owner and accepts connections; a peer with another user id is aborted. Each accepted
 * socket buffers the bytes it receives. At most one serve coroutine per connection drains the
 * complete lines, passes each to the handler and writes the answers back in order.
 */
#include "services/control_server.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "services/admin_requests.h"
#include "services/control_socket.h"

ControlServer::ControlServer(Handler handler, QObject* parent)
    : QObject(parent), _handler(std::move(handler)) {}

ControlServer::~ControlServer() {
    close();
}

void ControlServer::listen(const QString& path) {
    if (path.isEmpty())
        throw RorediError(QStringLiteral("No private runtime folder for the control socket"));
    close();
    auto server = std::make_unique<QLocalServer>();
    // removeServer deletes a leftover socket file so that listen does not fail on it.
    QLocalServer::removeServer(path);
    if (!server->listen(path))
        throw RorediError(QStringLiteral("Control socket %1: %2").arg(path, server->errorString()));
    ::chmod(QFile::encodeName(path).constData(), 0600);
    connect(server.get(), &QLocalServer::newConnection, this, &ControlServer::onNewConnection);
    _server = std::move(server);
    _path = path;
    appLog().info(QStringLiteral("Control socket listening at %1").arg(path));
}

void ControlServer::close() {
    if (!_server)
        return;
    _server->close(); // removes the socket file
    _server.reset();
}

long long ControlServer::peerUid(QLocalSocket& socket) {
    struct ucred credentials {};
    socklen_t size = sizeof(credentials);
    // Reads the peer credentials the kernel holds for the connection. A failed call or a short
    // result gives -1, which never equals the effective user id, so such a peer is refused.
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &size) != 0 ||
        size != sizeof(credentials))
        return -1;
    return credentials.uid;
}

namespace {

// One accepted connection: the bytes read so far, and whether its requests are being answered.
class ControlConnection : public QObject {
public:
    // Parented to its socket, the connection object is deleted along with it, which the guarded
    // pointer in serve detects.
    explicit ControlConnection(QLocalSocket* socket) : QObject(socket), socket(socket) {}
    QLocalSocket* socket;
    QByteArray buffer;
    bool busy = false;
};

} // namespace

void ControlServer::onNewConnection() {
    while (_server && _server->hasPendingConnections()) {
        QLocalSocket* socket = _server->nextPendingConnection();
        // The socket becomes a child of the server object, so it is deleted with it at the latest.
        // A disconnect deletes it earlier.
        socket->setParent(this);
        const long long uid = peerUid(*socket);
        if (uid != static_cast<long long>(::geteuid())) {
            appLog().warn(QStringLiteral("Control socket: refused a connection of user %1").arg(uid));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto* connection = new ControlConnection(socket);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes are appended on every readyRead. A new serve starts only when none is running,
        // because a running one picks up new lines in its loop.
        connect(socket, &QLocalSocket::readyRead, connection, [this, connection] {
            connection->buffer += connection->socket->readAll();
            if (!connection->busy)
                spawn(serve(connection), QStringLiteral("Control connection"));
        });
    }
}

QCoro::Task<void> ControlServer::serve(QObject* rawConnection) {
    // The server or the connection may be destroyed while the handler is awaited. The guarded
    // pointers let serve return instead of writing to a deleted socket.
    QPointer<ControlServer> self(this);
    QPointer<ControlConnection> connection(static_cast<ControlConnection*>(rawConnection));
    connection->busy = true;
    for (;;) {
        const qsizetype newline = connection->buffer.indexOf('\n');
        if (newline < 0) {
            // With no newline yet, a buffer over the limit ends the connection; otherwise serve
            // waits for more bytes.
            if (connection->buffer.size() > ControlSocket::maxLineBytes) {
                appLog().warn(QStringLiteral("Control socket: request line too long; connection closed"));
                connection->socket->abort();
                co_return;
            }
            break;
        }
        const QByteArray line = connection->buffer.left(newline);
        connection->buffer.remove(0, newline + 1);
        const Json request = parseJsonOrDiscarded(line);
        appLog().info(QStringLiteral("Control request: ") + AdminRequests::describe(request));
        Json answer;
        try {
            answer = co_await _handler(request);
        } catch (const std::exception& e) {
            // A handler that throws still produces an answer line, so the client is not left
            // waiting.
            answer = Json{{"ok", false}, {"error", toStd(errorText(e))}};
        }
        if (!self || !connection)
            co_return;
        connection->socket->write(dumpJson(answer) + '\n');
        connection->socket->flush();
    }
    // busy is cleared only once every complete line is answered, so the next readyRead starts a
    // fresh serve.
    connection->busy = false;
}
