/*
 * Talks to the printer over MQTT on the LAN. It logs in as "elegoo" with the access code,
 * registers a client id, then sends JSON requests and keeps a refreshed view of the printer.
 * _openSession runs the login, the topic subscriptions and the registration wait. On success it
 * sends the first requests and starts the ping and refresh timers. _teardownClient ends a session
 * and fails every waiter; a lost connection tears down and schedules _reconnect with a doubling
 * backoff. A session lifetime guard and a session number let coroutines and handlers from an older
 * session see that they are stale.
 */
#include "printers/elegoo/elegoo_cc2_client.h"

#include <QRandomGenerator>

#include <algorithm>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "net/mqtt_connection.h"
#include "printers/elegoo/elegoo_cc2_access_code_rejected.h"
#include "printers/elegoo/elegoo_cc2_error.h"
#include "printers/elegoo/elegoo_cc2_registration_error.h"
#include "printers/elegoo/elegoo_lenient.h"

// The backoff starts at the first delay and is doubled by each failed reconnect.
ElegooCc2Client::ElegooCc2Client(QString host, QString serial, QString accessCode, Callbacks callbacks,
                                 Timing timing, quint16 port)
    : _host(std::move(host)), _port(port), _serial(std::move(serial)), _accessCode(std::move(accessCode)),
      _callbacks(std::move(callbacks)), _timing(timing), _backoff(timing.firstBackoff) {}

// _disposed is set first, so a reconnect already running stops after its await.
ElegooCc2Client::~ElegooCc2Client() {
    _disposed = true;
    _reconnectTimer.reset();
    _teardownClient();
}

QString ElegooCc2Client::_label() const {
    return _callbacks.logLabel ? _callbacks.logLabel() : _serial;
}

// Builds the id from two parts with no padding. The first is the hex of the epoch milliseconds
// times 1000 plus a random 0…999; at epochMs 1 it is one of "3e8"…"7cf". The second is the hex of
// a random number below 16777215.
QString ElegooCc2Client::_genId(const QString& prefix) {
    const qint64 micros = appClock().epochMs() * 1000 + QRandomGenerator::global()->bounded(1000);
    return prefix + QString::number(micros, 16) +
           QString::number(QRandomGenerator::global()->bounded(16777215), 16);
}

QByteArray ElegooCc2Client::encodeText(const QString& text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u > 255)
            bytes.append(static_cast<char>(u >> 8));
        bytes.append(static_cast<char>(u & 0xFF));
    }
    return bytes;
}

QString ElegooCc2Client::decodeBytes(const QByteArray& bytes) {
    // One character per byte.
    return QString::fromLatin1(bytes);
}

// --- connection -------------------------------------------------------------------------------

QCoro::Task<void> ElegooCc2Client::connect() {
    // Clears an earlier disconnect and restarts the backoff. A failure here is thrown to the
    // caller and not retried.
    _disposed = false;
    _reconnectTimer.reset();
    _backoff = _timing.firstBackoff;
    co_await _openSession();
}

void ElegooCc2Client::disconnect() {
    // Marking the client disposed stops the reconnect loop and makes late lost-connection calls
    // return.
    _disposed = true;
    _reconnectTimer.reset();
    _teardownClient();
}

bool ElegooCc2Client::isConnected() const {
    // Needs both a live MQTT link and a finished registration.
    return _connection && _connection->isConnected() && _registered;
}

bool ElegooCc2Client::isLanConnected() const {
    // Also true while the last message is less than _timing.lanWindow old, even with the link
    // down.
    return isConnected() || (_lastMessageAt && appClock().monotonic() - *_lastMessageAt < _timing.lanWindow);
}

