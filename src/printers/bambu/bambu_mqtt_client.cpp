/*
 * Keeps one MQTT session to a printer alive, folds its report messages into a merged snapshot and
 * publishes commands to the request topic. Every session gets a number, and callbacks or timers
 * that carry an older number do nothing. Guards from _sessionLifetime and _lifetime end steps
 * still in flight once teardown or disconnect() renews them. A lost connection, or silence longer
 * than reportTimeout, schedules _reconnect(), whose delay doubles from 2 s up to 60 s after each
 * failure. Reports also drive firmware and model detection, Developer Mode tracking and probing,
 * and repeated push-all requests while a print sits in FINISH or FAILED.
 */
#include "printers/bambu/bambu_mqtt_client.h"

#include <QStringDecoder>

#include "core/app_logger.h"
#include "core/task_runner.h"
#include "net/mqtt_connection.h"
#include "printers/bambu/bambu_access_code_rejected.h"
#include "printers/bambu/bambu_mqtt_log.h"
#include "printers/bambu/bambu_status_mapper.h"

namespace {

// kPushAllInterval and kTerminalRefreshInterval pace the push-all timers, and kSubscribeSettle is
// the pause between subscribing and the first push-all. Reconnects start at kFirstReconnectDelay
// and are capped at kMaxReconnectDelay. kProbeAfterConnect is the earliest moment after connect
// for a Developer Mode probe.
constexpr Duration kPushAllInterval(30000);
constexpr Duration kTerminalRefreshInterval(15000);
constexpr Duration kSubscribeSettle(150);
constexpr Duration kMaxReconnectDelay(60000);
constexpr Duration kFirstReconnectDelay(2000);
constexpr Duration kProbeAfterConnect(5000);
constexpr Duration kConnectTimeout(15000);

// The connection attempt lost its place to a newer one (connect, disconnect or reconnect).
class SessionSuperseded : public RorediError {
public:
    SessionSuperseded() : RorediError(QStringLiteral("MQTT connection attempt superseded")) {}
};

// Reports are JSON in UTF-8; a payload that is not valid UTF-8 is read one byte per character.
Json parseReport(const QByteArray& payload) {
    // The fallback re-encodes each byte as a Latin-1 character, so invalid UTF-8 still parses. A
    // lone 0xE9 byte, for example, becomes "é". A payload that fails both attempts comes back
    // discarded.
    Json report = parseJsonOrDiscarded(payload);
    if (report.is_discarded())
        report = parseJsonOrDiscarded(QString::fromLatin1(payload).toUtf8());
    return report;
}

QString oneDecimal(const std::optional<double>& v) {
    return v ? QString::number(*v, 'f', 1) : QStringLiteral("?");
}

} // namespace

BambuMqttClient::BambuMqttClient(QString host, QString serial, QString accessCode,
                                 std::optional<QString> model, std::function<QString()> logLabel,
                                 Callbacks callbacks)
    : _host(std::move(host)), _serial(std::move(serial)), _accessCode(std::move(accessCode)),
      _model(std::move(model)), _logLabel(std::move(logLabel)), _callbacks(std::move(callbacks)),
      _lastMessageAt(appClock().monotonic()) {}

// _disposed is set first, so _onConnectionLost and _scheduleReconnect ignore anything the closing
// connection triggers.
BambuMqttClient::~BambuMqttClient() {
    _disposed = true;
    _reconnectTimer.reset();
    _terminalRefreshTimer.reset();
    _teardownClient();
}

// Falls back to the serial when no label callback is set or the callback returns an empty string.
QString BambuMqttClient::label() const {
    if (_logLabel) {
        const QString l = _logLabel();
        if (!l.isEmpty())
            return l;
    }
    return _serial;
}

QString BambuMqttClient::_requestTopic() const {
    return QStringLiteral("device/%1/request").arg(_serial);
}

// Post-increment gives each command its own id; requestPushAll alone uses three.
QString BambuMqttClient::nextSequenceId() {
    return QString::number(_nextSequence++);
}

bool BambuMqttClient::isConnected() const {
    return _connection && _connection->isConnected();
}

// --- connection -------------------------------------------------------------------------------

