#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/json.h"

class QWebSocket;

// A small Socket.IO client: protocol 5 over Engine.IO 4, WebSocket transport only, default
// namespace, no acknowledgements and no binary packets (both are ignored when they arrive).
//
// open() connects once; there is no automatic reconnection. Exactly one of the callbacks
// `onConnect` or `onConnectError` follows an open(); after `onConnect`, `onDisconnect` reports
// the end of the connection ("io server disconnect", "transport close", "transport error",
// "ping timeout"). close() ends everything quietly: no callback runs after it. A callback may
// close the client; the object itself must then be deleted with deleteLater().
class SocketIoClient : public QObject {
    Q_OBJECT
public:
    // Incoming frames above this size end the connection (the server's default bound).
    static constexpr qint64 maxFrameBytes = 1'000'000;
    // One connection attempt, from open() to the namespace being joined.
    static constexpr Duration connectTimeout = std::chrono::seconds(20);
    // The server's heartbeat from its open packet: silence longer than pingInterval + pingTimeout
    // ends the connection. Each value is held to minPingValue ... maxPingValue; a missing or
    // non-integer one takes the default.
    static constexpr Duration defaultPingInterval = std::chrono::milliseconds(25000);
    static constexpr Duration defaultPingTimeout = std::chrono::milliseconds(20000);
    static constexpr Duration minPingValue = std::chrono::milliseconds(100);
    static constexpr Duration maxPingValue = std::chrono::hours(12);

    struct Handlers {
        std::function<void()> onConnect;
        std::function<void(const QString& error)> onConnectError;
        std::function<void(const QString& reason)> onDisconnect;
        // An event with its first argument (null when it had none).
        std::function<void(const QString& event, const Json& payload)> onEvent;
    };

    // `baseUrl` is the server's http(s) address; https uses wss with normal certificate checks.
    explicit SocketIoClient(const QUrl& baseUrl, QObject* parent = nullptr);
    ~SocketIoClient() override;

    void setHandlers(Handlers handlers) { _handlers = std::move(handlers); }
    void open();
    void close();
    bool connected() const { return _state == State::connected; }

    // Sends the event with one JSON argument; false (nothing sent) when not connected. The frame
    // is written by the event loop, or at once by flush().
    bool emitEvent(const QString& event, const Json& payload);
    // Writes what is buffered now (one pass of the event loop fewer after a burst of events).
    void flush();

    // ws(s)://host[:port]/socket.io/?EIO=4&transport=websocket for an http(s) base URL; an empty
    // URL for anything else.
    static QUrl endpointFor(const QUrl& baseUrl);
    // The silence after which the connection counts as dead, from the open packet's JSON.
    static Duration heartbeatFor(const Json& openPacket);

private:
    // Replays server frames without a transport (fuzzing).
    friend struct SocketIoClientFrames;

    enum class State { idle, opening, connected, closed };

    void onTextMessage(const QString& text);
    void onEngineOpen(const QString& data);
    void onSocketPacket(const QString& packet);
    void onTransportEnd(const QString& reason);
    void armHeartbeat();
    void fail(const QString& connectError, const QString& disconnectReason);
    void shutDown(bool sayGoodbye);

    QUrl _endpoint;
    QPointer<QWebSocket> _ws;
    Handlers _handlers;
    State _state = State::idle;
    Duration _heartbeat = defaultPingInterval + defaultPingTimeout;
    Timer _connectTimer;
    Timer _heartbeatTimer;
};