QCoro::Task<void> ElegooCc2Client::_openSession() {
    // Any previous session is ended first. That renews _sessionLifetime, so the guard taken next
    // belongs to this session only.
    _teardownClient();
    // Turns false if anything tears the session down during an await below (disconnect,
    // destruction or a newer session). It is checked after each await.
    auto current = _sessionLifetime.guard();
    _clientId = _genId(QStringLiteral("ostrel"));
    _requestId = _genId(QStringLiteral("req"));

    MqttConnectOptions options;
    options.host = _host;
    options.port = _port;
    options.clientId = _clientId;
    options.username = QStringLiteral("elegoo");
    options.password = _accessCode;
    options.cleanSession = true;
    options.keepAlive = std::chrono::seconds(30);
    options.protocol = MqttProtocolLevel::v311;
    options.connectTimeout = _timing.connect;

    auto* connection = new MqttConnection();
    _connection = connection;
    // Numbers this session for the connectionLost handler, so a loss reported by an older
    // connection is ignored.
    const quint64 session = ++_sessionCounter;
    _session = session;
    std::exception_ptr failure;
    try {
        // The failure is caught and kept so the staleness check runs before anything inspects it.
        co_await connection->connectToBroker(options);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!current)
        throw RorediError(QStringLiteral("connection closed"));
    // The CONNACK code comes from a thrown MqttConnectError or, when the connect returned without
    // connecting, from the connection itself.
    std::optional<int> code;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const MqttConnectError& e) {
            code = e.connackCode();
        } catch (...) {
        }
    } else if (!connection->isConnected()) {
        code = connection->connackCode();
    }
    if (failure || !connection->isConnected()) {
        _teardownClient();
        // Codes 4 and 5 mark the access code as wrong. Other failures are rethrown as they came,
        // or the code is named: 3 gives "MQTT not connected (server unavailable)", and no code
        // gives "return code -1".
        if (code && ElegooCc2AccessCodeRejected::isRefusal(*code)) {
            _setAccessCodeRejected(true);
            throw ElegooCc2AccessCodeRejected(*code);
        }
        if (failure)
            std::rethrow_exception(failure);
        throw RorediError(QStringLiteral("MQTT not connected (%1)")
                              .arg(ElegooCc2AccessCodeRejected::returnCodeName(code.value_or(-1))));
    }
    // A successful login clears the rejected state.
    _setAccessCodeRejected(false);
    QObject::connect(
        connection, &MqttConnection::messageReceived, connection,
        [this](const QString& topic, const QByteArray& payload) { handleMessage(topic, payload); });
    // The captured session number makes this handler act only while this session is current.
    QObject::connect(connection, &MqttConnection::connectionLost, connection,
                     [this, session](const QString&) { _onConnectionLost(session); });

    // Subscribes to the registration reply for this request id, the status topic and this client's
    // own response topic.
    const QString base = QStringLiteral("elegoo/") + _serial + QLatin1Char('/');
    connection->subscribe(base + _requestId + QStringLiteral("/register_response"), 0);
    connection->subscribe(base + QStringLiteral("api_status"), 0);
    connection->subscribe(base + _clientId + QStringLiteral("/api_response"), 0);
    // Kept in _registration so a teardown can fail it, which wakes the wait below with "connection
    // closed".
    auto registration = std::make_shared<OneShot<void>>();
    _registration = registration;
    Json hello = Json::object();
    hello["client_id"] = toStd(_clientId);
    hello["request_id"] = toStd(_requestId);
    // Registration goes to api_register. Later requests use the default per-client api_request
    // topic.
    _publish(hello, base + QStringLiteral("api_register"));
    std::exception_ptr refused;
    try {
        co_await registration->wait(
            _timing.registration,
            QStringLiteral("Printer accepted the login but never answered registration"));
    } catch (...) {
        refused = std::current_exception();
    }
    // A teardown during the wait also ends here, before the dropped connection is touched.
    if (!current)
        throw RorediError(QStringLiteral("connection closed"));
    _registration.reset();
    // A timeout or failure tears the session down. It is rethrown as a registration error that
    // carries the original message.
    if (refused) {
        _teardownClient();
        QString why;
        try {
            std::rethrow_exception(refused);
        } catch (const std::exception& e) {
            why = errorText(e);
        }
        throw ElegooCc2RegistrationError(why);
    }
    _registered = true;
    appLog().info(QStringLiteral("Elegoo CC2 connected %1 (%2:%3)").arg(_label(), _host).arg(_port));
    _merged = Json::object();
    request(1001);
    request(1002);
    request(2005);
    enableCamera();
    // Both timers are reset by _teardownClient, which stops them together with the session.
    _pingTimer = appClock().periodic(_timing.ping, [this] { _publish(Json{{"type", "PING"}}); });
    _refreshTimer = appClock().periodic(_timing.refresh, [this] {
        request(1002);
        request(2005);
    });
}