QCoro::Task<void> BambuMqttClient::connect() {
    // A fresh connect cancels any pending reconnect and resets the backoff to 2 s. Passing false
    // makes _openSession reset Developer Mode detection instead of rechecking it.
    _disposed = false;
    _reconnectTimer.reset();
    _reconnectDelay = kFirstReconnectDelay;
    co_await _openSession(false);
}

QCoro::Task<void> BambuMqttClient::disconnect() {
    _disposed = true;
    _lifetime.renew(); // a reconnect in flight ends at its next co_await
    _reconnectTimer.reset();
    _terminalRefreshTimer.reset();
    _teardownClient();
    co_return;
}

QCoro::Task<void> BambuMqttClient::_openSession(bool reconnect) {
    // Teardown renews _sessionLifetime, which ends the guards of every earlier session. The guard
    // is taken afterwards, so only a later renewal can end this one.
    _teardownClient();
    // Ends with this session: a newer session, a disconnect or the client's end.
    auto current = _sessionLifetime.guard();

    MqttConnectOptions options;
    options.host = _host;
    options.port = port;
    // The serial plus the current wall-clock milliseconds gives attempts made at different moments
    // different client ids.
    options.clientId = QStringLiteral("brevant_%1_%2").arg(_serial).arg(appClock().now().toMSecsSinceEpoch());
    options.username = QStringLiteral("bblp");
    options.password = _accessCode;
    options.cleanSession = true;
    options.keepAlive = std::chrono::seconds(30);
    // Printers accept both; 3.1.1 is the level their firmware and every current client speak.
    options.protocol = MqttProtocolLevel::v311;
    options.connectTimeout = kConnectTimeout;
    configureBambuTls(options);

    auto* connection = new MqttConnection();
    _connection = connection;
    // Handlers and timers capture this number. _teardownClient sets _session to 0, so nothing
    // captured earlier matches again.
    const quint64 session = ++_sessionCounter;
    _session = session;
    _messagesSinceConnect = 0;
    _probeTimer.reset();
    if (reconnect)
        _devMode.recheck();
    else
        _devMode.reset();
    _connectStartedAt = appClock().monotonic();

    // The error is held so that the superseded check comes first. If a newer session took over
    // during the await, that session owns _connection, and tearing it down here would close the
    // wrong connection.
    std::exception_ptr failure;
    try {
        co_await connection->connectToBroker(options);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!current)
        throw SessionSuperseded();
    if (failure) {
        // Only a CONNACK code that counts as a refusal sets the rejected flag and throws
        // BambuAccessCodeRejected; every other failure is rethrown unchanged.
        std::optional<int> code;
        try {
            std::rethrow_exception(failure);
        } catch (const MqttConnectError& e) {
            code = e.connackCode();
        } catch (...) {
        }
        _teardownClient();
        if (code && BambuAccessCodeRejected::isRefusal(*code)) {
            _setAccessCodeRejected(true);
            throw BambuAccessCodeRejected(*code);
        }
        std::rethrow_exception(failure);
    }
    // A connect that returns without an error but is already closed still fails, after teardown.
    if (!connection->isConnected()) {
        _teardownClient();
        throw RorediError(QStringLiteral("MQTT not connected: connection closed"));
    }
    // The flag callback may run code that disconnects or starts a newer session, so the guard is
    // checked again before callbacks are wired.
    _setAccessCodeRejected(false);
    if (!current)
        throw SessionSuperseded();

    wireBambuMqttCallbacks(
        connection, connection,
        [this, session](const QByteArray& payload) { _handleMessage(session, payload); },
        [this, session] { _onConnectionLost(session); });
    co_await _setupSession();
    if (!current)
        throw SessionSuperseded();
    // Timers start only after setup succeeds. Staleness is checked at a third of reportTimeout, so
    // a silence is noticed at most a third of that late.
    _pushAllTimer = appClock().periodic(kPushAllInterval, [this] { requestPushAll(); });
    _lastMessageAt = appClock().monotonic();
    _stalenessTimer = appClock().periodic(reportTimeout / 3, [this, session] { _checkStaleness(session); });
}

// The first push-all is sent 150 ms after the subscribe. Nothing is sent if the session was not
// connected or ended during the pause.
QCoro::Task<void> BambuMqttClient::_setupSession() {
    auto current = _sessionLifetime.guard();
    if (!isConnected())
        co_return;
    _connection->subscribe(QStringLiteral("device/%1/report").arg(_serial), 0);
    co_await appClock().sleep(kSubscribeSettle);
    if (!current)
        co_return;
    requestPushAll();
}

