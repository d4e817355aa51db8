/*
 * Drives one libmosquitto client from the Qt event loop without a library thread. connectToBroker
 * creates the client, sets its options and callbacks, starts a non-blocking connect and then
 * awaits a one-shot that CONNACK, a failure, a disconnect or the connect time-out settles. A
 * SocketWatch calls _onReadable and _onWritable, and a periodic clock timer calls _onMisc. Each of
 * these runs one libmosquitto loop step, whose callbacks only record their results in pending
 * fields; _afterLoop then turns those results into state changes and signals. _closeSocket tears
 * down the timer, watch, client and TLS context together and clears every pending result.
 */
#include "net/mqtt_connection.h"

#include <QHostAddress>

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/socket_watch.h"

#include <algorithm>
#include <coroutine>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

namespace {

// mosquitto_lib_init runs once per process, through the thread-safe initialiser of the
// function-local static; later calls only read the flag.
void initLibrary() {
    static const bool initialised = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)initialised;
}

// MOSQ_ERR_ERRNO means the real cause is in errno, so the system's message is used instead of
// libmosquitto's generic text.
QString mosquittoError(int rc) {
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

// Returns a context that the caller owns (_closeSocket frees it), or null when OpenSSL cannot
// allocate one.
SSL_CTX* makeSslContext(const MqttConnectOptions& options) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    // With verification off, the handshake completes whatever certificate the server presents, and
    // no host name or address is configured.
    if (options.acceptAnyCertificate) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return ctx;
    }
    // Otherwise the chain must verify against OpenSSL's default trust locations.
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    const QByteArray host = options.host.toUtf8();
    if (QHostAddress(options.host).isNull())
        X509_VERIFY_PARAM_set1_host(param, host.constData(), 0);
    else
        X509_VERIFY_PARAM_set1_ip_asc(param, host.constData());
    return ctx;
}

} // namespace

// Each callback receives the MqttConnection as its user pointer (passed to mosquitto_new) and only
// stores a result. Nothing is emitted from inside libmosquitto, so a slot cannot destroy the
// client while a loop call is still running.
struct MqttConnection::Callbacks {
    static MqttConnection* self(void* obj) { return static_cast<MqttConnection*>(obj); }
    static void onConnect(mosquitto*, void* obj, int rc) { self(obj)->_pendingConnack = rc; }
    static void onDisconnect(mosquitto*, void* obj, int rc) { self(obj)->_pendingDisconnect = rc; }
    static void onMessage(mosquitto*, void* obj, const mosquitto_message* m) {
        self(obj)->_inbox.push_back(
            {QString::fromUtf8(m->topic), QByteArray(static_cast<const char*>(m->payload), m->payloadlen)});
    }
    static void onSubscribe(mosquitto*, void* obj, int mid, int, const int*) {
        // Only the message id is kept; the granted QoS values are dropped.
        self(obj)->_subAcks.push_back(mid);
    }
    static void onPublish(mosquitto*, void* obj, int mid) { self(obj)->_pubAcks.push_back(mid); }
};

MqttConnection::MqttConnection(QObject* parent) : QObject(parent) {}

namespace {

std::exception_ptr closedWhileConnecting() {
    return std::make_exception_ptr(
        MqttConnectError(QStringLiteral("MQTT connection closed while connecting"), std::nullopt));
}

} // namespace

// The socket is closed first. A still-pending connectToBroker is then failed by moving _wait out,
// so it is settled only once.
MqttConnection::~MqttConnection() {
    _closeSocket();
    if (auto wait = std::move(_wait))
        wait->fail(closedWhileConnecting());
}

