/*
 * Runs a Socket.IO session over a QWebSocket, moving through idle, opening, connected and closed.
 * Each text frame is read by onTextMessage as an Engine.IO packet, and message packets go on to
 * onSocketPacket. The Engine.IO open packet sets the heartbeat and asks to join the default
 * namespace, and the server's CONNECT reply makes the session connected. Two timers guard the
 * attempt and the heartbeat, and every ending passes through fail(). fail() closes the transport
 * and then reports through onConnectError or onDisconnect, depending on the state it found.
 */
#include "net/socket_io_client.h"

#include <QUrlQuery>
#include <QWebSocket>

#include "core/app_logger.h"
#include "net/event_frame_writer.h"

namespace {

// Log excerpts are cut to 120 characters, with an ellipsis marking the cut.
QString excerpt(const QString& text) {
    return text.size() > 120 ? text.left(120) + QStringLiteral("…") : text;
}

// Malformed input is only logged at debug level; the connection stays up.
void dropMalformed(const QString& what, const QString& frame) {
    appLog().debug(QStringLiteral("Socket.IO: dropped malformed %1: %2").arg(what, excerpt(frame)));
}

} // namespace

// The endpoint is computed once; a base URL that is not usable gives an empty URL, which open()
// reports as a connect error.
SocketIoClient::SocketIoClient(const QUrl& baseUrl, QObject* parent)
    : QObject(parent), _endpoint(endpointFor(baseUrl)) {}

// Ends quietly: no goodbye packet is sent and no callback runs.
SocketIoClient::~SocketIoClient() {
    shutDown(false);
}

// Any scheme other than http or https, or a missing host, gives an empty URL.
QUrl SocketIoClient::endpointFor(const QUrl& baseUrl) {
    const QString scheme = baseUrl.scheme().toLower();
    if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) || baseUrl.host().isEmpty())
        return {};
    QUrl url;
    url.setScheme(scheme == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(baseUrl.host());
    // Only an explicit port is copied; QUrl::port() is -1 when none is set.
    if (baseUrl.port() > 0)
        url.setPort(baseUrl.port());
    url.setPath(QStringLiteral("/socket.io/"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("EIO"), QStringLiteral("4"));
    query.addQueryItem(QStringLiteral("transport"), QStringLiteral("websocket"));
    url.setQuery(query);
    return url;
}

// Only the first open() does anything; once the state leaves idle it never returns there, so the
// client cannot be reopened.
void SocketIoClient::open() {
    if (_state != State::idle)
        return;
    _state = State::opening;
    if (!_endpoint.isValid() || _endpoint.isEmpty()) {
        // Reported from the event loop so that the caller sees the same order as a real failure.
        QPointer<SocketIoClient> self(this);
        // The zero-delay timer is held in _connectTimer, which shutDown() resets. The QPointer
        // keeps the lambda from touching a deleted object.
        _connectTimer = appClock().singleShot(Duration(0), [self] {
            if (self)
                self->fail(QStringLiteral("invalid server address"), QString());
        });
        return;
    }
    // The socket is a child of this object. Its size limits and signals are set before open() so
    // that no early frame or error is missed.
    _ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    _ws->setMaxAllowedIncomingFrameSize(maxFrameBytes);
    _ws->setMaxAllowedIncomingMessageSize(maxFrameBytes);
    connect(_ws, &QWebSocket::textMessageReceived, this, &SocketIoClient::onTextMessage);
    connect(_ws, &QWebSocket::binaryMessageReceived, this, [](const QByteArray& data) {
        appLog().debug(QStringLiteral("Socket.IO: ignored a binary frame of %1 bytes").arg(data.size()));
    });
    connect(_ws, &QWebSocket::disconnected, this,
            [this] { onTransportEnd(QStringLiteral("transport close")); });
    // errorString is read only while _ws is still set, since shutDown() clears it.
    connect(_ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError) {
                if (_ws)
                    appLog().debug(QStringLiteral("Socket.IO: transport error: ") + _ws->errorString());
                onTransportEnd(QStringLiteral("transport error"));
            });
    QPointer<SocketIoClient> self(this);
    // The timer only acts while still opening; after the namespace is joined, reaching the timeout
    // does nothing.
    _connectTimer = appClock().singleShot(connectTimeout, [self] {
        if (self && self->_state == State::opening)
            self->fail(QStringLiteral("connect timeout"), QString());
    });
    _ws->open(_endpoint);
}