void BambuMqttClient::_teardownClient() {
    _sessionLifetime.renew();
    _pushAllTimer.reset();
    _stalenessTimer.reset();
    _probeTimer.reset();
    _session = 0;
    // The member is cleared first, so isConnected() is false immediately. deleteLater() defers
    // destruction until control returns to the event loop.
    if (MqttConnection* connection = std::exchange(_connection, nullptr)) {
        // Signals first, so that closing is never taken for a lost connection.
        connection->disconnect();
        connection->disconnectFromBroker();
        connection->deleteLater();
    }
}

void BambuMqttClient::_onConnectionLost(quint64 session) {
    // A lost event from an old session, or one arriving after dispose, is ignored.
    if (_disposed || session != _session)
        return;
    appLog().warn(QStringLiteral("%1 MQTT connection to %2 lost — reconnecting").arg(label(), _host));
    _scheduleReconnect();
}

void BambuMqttClient::_checkStaleness(quint64 session) {
    // The check stays quiet until at least one report has arrived in this session. After that,
    // silence is measured from the latest message.
    if (_disposed || session != _session || !_connection || _messagesSinceConnect == 0)
        return;
    const Duration silence = appClock().monotonic() - _lastMessageAt;
    if (silence < reportTimeout)
        return;
    appLog().warn(QStringLiteral("%1 MQTT connected but no report from %2 for %3s — forcing reconnect")
                      .arg(label(), _host)
                      .arg(std::chrono::duration_cast<std::chrono::seconds>(silence).count()));
    _teardownClient();
    _scheduleReconnect();
}

void BambuMqttClient::_scheduleReconnect() {
    // Only one reconnect can be pending at a time. The delay is captured when scheduling, so the
    // backoff doubles from the value that was actually used.
    if (_disposed || (_reconnectTimer && _reconnectTimer->isActive()))
        return;
    const Duration delay = _reconnectDelay;
    _reconnectTimer = appClock().singleShot(
        delay, [this, delay] { spawn(_reconnect(delay), QStringLiteral("Bambu MQTT reconnect")); });
}

