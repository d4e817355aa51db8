#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "core/json.h"

class QLocalServer;
class QLocalSocket;

// The running bridge's control socket (see ControlSocket for the protocol): a QLocalServer whose
// socket file has mode 0600 inside the user's private runtime folder. Every connection's peer is
// checked with SO_PEERCRED and one of another user is closed unheard. Each request line goes to
// the handler; its answer goes back as one line, in order.
class ControlServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<Json>(Json request)>;

    ControlServer(Handler handler, QObject* parent = nullptr);
    ~ControlServer() override;

    // Listens at `path`, replacing a stale socket file (the caller holds the store lock, so no
    // other bridge of this data directory runs). Raises when it cannot listen.
    void listen(const QString& path);
    void close();
    QString path() const { return _path; }

    // The user id of the peer of a connected local socket, or -1 when it cannot be read.
    static long long peerUid(QLocalSocket& socket);

private:
    void onNewConnection();
    // Answers the complete request lines of one connection, one after another.
    QCoro::Task<void> serve(QObject* connection);

    Handler _handler;
    std::unique_ptr<QLocalServer> _server;
    QString _path;
};