void SocketIoClient::close() {
    shutDown(true);
}

// wasConnected is read before the state changes, because only a joined session gets the goodbye
// packet "41" (message packet, then DISCONNECT). Detaching the signals first keeps close() from
// calling back into onTransportEnd. deleteLater is used because the socket may be the sender of
// the signal being handled.
void SocketIoClient::shutDown(bool sayGoodbye) {
    const bool wasConnected = _state == State::connected;
    _state = State::closed;
    _connectTimer.reset();
    _heartbeatTimer.reset();
    if (_ws) {
        QWebSocket* ws = _ws;
        _ws = nullptr;
        ws->disconnect(this);
        if (sayGoodbye && wasConnected)
            ws->sendTextMessage(QStringLiteral("41"));
        ws->close();
        ws->deleteLater();
    }
}

// Returns false without sending whenever the namespace has not been joined.
bool SocketIoClient::emitEvent(const QString& event, const Json& payload) {
    if (_state != State::connected || !_ws)
        return false;
    _ws->sendTextMessage(EventFrameWriter::instance().frame(event, payload));
    return true;
}

void SocketIoClient::flush() {
    if (_state == State::connected && _ws)
        _ws->flush();
}

// The state is captured first and set to closed by shutDown() before any callback runs. A later
// timer, frame or fail() call made from a callback finds closed and returns, so at most one
// callback fires per open().
void SocketIoClient::fail(const QString& connectError, const QString& disconnectReason) {
    const State before = _state;
    if (before == State::closed || before == State::idle)
        return;
    shutDown(false);
    if (before == State::opening) {
        if (_handlers.onConnectError)
            _handlers.onConnectError(connectError);
    } else if (_handlers.onDisconnect) {
        _handlers.onDisconnect(disconnectReason);
    }
}

// While opening, "transport close" becomes the connect error "websocket closed". While connected,
// onDisconnect receives "transport close" as it is.
void SocketIoClient::onTransportEnd(const QString& reason) {
    // Before the namespace is joined every transport failure is a failed connection attempt.
    fail(reason == QLatin1String("transport close") ? QStringLiteral("websocket closed")
                                                    : QStringLiteral("websocket error"),
         reason);
}

// With pingInterval 25000 and pingTimeout 20000 the silence limit is 45 s. A value of -5 is raised
// to 100 ms, and a string falls back to the default.
Duration SocketIoClient::heartbeatFor(const Json& openPacket) {
    // Each value is held to its range before the sum: the server's numbers may be negative, huge
    // or of the wrong type.
    auto read = [&openPacket](const char* key, Duration fallback) {
        if (!openPacket.is_object())
            return fallback;
        const auto it = openPacket.find(key);
        if (it == openPacket.end())
            return fallback;
        qint64 ms = 0;
        if (it->is_number_unsigned())
            ms = qint64(std::min<quint64>(it->get<quint64>(), quint64(maxPingValue.count())));
        else if (it->is_number_integer())
            ms = it->get<qint64>();
        else
            return fallback;
        return Duration(std::clamp<qint64>(ms, minPingValue.count(), maxPingValue.count()));
    };
    return read("pingInterval", defaultPingInterval) + read("pingTimeout", defaultPingTimeout);
}

// Replacing the timer restarts the countdown. If it runs out, the session fails with "ping
// timeout".
void SocketIoClient::armHeartbeat() {
    QPointer<SocketIoClient> self(this);
    _heartbeatTimer = appClock().singleShot(_heartbeat, [self] {
        if (self)
            self->fail(QStringLiteral("ping timeout"), QStringLiteral("ping timeout"));
    });
}