// A SessionSuperseded exception means a newer session already exists, so the method returns
// without touching the backoff or scheduling again.
QCoro::Task<void> BambuMqttClient::_reconnect(Duration delayUsed) {
    auto alive = _lifetime.guard(); // ends with the client or its disconnect()
    if (_disposed)
        co_return;
    _reconnectTimer.reset();
    QString error;
    try {
        co_await _openSession(true);
    } catch (const SessionSuperseded&) {
        co_return;
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    if (!alive)
        co_return;
    // A null error means the session opened, and the backoff returns to 2 s.
    if (error.isNull()) {
        _reconnectDelay = kFirstReconnectDelay;
        appLog().info(QStringLiteral("%1 MQTT reconnected to %2").arg(label(), _host));
        co_return;
    }
    // Doubling capped at 60 s gives the sequence 2, 4, 8, 16, 32, 60, 60 s across repeated
    // failures.
    _reconnectDelay = std::min(delayUsed * 2, kMaxReconnectDelay);
    appLog().warn(QStringLiteral("%1 MQTT reconnect to %2 failed (%3) — retrying in %4s")
                      .arg(label(), _host, error)
                      .arg(_reconnectDelay.count() / 1000));
    _scheduleReconnect();
}

void BambuMqttClient::_setAccessCodeRejected(bool value) {
    // Only changes are logged and passed to the callback, so repeated rejections produce one error
    // line.
    if (_accessCodeRejected == value)
        return;
    _accessCodeRejected = value;
    if (value)
        appLog().error(
            QStringLiteral("%1 printer rejected the access code at %2 — it changes when Developer Mode or "
                           "LAN Only Mode is toggled. Read the current code on the printer and use Update "
                           "Access Code in Roredi.")
                .arg(label(), _host));
    if (_callbacks.onAccessCodeRejectedChanged)
        _callbacks.onAccessCodeRejectedChanged(value);
}

// --- incoming reports -------------------------------------------------------------------------

void BambuMqttClient::_handleMessage(quint64 session, const QByteArray& payload) {
    // Messages from a torn-down session are dropped before they count toward staleness.
    if (session != _session)
        return;
    ++_messagesSinceConnect;
    _lastMessageAt = appClock().monotonic();
    try {
        // The observer needs the whole report; everything else takes the reader's parts.
        if (!_reportObserver) {
            auto read =
                BambuReportReader::read(payload, appClock().now(), _lastSnapshot ? &*_lastSnapshot : nullptr);
            if (read) {
                _processReadReport(std::move(*read), payload);
                return;
            }
        }
        Json report = parseReport(payload);
        if (report.is_object())
            _processReport(std::move(report));
    } catch (const std::exception&) {
        // A report that cannot be handled is dropped; the next one is processed normally.
    }
}

void BambuMqttClient::_processReport(Json report) {
    if (!_takeReportParts(report, nullptr))
        return;
    _applySnapshot(BambuPrinterSnapshot::parse(std::move(report), appClock().now()));
}

void BambuMqttClient::_processReadReport(BambuReportReader::Report report, const QByteArray& payload) {
    if (!_takeReportParts(report.control, &payload))
        return;
    _applySnapshot(std::move(report.snapshot));
}

// The steps run in order and each may invoke callbacks; after each one the guard is read, and
// false tells the caller not to apply the snapshot. payload is non-null only on the reader path.
bool BambuMqttClient::_takeReportParts(const Json& report, const QByteArray* payload) {
    auto alive = _lifetime.guard();
    _parseInfoModel(report);
    if (!alive)
        return false;
    _trackDeveloperMode(report, payload);
    if (!alive)
        return false;
    if (_reportObserver) {
        _reportObserver(report);
        if (!alive)
            return false;
    }
    // Rack ids are logged only when update() reports a change; a null id prints as "null".
    if (_rack.update(report)) {
        auto text = [](const std::optional<int>& v) {
            return v ? QString::number(*v) : QStringLiteral("null");
        };
        appLog().debug(QStringLiteral("%1 nozzle rack src_id=%2 tar_id=%3")
                           .arg(label(), text(_rack.srcId), text(_rack.tarId)));
    }
    return true;
}

// The first part becomes the held snapshot, and later parts are merged into it with mergeFrom.
// State logging and terminal refresh respond only to a change in the upper-cased gcode_state,
// while onSnapshot runs for every part.
void BambuMqttClient::_applySnapshot(std::optional<BambuPrinterSnapshot> part) {
    if (!part)
        return;
    if (_lastSnapshot)
        _lastSnapshot->mergeFrom(std::move(*part));
    else
        _lastSnapshot = std::move(*part);
    const QString state = _lastSnapshot->gcodeState.toUpper();
    // The start time is updated before logging, so the elapsed time written to the log already
    // includes a print that has just begun.
    _trackLocalPrintStart(state);
    if (state != _lastLoggedState) {
        _lastLoggedState = state;
        _logState(state);
        _syncTerminalStateRefresh(state);
    }
    if (_callbacks.onSnapshot)
        _callbacks.onSnapshot(*_lastSnapshot);
}

void BambuMqttClient::_logState(const QString& state) {
    const BambuPrinterSnapshot& s = *_lastSnapshot;
    const auto elapsed = BambuStatusMapper::elapsedSeconds(s, _localPrintStartedAt);
    // A missing percentage logs as 0. llround rounds halves away from zero, so 42.5 becomes 43.
    const qint64 progress = s.mcPercent ? std::llround(*s.mcPercent) : 0;
    appLog().mqtt(QStringLiteral("%1 gcode_state=%2 nozzle=%3 bed=%4 progress=%5% remain=%6m elapsed=%7s")
                      .arg(label(), state, oneDecimal(s.nozzleTemper), oneDecimal(s.bedTemper))
                      .arg(progress)
                      .arg(s.mcRemainingTime ? QString::number(*s.mcRemainingTime) : QStringLiteral("?"))
                      .arg(elapsed ? QString::number(*elapsed) : QStringLiteral("?")));
}

void BambuMqttClient::_parseInfoModel(const Json& report) {
    auto infoIt = report.find("info");
    if (infoIt == report.end() || !infoIt->is_object())
        return;
    const Json& info = *infoIt;
    auto alive = _lifetime.guard();
    // Only the first module named "ota" is read, and the loop stops there even when its version is
    // empty or unchanged. onFirmwareDetected fires only when the version text changes.
    if (auto modules = info.find("module"); modules != info.end() && modules->is_array()) {
        for (const Json& module : *modules) {
            if (!module.is_object() || module.value("name", Json()) != "ota")
                continue;
            auto ver = module.find("sw_ver");
            const QString version = ver == module.end() ? QString() : jsonValueText(*ver).value_or(QString());
            if (!version.isEmpty() && version != _firmwareVersion) {
                _firmwareVersion = version;
                appLog().mqtt(QStringLiteral("%1 firmware_version=%2").arg(label(), version));
                if (_callbacks.onFirmwareDetected)
                    _callbacks.onFirmwareDetected(version);
                if (!alive)
                    return;
            }
            break;
        }
    }
    // The first key present, checked in the order listed, supplies the model. onModelDetected
    // fires on every report that carries a non-empty one, even when it is unchanged.
    if (const Json* m =
            BambuValues::firstPresent(info, {"model", "machine_type", "project_name", "dev_name"})) {
        const QString model = jsonValueText(*m).value_or(QString()).trimmed();
        if (!model.isEmpty() && _callbacks.onModelDetected)
            _callbacks.onModelDetected(model);
    }
}

void BambuMqttClient::_trackDeveloperMode(const Json& report, const QByteArray* payload) {
    auto alive = _lifetime.guard();
    const Duration now = appClock().monotonic();
    _devMode.checkProbeTimeout(now);
    // developerMode is optional. "== false" matches only a known false, and in the else branch a
    // present value means "on" while an absent one means "unknown".
    if (_devMode.onReport(report)) {
        const auto verdict = _devMode.developerMode;
        if (verdict == false)
            appLog().warn(
                QStringLiteral("%1 Developer Mode is OFF (%2) — the printer refuses control commands, so "
                               "cloud prints will not start. On the printer: Settings → Network → LAN Only "
                               "Mode → Developer Mode, restart it, then re-enter the new access code in "
                               "Roredi.")
                    .arg(label(), _devMode.reason));
        else
            appLog().mqtt(QStringLiteral("%1 developer_mode=%2 (%3)")
                              .arg(label(), verdict ? QStringLiteral("on") : QStringLiteral("unknown"),
                                   _devMode.reason));
        if (_callbacks.onDeveloperModeChanged)
            _callbacks.onDeveloperModeChanged(verdict);
        if (!alive)
            return;
    }
    // Nothing is probed while probing is not allowed or a probe timer is already pending.
    if (!_devMode.mayProbe() || (_probeTimer && _probeTimer->isActive()))
        return;
    // The probe decision counts the keys of "print": it reads the whole report (only until the
    // verdict is known).
    const Json whole = payload ? parseReport(*payload) : Json();
    const Json& full = payload ? whole : report;
    if (_devMode.shouldProbe(full)) {
        // The probe waits until 5 s after the connect began. A report arriving 2 s in waits 3 s,
        // and one arriving 7 s in waits 0.
        const Duration wait = std::max(Duration(0), _connectStartedAt + kProbeAfterConnect - now);
        // vt_tray is copied by value, because full may refer to a local that is gone by the time
        // the timer fires.
        Json vtTray = full["print"]["vt_tray"];
        _probeTimer = appClock().singleShot(wait, [this, vtTray] { _sendProbe(vtTray); });
    }
}

void BambuMqttClient::_sendProbe(const Json& vtTray) {
    // The probe is checked again when the timer fires: it is skipped if one was already sent, if a
    // verdict is known with no recheck pending, or if the client is disconnected.
    if (_devMode.probeSent || (_devMode.developerMode.has_value() && !_devMode.recheckPending) ||
        !isConnected())
        return;
    const QString seq = nextSequenceId();
    appLog().mqtt(
        QStringLiteral("%1 probing Developer Mode via ams_filament_setting (seq=%2)").arg(label(), seq));
    publish(_devMode.buildProbe(vtTray, seq, appClock().monotonic()));
}

void BambuMqttClient::_trackLocalPrintStart(const QString& state) {
    static const QStringList active{QStringLiteral("RUNNING"), QStringLiteral("PAUSE"),
                                    QStringLiteral("PREPARE"), QStringLiteral("SLICING")};
    // The first active state records the start, and later active states keep it. Only IDLE clears
    // it, so FINISH and FAILED keep the time.
    if (active.contains(state)) {
        if (!_localPrintStartedAt)
            _localPrintStartedAt = appClock().now();
    } else if (state == QLatin1String("IDLE")) {
        _localPrintStartedAt.reset();
    }
}

void BambuMqttClient::_syncTerminalStateRefresh(const QString& state) {
    // Entering FINISH or FAILED requests a full state at once and then every 15 s. Any other state
    // stops the timer, and an active timer is never restarted.
    if (state == QLatin1String("FINISH") || state == QLatin1String("FAILED")) {
        if (_terminalRefreshTimer && _terminalRefreshTimer->isActive())
            return;
        requestPushAll();
        _terminalRefreshTimer = appClock().periodic(kTerminalRefreshInterval, [this] { requestPushAll(); });
    } else {
        _terminalRefreshTimer.reset();
    }
}

// --- commands ---------------------------------------------------------------------------------

void BambuMqttClient::publish(const Json& payload) {
    // Commands are dropped without notice while no session is connected.
    if (!isConnected())
        return;
    _connection->publish(_requestTopic(), dumpJson(payload), 1, false);
}

// The three requests each take their own sequence id.
void BambuMqttClient::requestPushAll() {
    Json pushing = Json::object();
    pushing["sequence_id"] = toStd(nextSequenceId());
    pushing["command"] = "pushall";
    pushing["version"] = 1;
    pushing["push_target"] = 1;
    publish(Json{{"pushing", pushing}});
    Json status = Json::object();
    status["command"] = "push_status";
    status["sequence_id"] = toStd(nextSequenceId());
    publish(Json{{"print", status}});
    Json info = Json::object();
    info["command"] = "get_version";
    info["sequence_id"] = toStd(nextSequenceId());
    publish(Json{{"info", info}});
}

namespace {

Json printCommand(const char* command, const QString& seq) {
    Json body = Json::object();
    body["command"] = command;
    body["sequence_id"] = toStd(seq);
    return Json{{"print", body}};
}

} // namespace

void BambuMqttClient::stop() {
    publish(printCommand("stop", nextSequenceId()));
}

void BambuMqttClient::pause() {
    publish(printCommand("pause", nextSequenceId()));
}

void BambuMqttClient::resume() {
    publish(printCommand("resume", nextSequenceId()));
}

void BambuMqttClient::gcodeLine(const QString& line) {
    Json body = Json::object();
    body["command"] = "gcode_line";
    // A trailing newline is added when missing, so "G28" is sent as "G28\n".
    body["param"] = toStd(line.endsWith(QLatin1Char('\n')) ? line : line + QLatin1Char('\n'));
    body["sequence_id"] = toStd(nextSequenceId());
    publish(Json{{"print", body}});
}

void BambuMqttClient::setChamberLight(bool on) {
    Json body = Json::object();
    body["sequence_id"] = toStd(nextSequenceId());
    body["command"] = "ledctrl";
    body["led_node"] = "chamber_light";
    body["led_mode"] = on ? "on" : "off";
    body["led_on_time"] = 500;
    body["led_off_time"] = 500;
    body["loop_times"] = 1;
    body["interval_time"] = 1000;
    publish(Json{{"system", body}});
}

void BambuMqttClient::amsControl(const QString& param) {
    Json body = Json::object();
    body["command"] = "ams_control";
    body["param"] = toStd(param);
    body["sequence_id"] = toStd(nextSequenceId());
    publish(Json{{"print", body}});
}

void BambuMqttClient::amsLoadFilament(int target) {
    // Below 254, the target is split into unit target / 4 and slot target % 4; target 6, for
    // example, sends ams 1 and slot 2. The values 254 and 255 are mapped separately to ams 255
    // with slots 254 and 0.
    int amsId = target / 4;
    int slotId = target % 4;
    if (target == 254) {
        amsId = 255;
        slotId = 254;
    } else if (target == 255) {
        amsId = 255;
        slotId = 0;
    }
    Json body = Json::object();
    body["command"] = "ams_change_filament";
    body["sequence_id"] = toStd(nextSequenceId());
    body["ams_id"] = amsId;
    body["slot_id"] = slotId;
    body["target"] = target;
    body["curr_temp"] = -1;
    body["tar_temp"] = -1;
    publish(Json{{"print", body}});
}

void BambuMqttClient::amsUnloadFilament() {
    Json body = Json::object();
    body["command"] = "ams_change_filament";
    body["sequence_id"] = toStd(nextSequenceId());
    body["ams_id"] = 255;
    body["slot_id"] = 255;
    body["target"] = 255;
    body["curr_temp"] = 210;
    body["tar_temp"] = 210;
    publish(Json{{"print", body}});
}

void BambuMqttClient::enableTimelapse(bool enable) {
    Json body = Json::object();
    body["command"] = "ipcam_record_set";
    body["control"] = enable ? "enable" : "disable";
    body["sequence_id"] = toStd(nextSequenceId());
    publish(Json{{"camera", body}});
}

void BambuMqttClient::dismissTerminalState() {
    const QString state = _lastSnapshot ? _lastSnapshot->gcodeState.toUpper() : QString();
    QString subtask = _lastSnapshot ? _lastSnapshot->subtaskId.value_or(QString()) : QString();
    // An empty or "0" subtask id falls back to _lastProjectId.
    if (subtask.isEmpty() || subtask == QLatin1String("0"))
        subtask = _lastProjectId.value_or(QString());
    const int error = _lastSnapshot ? _lastSnapshot->printError.value_or(0) : 0;
    appLog().mqtt(QStringLiteral("%1 dismissTerminal: gcode_state=%2 subtask_id=%3 print_error=%4")
                      .arg(label(), state, subtask)
                      .arg(error));

    // The lambdas capture subtask by reference and take a fresh sequence id for each message they
    // send.
    auto cleanError = [&](bool withSuccess) {
        Json body = Json::object();
        body["command"] = "clean_print_error";
        body["sequence_id"] = toStd(nextSequenceId());
        body["subtask_id"] = toStd(subtask);
        body["print_error"] = 0;
        if (withSuccess) {
            body["reason"] = "SUCCESS";
            body["result"] = "SUCCESS";
        }
        publish(Json{{"print", body}});
    };
    auto closeDialog = [&](const char* name, std::optional<int> err) {
        Json body = Json::object();
        body["sequence_id"] = toStd(nextSequenceId());
        body["command"] = "uiop";
        body["name"] = name;
        body["action"] = "close";
        body["source"] = 1;
        body["type"] = "dialog";
        // The error is sent as eight upper-case hex digits of its unsigned value. For example, 255
        // gives "000000FF" and -1 gives "FFFFFFFF".
        if (err)
            body["err"] = toStd(
                QStringLiteral("%1").arg(static_cast<quint32>(*err), 8, 16, QLatin1Char('0')).toUpper());
        publish(Json{{"system", body}});
    };
    // FINISH clears the error with SUCCESS and closes the finish dialog. FAILED clears it without
    // SUCCESS and closes the error dialog along with its code. Every other state only clears the
    // error with SUCCESS.
    if (state == QLatin1String("FINISH")) {
        cleanError(true);
        closeDialog("print_finish", std::nullopt);
    } else if (state == QLatin1String("FAILED")) {
        cleanError(false);
        closeDialog("print_error", error);
    } else {
        cleanError(true);
    }
    // A full state is requested afterwards so the snapshot reflects the cleared state.
    requestPushAll();
}

// --- status maps ------------------------------------------------------------------------------

Json BambuMqttClient::ostrelStatus(const QString& serialNumber, const std::optional<QString>& jobId) const {
    // With no report received yet, the mapper is given an empty snapshot.
    return BambuStatusMapper::toOstrelStatus(
        serialNumber, _lastSnapshot.value_or(BambuPrinterSnapshot::empty()), jobId, _localPrintStartedAt);
}

Json BambuMqttClient::ostrelStatusUpdate(const QString& serialNumber,
                                         const std::optional<QString>& jobId) const {
    return BambuStatusMapper::toStatusUpdate(
        serialNumber, _lastSnapshot.value_or(BambuPrinterSnapshot::empty()), jobId, _localPrintStartedAt);
}