QCoro::Task<void> MqttConnection::connectToBroker(MqttConnectOptions options) {
    // The object is single use: any state other than idle, including closed after a failed
    // attempt, is refused.
    if (_state != State::idle)
        throw MqttConnectError(QStringLiteral("MQTT connection object already used"), std::nullopt);
    initLibrary();
    _state = State::connecting;
    // The coroutine holds its own reference to the one-shot, so it can still await it after the
    // destructor or disconnectFromBroker has reset _wait. self tells afterwards whether the object
    // outlived the wait.
    auto wait = std::make_shared<OneShot<void>>();
    _wait = wait;
    QPointer<MqttConnection> self(this);

    const QByteArray clientId = options.clientId.toUtf8();
    // An empty client id passes null, which lets libmosquitto choose one. `this` becomes the user
    // pointer that every callback receives.
    _mosq = mosquitto_new(clientId.isEmpty() ? nullptr : clientId.constData(), options.cleanSession, this);
    if (!_mosq) {
        _state = State::closed;
        throw MqttConnectError(QStringLiteral("MQTT client could not be created"), std::nullopt);
    }
    mosquitto_int_option(_mosq, MOSQ_OPT_PROTOCOL_VERSION,
                         options.protocol == MqttProtocolLevel::v31 ? MQTT_PROTOCOL_V31 : MQTT_PROTOCOL_V311);
    mosquitto_int_option(_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // Credentials are set only when there is a user name. A null password, as opposed to an empty
    // one, sends the user name without a password.
    if (!options.username.isEmpty()) {
        const QByteArray user = options.username.toUtf8();
        const QByteArray pass = options.password.toUtf8();
        mosquitto_username_pw_set(_mosq, user.constData(),
                                  options.password.isNull() ? nullptr : pass.constData());
    }
    // The context built here is handed to libmosquitto with libmosquitto's own defaults switched
    // off, so only the verification set up in makeSslContext applies.
    if (options.tls) {
        _sslCtx = makeSslContext(options);
        if (!_sslCtx) {
            _closeSocket();
            _state = State::closed;
            throw MqttConnectError(QStringLiteral("TLS context could not be created"), std::nullopt);
        }
        mosquitto_void_option(_mosq, MOSQ_OPT_SSL_CTX, _sslCtx);
        mosquitto_int_option(_mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    }
    mosquitto_connect_callback_set(_mosq, &Callbacks::onConnect);
    mosquitto_disconnect_callback_set(_mosq, &Callbacks::onDisconnect);
    mosquitto_message_callback_set(_mosq, &Callbacks::onMessage);
    mosquitto_subscribe_callback_set(_mosq, &Callbacks::onSubscribe);
    mosquitto_publish_callback_set(_mosq, &Callbacks::onPublish);

    const QByteArray host = options.host.toUtf8();
    // The asynchronous connect returns before TCP completes, but the socket already exists, and
    // the watch needs it.
    const int rc = mosquitto_connect_async(_mosq, host.constData(), options.port,
                                           static_cast<int>(options.keepAlive.count()));
    const int fd = _mosq ? mosquitto_socket(_mosq) : -1;
    if (rc != MOSQ_ERR_SUCCESS || fd < 0) {
        const QString reason = rc != MOSQ_ERR_SUCCESS ? mosquittoError(rc) : QStringLiteral("no socket");
        _closeSocket();
        _state = State::closed;
        // The one-shot is dropped unsettled, because the exception thrown below reports this
        // failure directly.
        _wait.reset();
        throw MqttConnectError(QStringLiteral("MQTT connect to %1:%2 failed: %3")
                                   .arg(options.host)
                                   .arg(options.port)
                                   .arg(reason),
                               std::nullopt);
    }

    // The callbacks capture a raw `this`; the watch is owned by this object and is reset in
    // _closeSocket.
    _watch = std::make_unique<SocketWatch>(
        fd, [this] { _onReadable(); }, [this] { _onWritable(); });
    // Keep-alive housekeeping: a quarter of the keep-alive is precise enough (the broker allows
    // one and a half), and with hundreds of connections fewer wake-ups matter.
    const Duration misc = std::clamp<Duration>(Duration(options.keepAlive) / 4, std::chrono::seconds(1),
                                               std::chrono::seconds(5));
    _miscTimer = appClock().periodic(misc, [this] { _onMisc(); });
    // Write interest is on from the start, because a pending TCP connect reports its completion as
    // writability.
    _rearmWrite();

    const QString timeoutText =
        QStringLiteral("MQTT connect to %1:%2 timed out").arg(options.host).arg(options.port);
    try {
        // Resumes after complete on CONNACK, or rethrows the MqttConnectError passed to fail, or
        // throws TimeoutError at the deadline.
        co_await wait->wait(options.connectTimeout, timeoutText);
    } catch (const TimeoutError&) {
        // The attempt is over for the caller: close whatever of it is left.
        if (self && _state != State::closed)
            _failConnect(timeoutText, std::nullopt);
        throw MqttConnectError(timeoutText, std::nullopt);
    }
}

// Only a connected session queues a SUBSCRIBE. The library-assigned message id returned here is
// the one `subscribed` carries later.
int MqttConnection::subscribe(const QString& topic, int qos) {
    if (_state != State::connected)
        return -1;
    int mid = -1;
    const QByteArray t = topic.toUtf8();
    const int rc = mosquitto_subscribe(_mosq, &mid, t.constData(), qos);
    // mosquitto_subscribe only queues the packet; re-enabling write interest lets the watch flush
    // it.
    _rearmWrite();
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

int MqttConnection::publish(const QString& topic, const QByteArray& payload, int qos, bool retain) {
    if (_state != State::connected)
        return -1;
    int mid = -1;
    const QByteArray t = topic.toUtf8();
    const int rc = mosquitto_publish(_mosq, &mid, t.constData(), static_cast<int>(payload.size()),
                                     payload.constData(), qos, retain);
    _rearmWrite();
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

// wasConnecting is read before _closeSocket and the state change, which would otherwise hide it.
// Unlike _endSession, this path never emits connectionLost.
void MqttConnection::disconnectFromBroker() {
    const bool wasConnecting = _state == State::connecting;
    if (_state == State::connected && _mosq) {
        // Queues and (not being inside a callback) writes DISCONNECT at once.
        mosquitto_disconnect(_mosq);
    }
    _closeSocket();
    // An idle object stays idle, so an object that never connected can still call connectToBroker.
    if (_state != State::idle)
        _state = State::closed;
    if (wasConnecting && _wait) {
        auto wait = std::move(_wait);
        wait->fail(closedWhileConnecting());
    }
}

// While the TCP connect is pending, libmosquitto neither notices a refused connect nor starts the
// TLS handshake by itself: watch the socket until it is connected, fail on its error.
bool MqttConnection::_tcpReady() {
    // Once TCP is up this is a no-op; it only matters while the connect is in progress.
    if (_tcpConnected || !_mosq)
        return true;
    const int fd = mosquitto_socket(_mosq);
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds a connect failure such as ECONNREFUSED. When the query itself fails, its
    // errno is used instead.
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = fd < 0 ? ENOTCONN : errno;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    // getpeername succeeds only once the connection is established, which tells "connected" from
    // "still in progress" when SO_ERROR is 0.
    const bool connected =
        error == 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
    if (!connected) {
        pollfd p{fd, POLLOUT, 0};
        // A zero-timeout poll for POLLERR or POLLHUP catches a failed connect whose SO_ERROR still
        // reads 0; ECONNREFUSED's text is then reported.
        const bool hungUp = poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
        if (error == 0 && !hungUp)
            return false; // still connecting
        _failConnect(QStringLiteral("MQTT connect failed: %1")
                         .arg(QString::fromLocal8Bit(strerror(error != 0 ? error : ECONNREFUSED))),
                     std::nullopt);
        // Also false after a failure, so the caller skips the loop call; _failConnect has set
        // _mosq to null by then.
        return false;
    }
    _tcpConnected = true;
    return true;
}

void MqttConnection::_onReadable() {
    if (!_mosq || !_tcpReady())
        return;
    int rc = mosquitto_loop_read(_mosq, 1);
    // TLS may hold whole records already taken from the socket: the notifier would not fire
    // for them, so drain them now.
    while (rc == MOSQ_ERR_SUCCESS && _mosq && mosquitto_socket(_mosq) >= 0) {
        SSL* ssl = static_cast<SSL*>(mosquitto_ssl_get(_mosq));
        if (!ssl || SSL_pending(ssl) <= 0)
            break;
        rc = mosquitto_loop_read(_mosq, 1);
    }
    _afterLoop(rc);
}

void MqttConnection::_onWritable() {
    if (!_mosq)
        return;
    // Read before _tcpReady sets _tcpConnected, so the first writable event after the connect
    // completes is recognised.
    const bool wasPending = !_tcpConnected;
    if (!_tcpReady())
        return;
    if (wasPending && _sslCtx) {
        // Connected now: drive the TLS handshake (libmosquitto does that from loop_read).
        _onReadable();
        return;
    }
    // Each later writable event flushes the packets libmosquitto has queued.
    _afterLoop(mosquitto_loop_write(_mosq, 1));
}

void MqttConnection::_onMisc() {
    if (!_mosq || !_tcpReady())
        return;
    // Skipped while TCP is still connecting, so keep-alive handling never acts on an unconnected
    // socket.
    _afterLoop(mosquitto_loop_misc(_mosq));
}

// Handles, in order, what the callbacks recorded during the last loop step: CONNACK, messages,
// SUBACKs, publish completions, then the end of the session. Any emit may run slots that
// disconnect or delete this object, so stillHere is checked before every signal; comparing _mosq
// with the client captured at entry also catches a disconnect that cleared it.
void MqttConnection::_afterLoop(int rc) {
    QPointer<MqttConnection> self(this);
    mosquitto* const session = _mosq;
    auto stillHere = [&] { return self && _mosq == session && _mosq; };

    if (_pendingConnack) {
        const int code = *_pendingConnack;
        _pendingConnack.reset();
        _connackCode = code;
        if (_state == State::connecting) {
            // A non-zero code, for example 5 (not authorised), fails the wait with that code and
            // closes the connection; the queues below are already cleared by _closeSocket.
            if (code != 0) {
                _failConnect(QStringLiteral("MQTT connection refused: %1 (code %2)")
                                 .arg(QString::fromUtf8(mosquitto_connack_string(code)))
                                 .arg(code),
                             code);
                return;
            }
            _state = State::connected;
            if (auto wait = std::move(_wait))
                wait->complete();
        }
    }

    // The queue is moved into a local first, so slots run by the signals below cannot invalidate
    // the vector being iterated.
    auto inbox = std::move(_inbox);
    _inbox.clear();
    for (auto& message : inbox) {
        // Messages stop being delivered once a slot has disconnected, even when the object itself
        // survives.
        if (!stillHere() || _state != State::connected)
            return;
        emit messageReceived(message.topic, message.payload);
    }
    auto subAcks = std::move(_subAcks);
    _subAcks.clear();
    for (int mid : subAcks) {
        if (!stillHere())
            return;
        emit subscribed(mid);
    }
    auto pubAcks = std::move(_pubAcks);
    _pubAcks.clear();
    for (int mid : pubAcks) {
        if (!stillHere())
            return;
        emit published(mid);
    }
    if (!stillHere())
        return;

    // The session is over when the loop step failed, a disconnect was reported, or libmosquitto
    // has closed the socket.
    const bool ended =
        rc != MOSQ_ERR_SUCCESS || _pendingDisconnect.has_value() || mosquitto_socket(_mosq) < 0;
    if (ended) {
        // A recorded disconnect code takes precedence over the loop result; a code of 0 from
        // either means an orderly close.
        const int code = _pendingDisconnect.value_or(rc);
        _pendingDisconnect.reset();
        _endSession(code == MOSQ_ERR_SUCCESS ? QStringLiteral("connection closed") : mosquittoError(code));
        return;
    }
    // Write interest follows libmosquitto's outgoing queue, so an idle connection is not woken by
    // constant writability.
    _rearmWrite();
}

void MqttConnection::_rearmWrite() {
    if (_mosq && _watch)
        _watch->setWriteEnabled(!_tcpConnected || mosquitto_want_write(_mosq));
}

// Moving _wait out settles the connect only once; later failures find it empty.
void MqttConnection::_failConnect(const QString& message, std::optional<int> code) {
    _closeSocket();
    _state = State::closed;
    if (auto wait = std::move(_wait))
        wait->fail(std::make_exception_ptr(MqttConnectError(message, code)));
}

void MqttConnection::_endSession(const QString& reason) {
    const State was = _state;
    // During the connect, the ending fails the wait instead of emitting connectionLost.
    // _connackCode is passed along so that a refusal code received earlier stays visible.
    if (was == State::connecting) {
        _failConnect(QStringLiteral("MQTT connect failed: %1").arg(reason), _connackCode);
        return;
    }
    _closeSocket();
    _state = State::closed;
    if (was == State::connected)
        emit connectionLost(reason);
}

// Can be called repeatedly, and the order matters. The timer goes first, so _onMisc cannot run on
// a destroyed client; then the watch, then the client, then the TLS context the client used.
void MqttConnection::_closeSocket() {
    _miscTimer.reset();
    // Before the socket closes (safe inside the watch's own handler); libmosquitto may have
    // closed it already after an error.
    if (_watch && (!_mosq || mosquitto_socket(_mosq) < 0))
        _watch->socketClosed();
    _watch.reset();
    if (_mosq) {
        mosquitto_destroy(_mosq);
        _mosq = nullptr;
    }
    if (_sslCtx) {
        SSL_CTX_free(_sslCtx);
        _sslCtx = nullptr;
    }
    // Results a callback stored but _afterLoop never handled are discarded, so nothing from this
    // session is reported later.
    _pendingConnack.reset();
    _pendingDisconnect.reset();
    _inbox.clear();
    _subAcks.clear();
    _pubAcks.clear();
}