void SocketIoClient::onTextMessage(const QString& text) {
    if (_state != State::opening && _state != State::connected)
        return;
    if (text.isEmpty()) {
        dropMalformed(QStringLiteral("frame"), text);
        return;
    }
    // The heartbeat is rearmed only after the open packet has armed it; before that, only the
    // connect timer applies.
    if (_heartbeatTimer)
        armHeartbeat(); // any frame proves the server is alive
    const QChar type = text.at(0);
    const QString data = text.mid(1);
    switch (type.unicode()) {
    case '0':
        onEngineOpen(data);
        break;
    case '1':
        fail(QStringLiteral("websocket closed"), QStringLiteral("transport close"));
        break;
    case '2':
        // A ping is answered with type 3 plus the same data.
        if (_ws)
            _ws->sendTextMessage(QStringLiteral("3") + data);
        break;
    case '3':
    case '5':
    case '6':
        break;
    case '4':
        onSocketPacket(data);
        break;
    default:
        dropMalformed(QStringLiteral("Engine.IO packet"), text);
    }
}

void SocketIoClient::onEngineOpen(const QString& data) {
    // Only one open packet is accepted, while opening and before the heartbeat exists; any later
    // one is dropped.
    if (_state != State::opening || _heartbeatTimer) {
        dropMalformed(QStringLiteral("unexpected open packet"), data);
        return;
    }
    const Json open = parseJsonOrDiscarded(data.toUtf8());
    if (!open.is_object()) {
        dropMalformed(QStringLiteral("open packet"), data);
        return;
    }
    _heartbeat = heartbeatFor(open);
    armHeartbeat();
    // Asks to join the default namespace; the session becomes connected only when the server's
    // CONNECT arrives in onSocketPacket.
    if (_ws)
        _ws->sendTextMessage(QStringLiteral("40"));
}

void SocketIoClient::onSocketPacket(const QString& packet) {
    if (packet.isEmpty()) {
        dropMalformed(QStringLiteral("Socket.IO packet"), packet);
        return;
    }
    const QChar type = packet.at(0);
    if (type == QLatin1Char('5') || type == QLatin1Char('6')) {
        appLog().debug(QStringLiteral("Socket.IO: ignored a binary packet"));
        return;
    }
    qsizetype pos = 1;
    // Optional namespace ("/name,"): only the default namespace is ours.
    if (pos < packet.size() && packet.at(pos) == QLatin1Char('/')) {
        const qsizetype comma = packet.indexOf(QLatin1Char(','), pos);
        const QString nsp = comma < 0 ? packet.mid(pos) : packet.mid(pos, comma - pos);
        if (nsp != QLatin1String("/"))
            return;
        pos = comma < 0 ? packet.size() : comma + 1;
    }
    while (pos < packet.size() && packet.at(pos).isDigit())
        ++pos; // an acknowledgement id: we never answer acknowledgements
    const QString body = packet.mid(pos);
    switch (type.unicode()) {
    case '0': { // CONNECT
        if (_state != State::opening)
            return;
        // Stopping the connect timer here matters because it would otherwise fail a session that
        // has just connected.
        _state = State::connected;
        _connectTimer.reset();
        if (_handlers.onConnect)
            _handlers.onConnect();
        return;
    }
    case '1': // DISCONNECT
        // fail() ignores this when the state is idle or closed, so no state check is needed here.
        fail(QStringLiteral("io server disconnect"), QStringLiteral("io server disconnect"));
        return;
    case '2': { // EVENT
        if (_state != State::connected)
            return;
        const Json args = parseJsonOrDiscarded(body.toUtf8());
        // The event name must be the first array element and a string; only the second element
        // reaches the handler, and any later arguments are dropped.
        if (!args.is_array() || args.empty() || !args[0].is_string()) {
            dropMalformed(QStringLiteral("event"), packet);
            return;
        }
        const QString name = toQ(args[0].get<std::string>());
        const Json payload = args.size() > 1 ? args[1] : Json();
        if (_handlers.onEvent)
            _handlers.onEvent(name, payload);
        return;
    }
    case '3': // ACK: we never ask for one
        return;
    case '4': { // CONNECT_ERROR
        if (_state != State::opening)
            return;
        const Json error = parseJsonOrDiscarded(body.toUtf8());
        QString message;
        // Uses the server's "message" text when present; otherwise it falls back to "connect
        // error".
        if (error.is_object() && error.contains("message") && error["message"].is_string())
            message = toQ(error["message"].get<std::string>());
        fail(message.isEmpty() ? QStringLiteral("connect error") : message, QString());
        return;
    }
    default:
        dropMalformed(QStringLiteral("Socket.IO packet"), packet);
    }
}