void ElegooCc2Client::_teardownClient() {
    // The lifetime is renewed first, so every awaiting coroutine of this session sees its guard
    // dead before the waiters below wake it.
    _sessionLifetime.renew();
    _pingTimer.reset();
    _refreshTimer.reset();
    _registered = false;
    _session = 0;
    const auto closed = [] {
        return std::make_exception_ptr(RorediError(QStringLiteral("connection closed")));
    };
    // The fields are emptied before the waiters are failed, so anything their wake-up starts sees
    // no registration and no pending requests.
    if (auto registration = std::exchange(_registration, nullptr))
        registration->fail(closed());
    const auto pending = std::exchange(_pending, {});
    for (const auto& waiter : pending)
        waiter->fail(closed());
    if (MqttConnection* connection = std::exchange(_connection, nullptr)) {
        // Signals are cut before disconnecting so the broker close cannot reach _onConnectionLost.
        // Deletion is deferred because teardown can run inside the connection's own handlers.
        QObject::disconnect(connection, nullptr, nullptr, nullptr);
        connection->disconnectFromBroker();
        connection->deleteLater();
    }
}

void ElegooCc2Client::_onConnectionLost(quint64 session) {
    // Ignored after disconnect or destruction and for any session but the current one. _session is
    // 0 once torn down, so a second loss report for the same session does nothing.
    if (_disposed || session != _session)
        return;
    appLog().warn(QStringLiteral("Elegoo CC2 connection to %1 lost — reconnecting").arg(_host));
    _teardownClient();
    _scheduleReconnect();
}

void ElegooCc2Client::_scheduleReconnect() {
    // At most one reconnect is pending at a time.
    if (_disposed || _reconnectTimer)
        return;
    _reconnectTimer = appClock().singleShot(_backoff, [this] {
        // The handle goes first: a failure schedules the next attempt.
        auto self = std::move(_reconnectTimer);
        spawn(_reconnect(), QStringLiteral("Elegoo CC2 reconnect"));
    });
}

