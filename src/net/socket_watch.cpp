#include "net/socket_watch.h"

#include <QObject>
#include <QSocketNotifier>

#include <unordered_map>

#include <sys/epoll.h>
#include <unistd.h>

// The epoll set of one thread and the one notifier the event loop polls for it. Lives while
// watches use it; the last watch hands it to deleteLater, since it may be dispatching.
class SocketWatchHub : public QObject {
public:
    static SocketWatchHub* acquire() {
        SocketWatchHub*& hub = current();
        if (!hub) {
            const int epfd = epoll_create1(EPOLL_CLOEXEC);
            if (epfd < 0)
                return nullptr;
            hub = new SocketWatchHub(epfd);
        }
        ++hub->_users;
        return hub;
    }

    void release() {
        if (--_users > 0)
            return;
        if (current() == this)
            current() = nullptr;
        _notifier->setEnabled(false);
        deleteLater();
    }

    // An id for the socket's events, or 0 when epoll does not take it.
    quint64 add(int fd, std::shared_ptr<SocketWatch::Handlers> handlers) {
        const quint64 id = ++_nextId;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        if (epoll_ctl(_epfd, EPOLL_CTL_ADD, fd, &ev) != 0)
            return 0;
        _entries.emplace(id, std::move(handlers));
        return id;
    }

    void modify(int fd, quint64 id, bool write) {
        if (fd < 0)
            return;
        epoll_event ev{};
        ev.events = EPOLLIN | (write ? EPOLLOUT : 0u);
        ev.data.u64 = id;
        epoll_ctl(_epfd, EPOLL_CTL_MOD, fd, &ev);
    }

    void remove(int fd, quint64 id) {
        if (fd >= 0)
            epoll_ctl(_epfd, EPOLL_CTL_DEL, fd, nullptr);
        _entries.erase(id);
    }

    ~SocketWatchHub() override { ::close(_epfd); }

private:
    explicit SocketWatchHub(int epfd)
        : _epfd(epfd), _notifier(new QSocketNotifier(epfd, QSocketNotifier::Read, this)) {
        QObject::connect(_notifier, &QSocketNotifier::activated, this, [this] { dispatch(); });
    }

    static SocketWatchHub*& current() {
        thread_local SocketWatchHub* hub = nullptr;
        return hub;
    }

    void dispatch() {
        epoll_event events[64];
        const int n = epoll_wait(_epfd, events, 64, 0);
        for (int i = 0; i < n; ++i) {
            const quint64 id = events[i].data.u64;
            const quint32 got = events[i].events;
            if (got & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                if (!call(id, &SocketWatch::Handlers::onReadable, false))
                    continue;
            }
            if (got & (EPOLLOUT | EPOLLERR | EPOLLHUP))
                call(id, &SocketWatch::Handlers::onWritable, true);
        }
    }

    // Calls a handler of a watch that still exists; false when it is gone. The entry is held
    // for the call, so that the handler may destroy its watch.
    bool call(quint64 id, std::function<void()> SocketWatch::Handlers::*handler, bool onlyWhenWriting) {
        const auto it = _entries.find(id);
        if (it == _entries.end())
            return false;
        const std::shared_ptr<SocketWatch::Handlers> entry = it->second;
        if (onlyWhenWriting && !entry->writeEnabled)
            return true;
        if (const auto& f = (*entry).*handler)
            f();
        return true;
    }

    int _epfd;
    QSocketNotifier* _notifier;
    int _users = 0;
    quint64 _nextId = 0;
    std::unordered_map<quint64, std::shared_ptr<SocketWatch::Handlers>> _entries;
};

SocketWatch::SocketWatch(int fd, std::function<void()> onReadable, std::function<void()> onWritable)
    : _fd(fd), _handlers(std::make_shared<Handlers>(Handlers{std::move(onReadable), std::move(onWritable)})) {
    _hub = SocketWatchHub::acquire();
    if (_hub) {
        _id = _hub->add(fd, _handlers);
        if (_id != 0)
            return;
        _hub->release();
        _hub = nullptr;
    }
    auto handlers = _handlers;
    _readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(_readNotifier, &QSocketNotifier::activated, [handlers] {
        if (!handlers->closed && handlers->onReadable)
            handlers->onReadable();
    });
    _writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write);
    _writeNotifier->setEnabled(false);
    QObject::connect(_writeNotifier, &QSocketNotifier::activated, [handlers] {
        if (!handlers->closed && handlers->writeEnabled && handlers->onWritable)
            handlers->onWritable();
    });
}

SocketWatch::~SocketWatch() {
    // A handler being called keeps its entry (and itself) alive; no handler is called later.
    _handlers->writeEnabled = false;
    _handlers->closed = true;
    if (_hub) {
        _hub->remove(_fd, _id);
        _hub->release();
    }
    // The notifiers may be the sender of the signal being handled: disable now, delete later.
    for (QSocketNotifier* n : {_readNotifier.data(), _writeNotifier.data()}) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater();
        }
    }
}

void SocketWatch::setWriteEnabled(bool enabled) {
    if (enabled == _writeEnabled)
        return;
    _writeEnabled = enabled;
    _handlers->writeEnabled = enabled;
    if (_hub)
        _hub->modify(_fd, _id, enabled);
    else if (_writeNotifier && _fd >= 0)
        _writeNotifier->setEnabled(enabled);
}
