#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/credentials.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "core/one_shot.h"
#include "core/roredi_error.h"
#include "core/serial_queue.h"
#include "ostrel/ostrel_socket_logger.h"

class SocketIoClient;

// Raised by every wait of a hub that was disposed (disconnect() or destruction) or superseded
// while it waited: the work belongs to a link that no longer exists, so its failure is no news.
class OstrelLinkClosed : public RorediError {
public:
    OstrelLinkClosed() : RorediError(QStringLiteral("Ostrel connection closed")) {}
};

// The Socket.IO connection between the bridge and Ostrel Cloud for one printer: connect and
// welcome challenge, the hello/register/getUrl request queue, the cloud's command events, and
// the report of an unexpected drop. The session creates a fresh hub for every cloud connect.
class OstrelCloudHub {
public:
    using DisconnectCallback = std::function<void(std::optional<QString> reason)>;
    using CommandHandler = std::function<QCoro::Task<void>(QString event, Json payload)>;
    using Listener = std::function<void(const Json& payload)>;

    static constexpr Duration connectLimit = std::chrono::seconds(30);
    static constexpr Duration welcomeLimit = std::chrono::seconds(15);
    static constexpr Duration replyLimit = std::chrono::seconds(30);
    static constexpr Duration uploadUrlLimit = std::chrono::seconds(15);

    // The thirteen command events, in the order they are bound.
    static const QStringList& commandEvents();

    // `serverUrl` is the cloud's printer endpoint; by default the built-in one (or the
    // ROREDI_STATUS_SERVER override). Nothing is opened until the first ensureConnected.
    OstrelCloudHub(Credentials credentials, DisconnectCallback onDisconnected,
                   QString serverUrl = Credentials::defaultStatusServer());
    ~OstrelCloudHub();
    OstrelCloudHub(const OstrelCloudHub&) = delete;
    OstrelCloudHub& operator=(const OstrelCloudHub&) = delete;

    const Credentials& credentials() const { return _credentials; }
    const QString& serverUrl() const { return _serverUrl; }

    // Connects unless a connected socket with a challenge exists; concurrent callers share one
    // attempt. Raises "connect error" (or the server's text), "Ostrel connection timed out",
    // "Ostrel welcome challenge timed out", or OstrelLinkClosed when the hub is disposed meanwhile.
    QCoro::Task<void> ensureConnected();
    // Closes everything and marks the hub disposed: a later drop is not reported, and every
    // pending wait (connect, welcome, replies, queued requests) fails at once with
    // OstrelLinkClosed instead of running into its time limit. The destructor does the same.
    QCoro::Task<void> disconnect();

    // Sends the event without acknowledgement; false (nothing sent) without a connected socket.
    bool emitEvent(const QString& event, const Json& payload);
    // Writes the events sent so far at once instead of in a later pass of the event loop.
    void flush();
    // Adds a handler for `event` on the current socket (handlers end with the socket: every
    // connect starts with none). Returns an id for off().
    int on(const QString& event, Listener handler);
    void off(const QString& event, int id);

    // hello/helloResponse and register/registerResponse through the request queue; each raises
    // "Ostrel hello timed out" / "Ostrel register timed out" after 30 seconds, OstrelLinkClosed
    // when the hub is disposed first.
    QCoro::Task<Json> hello(Json payload);
    QCoro::Task<Json> registerPrinter(Json payload);
    // getUrl/getUrlResponse through the request queue: the accepted response (whatever its
    // status), or nothing when there is no socket, the cloud rejects it or 15 seconds pass.
    QCoro::Task<std::optional<Json>> requestUploadUrl(QString jobId, QString serialNumber, QString type);

    const std::optional<QString>& challenge() const { return _challenge; }
    bool hasSocket() const { return _socket != nullptr; }
    bool socketConnected() const;

    // Installed by the authenticated client; cloud commands are handed to it.
    const CommandHandler& commandHandler() const { return _commandHandler; }
    void setCommandHandler(CommandHandler handler) { _commandHandler = std::move(handler); }
    void clearCommandHandler() { _commandHandler = nullptr; }

    OstrelSocketLogger& socketLog() { return _socketLog; }

private:
    struct SocketDeleter {
        void operator()(SocketIoClient* socket) const;
    };
    struct ListenerEntry {
        int id;
        Listener handler;
    };

    QCoro::Task<void> _connect();
    void _dispose();
    void _closeSocket();
    template <typename T> int _trackWait(const std::shared_ptr<OneShot<T>>& wait);
    void _failOpenWaits();
    void _wireHandlers();
    void _onSocketEvent(const QString& event, const Json& payload);
    QCoro::Task<void> _dispatchCommand(QString event, Json payload);
    QCoro::Task<Json> _request(QString event, QString responseEvent, Json payload, QString timeoutMessage);
    QCoro::Task<std::optional<Json>> _uploadUrl(QString jobId, QString serialNumber, QString type);

    Credentials _credentials;
    DisconnectCallback _onDisconnected;
    QString _serverUrl;
    std::unique_ptr<SocketIoClient, SocketDeleter> _socket;
    std::optional<QString> _challenge;
    std::shared_ptr<OneShot<QString>> _welcomeCompleter;
    // A connect attempt is in flight; later callers wait for its outcome here.
    bool _connecting = false;
    std::vector<std::shared_ptr<OneShot<void>>> _attemptWaiters;
    // The waits to fail when the link closes, by id (removed when their wait ends).
    std::map<int, std::function<void(std::exception_ptr)>> _openWaits;
    int _nextWaitId = 1;
    bool _commandEventsWired = false;
    bool _disposed = false;
    CommandHandler _commandHandler;
    std::map<QString, std::vector<ListenerEntry>> _listeners;
    int _nextListenerId = 1;
    SerialQueue _requests;
    OstrelSocketLogger _socketLog;
    // Renewed by _dispose(): work of a disposed link sees the same "gone" as after destruction.
    Lifetime _lifetime;
};

template <typename T> int OstrelCloudHub::_trackWait(const std::shared_ptr<OneShot<T>>& wait) {
    const int id = _nextWaitId++;
    std::weak_ptr<OneShot<T>> weak = wait;
    _openWaits.emplace(id, [weak](std::exception_ptr error) {
        if (auto w = weak.lock())
            w->fail(std::move(error));
    });
    return id;
}