QCoro::Task<void> ElegooCc2Client::_reconnect() {
    // The guard notices if the client is destroyed during the await.
    auto alive = _lifetime.guard();
    if (_disposed)
        co_return;
    // Read before the await because connect() may reset _backoff meanwhile. The next delay doubles
    // this value up to maxBackoff: 5000 becomes 10000, and with a 60000 cap, 40000 becomes 60000.
    const Duration used = _backoff;
    QString error;
    try {
        co_await _openSession();
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    // Nothing more is done if the client was destroyed or disconnected during the attempt.
    if (!alive || _disposed)
        co_return;
    if (error.isEmpty()) {
        _backoff = _timing.firstBackoff;
        co_return;
    }
    _backoff = std::min(used * 2, _timing.maxBackoff);
    appLog().warn(QStringLiteral("Elegoo CC2 reconnect to %1 failed (%2) — retrying in %3s")
                      .arg(_host, error)
                      .arg(_backoff.count() / 1000));
    // The timer callback already moved its handle out of _reconnectTimer, so that handle does not
    // block this call.
    _scheduleReconnect();
}

void ElegooCc2Client::_setAccessCodeRejected(bool rejected) {
    // Logs only on the change to rejected, so repeated refusals across retries log one error.
    if (rejected && !_accessCodeRejected)
        appLog().error(
            QStringLiteral("Elegoo CC2 %1 rejected the access code at %2. Read the current code on the "
                           "printer (Settings → LAN Only Mode).")
                .arg(_label(), _host));
    _accessCodeRejected = rejected;
}

// --- requests ---------------------------------------------------------------------------------

void ElegooCc2Client::_publish(const Json& message, const QString& topic) {
    // Only the MQTT link is checked, not registration, so the registration message itself can go
    // out. Unsent messages are dropped with a warning that names their method, their type or "?".
    if (!_connection || !_connection->isConnected()) {
        const QString what =
            ElegooLenient::textAt(message, "method")
                .value_or(ElegooLenient::textAt(message, "type").value_or(QStringLiteral("?")));
        appLog().warn(QStringLiteral("Elegoo CC2 %1 %2 dropped — not connected").arg(_label(), what));
        return;
    }
    const QString target =
        topic.isEmpty() ? QStringLiteral("elegoo/%1/%2/api_request").arg(_serial, _clientId) : topic;
    // A negative result from publish is handled like a lost connection: the session is torn down
    // and a reconnect is scheduled.
    if (_connection->publish(target, encodeText(dumpJsonText(message)), 0) < 0) {
        appLog().warn(
            QStringLiteral("Elegoo CC2 %1 publish failed: %2").arg(_label(), QStringLiteral("not sent")));
        _onConnectionLost(_session);
    }
}

void ElegooCc2Client::request(int method, const Json& params) {
    // Fire-and-forget; it shares one increasing id counter with requestAndWait. Params that are
    // not an object become {}.
    Json message = Json::object();
    message["id"] = _nextRequestId++;
    message["method"] = method;
    message["params"] = params.is_object() ? params : Json::object();
    _publish(message);
}

void ElegooCc2Client::enableCamera() {
    request(1042, Json{{"enable", true}});
}

// The waiter is registered under its id before publishing. If the publish fails, the teardown
// fails the waiter with "connection closed" instead of leaving it to time out.
QCoro::Task<Json> ElegooCc2Client::requestAndWait(int method, Json params, Duration timeout) {
    if (!isConnected())
        throw RorediError(QStringLiteral("The printer is not connected"));
    auto alive = _lifetime.guard();
    const qint64 id = _nextRequestId++;
    auto waiter = std::make_shared<OneShot<Json>>();
    _pending.insert(id, waiter);
    Json message = Json::object();
    message["id"] = id;
    message["method"] = method;
    message["params"] = params.is_object() ? params : Json::object();
    _publish(message);
    std::exception_ptr failure;
    Json result;
    try {
        result = co_await waiter->wait(timeout,
                                       QStringLiteral("The printer did not answer method %1").arg(method));
    } catch (...) {
        failure = std::current_exception();
    }
    // Removes only its own entry, and only if the client still exists; a teardown may already have
    // emptied _pending.
    if (alive && _pending.value(id) == waiter)
        _pending.remove(id);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// One slot_map entry per tool, always on canvas 0: {0: 2} gives
// [{"t":0,"canvas_id":0,"tray_id":2}]. The file is taken from local storage.
Json ElegooCc2Client::startPrintParams(const QString& fileName, const SlotMap& slotMap) {
    Json slotList = Json::array();
    for (const auto& [tool, tray] : slotMap) {
        Json entry = Json::object();
        entry["t"] = tool;
        entry["canvas_id"] = 0;
        entry["tray_id"] = tray;
        slotList.push_back(std::move(entry));
    }
    Json config = Json::object();
    config["delay_video"] = false;
    config["printer_check"] = true;
    config["print_layout"] = "A";
    config["bedlevel_force"] = false;
    config["slot_map"] = std::move(slotList);
    Json params = Json::object();
    params["storage_media"] = "local";
    params["filename"] = toStd(fileName);
    params["config"] = std::move(config);
    return params;
}

QCoro::Task<void> ElegooCc2Client::startPrint(QString fileName, SlotMap slotMap) {
    Json params = startPrintParams(fileName, slotMap);
    const Json result = co_await requestAndWait(1020, std::move(params), Duration(10000));
    const auto code = ElegooLenient::integerAt(result, "error_code");
    // A missing error_code counts as a failure, since -1 is not 0. Any nonzero code is described
    // in the message.
    if (code.value_or(-1) != 0)
        throw RorediError(
            QStringLiteral("The Centauri Carbon 2 did not start the print: ") +
            (code ? ElegooCc2Error::describe(*code) : QStringLiteral("no error_code in the answer")));
}

QCoro::Task<std::optional<ElegooCanvas>> ElegooCc2Client::readCanvas() {
    auto alive = _lifetime.guard();
    const Json result = co_await requestAndWait(2005, Json::object(), Duration(5000));
    std::optional<ElegooCanvas> canvas = ElegooCanvas::fromResult(result);
    // Stored only if parsing gave a canvas and the client still exists. An answer without
    // canvas_info keeps the previous _canvas.
    if (alive && canvas)
        _canvas = canvas;
    co_return canvas;
}

// Acknowledging makes effectiveSnapshot stop showing the finished job and stop substituting
// subStatus 2077.
void ElegooCc2Client::markCompletionAcknowledged() {
    _completionAcknowledged = true;
    _completionPending = false;
}

// g++ 12 at -O2 takes the emptied optional<QString> below for uninitialised memory when the
// snapshot is moved into the result (a known false positive of -Wmaybe-uninitialized).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Adjusts the latest snapshot for completion. A completed job is shown as it is only while
// printing was witnessed and the completion is not yet acknowledged; otherwise its state is
// cleared and it reads machineStatus 1, subStatus 0. A pending completion on a snapshot that is
// neither complete nor printing reads subStatus 2077.
std::optional<ElegooCc2Snapshot> ElegooCc2Client::effectiveSnapshot() const {
    if (!_latest)
        return std::nullopt;
    ElegooCc2Snapshot s = *_latest;
    if (s.isComplete()) {
        if (_witnessedPrinting && !_completionAcknowledged)
            return s;
        s.state.reset();
        s.machineStatus = 1;
        s.subStatus = 0;
        return s;
    }
    if (_completionPending && !s.isPrinting())
        s.subStatus = 2077;
    return s;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
