#pragma once

#include <QPointer>

#include <functional>
#include <memory>

class QSocketNotifier;
class SocketWatchHub;

// Watches one socket for the event loop, like a read and a write QSocketNotifier, but through
// one epoll set per thread that the loop sees as a single descriptor: with hundreds of
// connections, polling every socket on every wake-up of the loop would cost more than the
// traffic itself. Level-triggered. Reading is watched from the start, writing while enabled;
// an error or hang-up counts as readable (and writable while writing is watched).
//
// The handlers run on the event loop of the thread that created the watch; either may destroy
// the watch (and the other handler is then not called). Destroy the watch before closing the
// socket, or call socketClosed() first when something else closed it.
class SocketWatch {
public:
    SocketWatch(int fd, std::function<void()> onReadable, std::function<void()> onWritable);
    ~SocketWatch();
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    void setWriteEnabled(bool enabled);
    bool writeEnabled() const { return _writeEnabled; }
    // The socket was closed already (by its library): its number may belong to another socket
    // by now, so the watch leaves the epoll set alone (closing took the socket out of it).
    void socketClosed() { _fd = -1; }

    struct Handlers {
        std::function<void()> onReadable;
        std::function<void()> onWritable;
        bool writeEnabled = false;
        bool closed = false;
    };

private:
    int _fd;
    bool _writeEnabled = false;
    std::shared_ptr<Handlers> _handlers;
    quint64 _id = 0;
    SocketWatchHub* _hub = nullptr;
    // Without an epoll set (it could not be made or take the socket): plain notifiers.
    QPointer<QSocketNotifier> _readNotifier;
    QPointer<QSocketNotifier> _writeNotifier;
};
