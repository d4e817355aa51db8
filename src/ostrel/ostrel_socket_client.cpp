// Registration, hello and the post-authentication set-up of OstrelSocketClient. Status, jobs and
// commands are in ostrel_socket_client_status.cpp.
#include "ostrel/ostrel_socket_client.h"

#include <QPointer>

#include "core/app_config.h"
#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "ostrel/ostrel_cloud_hub.h"
#include "ostrel/rsa_key_pair_store.h"

namespace {

// A cloud serial that contains "-DELETED-" counts as deleted, and _shouldRegister() then asks for
// a fresh registration.
bool isDeletedSerial(const std::optional<QString>& serial) {
    return serial && serial->contains(QLatin1String("-DELETED-"));
}

// A stable, non-negative hash of a serial (FNV-1a over its UTF-8 bytes): spreads the set-up
// traffic of many printers over a few seconds.
quint32 stableHash(const QString& text) {
    quint32 hash = 2166136261u;
    for (const char c : text.toUtf8()) {
        // Each byte is mixed in as 0..255 through unsigned char, so non-ASCII UTF-8 bytes never
        // enter as negative values.
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

} // namespace

OstrelSocketClient::OstrelSocketClient(OstrelCloudHub& hub, PrinterConfig& config, RsaKeyPairStore& keys,
                                       Callbacks callbacks, bool cameraAvailable, QObject* parent)
    : QObject(parent), _hub(hub), _config(config), _keys(keys), _callbacks(std::move(callbacks)),
      _cameraAvailable(cameraAvailable), _currentCameraAvailable(cameraAvailable) {}

OstrelSocketClient::~OstrelSocketClient() {
    _stopTimers();
    if (_uploader)
        _uploader->stop();
    // The hub may already be gone here: its command handler and listeners hold only a QPointer to
    // this client and turn into no-ops.
}

// The serial set in this session by a successful register wins over the stored config serial. An
// empty session serial falls through to the config, and a missing one gives an empty string.
QString OstrelSocketClient::effectiveCloudSerial() const {
    if (_serialNumber && !_serialNumber->isEmpty())
        return *_serialNumber;
    return _config.cloudSerial.value_or(QString());
}

// Log lines read "pending" until some serial is known.
QString OstrelSocketClient::logLabel() const {
    const QString serial = effectiveCloudSerial();
    return serial.isEmpty() ? QStringLiteral("pending") : serial;
}

// A case-insensitive substring test: "Invalid Signature" is a key rejection, "timeout" is not.
bool OstrelSocketClient::isKeyRejection(const QString& message) {
    return message.toLower().contains(QLatin1String("signature"));
}

QString OstrelSocketClient::_appVersion() const {
    return AppConfig::version();
}

// A missing callback, a nullopt and an empty string all mean no firmware version. Callers then use
// the app version instead.
std::optional<QString> OstrelSocketClient::_firmwareVersion() const {
    if (!_callbacks.firmwareVersion)
        return std::nullopt;
    auto version = _callbacks.firmwareVersion();
    if (version && version->isEmpty())
        return std::nullopt;
    return version;
}

// Registers when the config is not marked registered, or when it is but the serial is missing,
// empty or marked deleted.
bool OstrelSocketClient::_shouldRegister() const {
    if (!_config.registered)
        return true;
    return !_config.cloudSerial || _config.cloudSerial->isEmpty() || isDeletedSerial(_config.cloudSerial);
}

// Reconnects in order: reset client state without disposing the hub, make sure keys exist, decide
// register or hello, open the hub, wire listeners, build the uploader, then register (plus hello)
// or say hello. After each await, `self` is checked because the client may have been destroyed in
// the meantime.
QCoro::Task<void> OstrelSocketClient::connect() {
    QPointer<OstrelSocketClient> self(this);
    co_await disconnect(false);
    if (!self)
        co_return;
    co_await _keys.ensureKeys();
    if (!self)
        co_return;
    // The register decision is taken before the socket opens, from the config as it stands now.
    _needsRegister = _shouldRegister();
    _authenticated = false;
    _currentCameraAvailable = _cameraAvailable;
    // Hub listeners end with their socket, so the flag is reset to let _wireHubListeners() add
    // them again on the new one.
    _listenersWired = false;
    co_await _hub.ensureConnected();
    if (!self)
        co_return;
    _wireHubListeners();
    // A new uploader is built on every connect; without a factory there is none, and every
    // uploader call below is skipped.
    _uploader = _uploaderFactory ? _uploaderFactory(*this) : nullptr;
    if (_needsRegister) {
        co_await _register();
        if (!self)
            co_return;
        const QString serial = effectiveCloudSerial();
        // The hello only follows when register actually produced a session serial. A rejected
        // register leaves the client connected but unauthenticated.
        if (!serial.isEmpty() && !_needsRegister && _serialNumber)
            co_await _finishRegistration(serial);
    } else {
        co_await _hello();
    }
}

// The guard keeps one connection from getting each listener twice.
void OstrelSocketClient::_wireHubListeners() {
    if (_listenersWired)
        return;
    _listenersWired = true;
    QPointer<OstrelSocketClient> self(this);
    _hub.on(QStringLiteral("capabilitiesResponse"), [self](const Json& payload) {
        if (self)
            self->_onCapabilitiesResponse(payload);
    });
    // These response events get handlers that do nothing.
    for (const char* ignored : {"sendNextPrintResponse", "getQueueResponse", "update", "getUrlResponse",
                                "keyPair", "unregisterResponse"})
        _hub.on(QString::fromLatin1(ignored), [](const Json&) {});
}

// Takes the cloud's capability list. Payloads naming another serial are ignored, while payloads
// with no serial are accepted.
void OstrelSocketClient::_onCapabilitiesResponse(const Json& payload) {
    if (!payload.is_object())
        return;
    const auto serial = jsonFieldText(payload, "serialNumber");
    if (serial && *serial != effectiveCloudSerial())
        return;
    const auto it = payload.find("capabilities");
    if (it == payload.end() || !it->is_array())
        return;
    QStringList list;
    for (const Json& item : *it)
        list << (item.is_string() ? toQ(item.get<std::string>()) : dumpJsonText(item));
    _capabilities = list;
}

// Sends the public key, account email and pin, maker, LAN serial and MAC. Success stores the
// returned serial both in the session and in the config. Failure is reported through onError and
// is not thrown.
QCoro::Task<void> OstrelSocketClient::_register() {
    QPointer<OstrelSocketClient> self(this);
    const QString publicKey = co_await _keys.publicKeyPem();
    if (!self)
        co_return;
    Json payload = Json::object();
    payload["mfg"] = toStd(_config.mfg());
    payload["email"] = toStd(_hub.credentials().email);
    payload["pin"] = toStd(_hub.credentials().pin);
    payload["publicKey"] = toStd(publicKey);
    payload["mfgSn"] = toStd(_config.lanSerial);
    payload["myInfo"] = Json{{"MAC", toStd(_config.registrationMac())}};
    appLog().event(QStringLiteral("%1: Ostrel register mfg=%2 mfgSn=%3")
                       .arg(logLabel(), _config.mfg(), _config.lanSerial));
    const Json response = co_await _hub.registerPrinter(payload);
    if (!self)
        co_return;
    if (jsonFieldText(response, "status") == QStringLiteral("SUCCESS")) {
        _needsRegister = false;
        // A SUCCESS without serialNumber stores an empty serial, so effectiveCloudSerial() stays
        // empty and no hello follows.
        _serialNumber = jsonFieldText(response, "serialNumber").value_or(QString());
        _config.cloudSerial = *_serialNumber;
        _config.registered = true;
        appLog().event(QStringLiteral("%1: Ostrel registered").arg(logLabel()));
    } else {
        // Both outcomes clear _needsRegister, so a rejection does not make connect() register
        // again.
        _needsRegister = false;
        // The reason comes from "reason", else "message", else "unknown server error".
        const QString reason =
            jsonFieldText(response, "reason")
                .value_or(
                    jsonFieldText(response, "message").value_or(QStringLiteral("unknown server error")));
        if (_callbacks.onError)
            _callbacks.onError(QStringLiteral("Ostrel register failed: ") + reason);
    }
}

// Runs onRegistered (awaited) before the hello, so the new serial is handled before it is used. A
// closed link is rethrown silently; any other failure is reported and then rethrown, so the
// caller's connect fails too.
QCoro::Task<void> OstrelSocketClient::_finishRegistration(QString serial) {
    QPointer<OstrelSocketClient> self(this);
    try {
        if (auto onRegistered = _callbacks.onRegistered)
            co_await onRegistered(serial);
        if (!self)
            co_return;
        co_await _hello();
    } catch (const OstrelLinkClosed&) {
        throw; // a closed or superseded link: no news for the user
    } catch (const std::exception& e) {
        if (self && _callbacks.onError)
            _callbacks.onError(QStringLiteral("Ostrel hello after register failed: ") + errorText(e));
        throw;
    }
}

// Signs the hub's welcome challenge and sends the hello. It fails before sending anything when
// there is no challenge or no serial.
QCoro::Task<void> OstrelSocketClient::_hello() {
    QPointer<OstrelSocketClient> self(this);
    const auto challenge = _hub.challenge();
    if (!challenge || challenge->isEmpty())
        throw RorediError(QStringLiteral("Ostrel welcome challenge missing"));
    const QString serial = effectiveCloudSerial();
    if (serial.isEmpty())
        throw RorediError(QStringLiteral("Ostrel hello requires a cloud serial number"));

    const QString signature = co_await _keys.signChallenge(*challenge);
    if (!self)
        co_return;
    const auto firmware = _firmwareVersion();
    std::optional<QString> camUrl;
    if (auto fetchCamUrl = _callbacks.camUrl) {
        camUrl = co_await fetchCamUrl();
        if (!self)
            co_return;
    }
    const bool sendCamUrl = camUrl && !camUrl->isEmpty();

    Json payload = Json::object();
    payload["serialNumber"] = toStd(serial);
    payload["signature"] = toStd(signature);
    payload["MAC"] = toStd(_config.registrationMac());
    payload["protocol"] = "2.0";
    // "version" carries the firmware version when known, else the app version; "rorediVersion"
    // always carries the app version.
    payload["version"] = toStd(firmware.value_or(_appVersion()));
    payload["rorediVersion"] = toStd(_appVersion());
    payload["mfgSn"] = toStd(_config.lanSerial);
    payload["localIP"] = toStd(_config.ipAddress);
    payload["rotateImg"] = 0;
    payload["transformImg"] = 0;
    // camOff is the inverse of the camera state as last updated, not as it was at construction.
    payload["camOff"] = !_currentCameraAvailable;
    payload["printerMake"] = toStd(_config.ostrelPrinterMake());
    if (sendCamUrl)
        payload["camUrl"] = toStd(*camUrl);

    appLog().event(QStringLiteral("%1: Ostrel hello camOff=%2")
                       .arg(logLabel(), _currentCameraAvailable ? "false" : "true") +
                   (sendCamUrl ? QStringLiteral(" camUrl=") + *camUrl : QString()));
    const Json response = co_await _hub.hello(payload);
    if (!self)
        co_return;
    // Remembers the URL that was actually sent, only once the cloud has answered, so
    // resyncCamUrl() can compare against it.
    _lastHelloCamUrl = sendCamUrl ? camUrl : std::nullopt;

    const QString status = jsonFieldText(response, "status").value_or(QString());
    if (status == QLatin1String("SUCCESS")) {
        _onAuthenticated();
    } else if (status == QLatin1String("DELETED")) {
        appLog().warn(QStringLiteral("%1: Ostrel Cloud says the printer was deleted — registering again")
                          .arg(logLabel()));
        // Awaited: the new registration is saved and says hello before this hello counts as done.
        co_await _reregisterAfterDeletion();
    } else {
        // When the message is empty, the status stands in, and "unknown" when that is empty too:
        // status "FAILED" with no message gives "Ostrel hello failed: FAILED".
        QString message = jsonFieldText(response, "message").value_or(QString());
        if (message.isEmpty())
            message = status.isEmpty() ? QStringLiteral("unknown") : status;
        const QString text = QStringLiteral("Ostrel hello failed: ") + message;
        // Signature-related failures go to onKeyRejected instead of onError.
        if (isKeyRejection(message)) {
            if (_callbacks.onKeyRejected)
                _callbacks.onKeyRejected(text);
        } else if (_callbacks.onError) {
            _callbacks.onError(text);
        }
    }
}

// Marks the client authenticated and installs the command handler, then announces the change.
// Status, printer type, the status loop and the staggered set-up follow only if the client still
// exists and is still authenticated.
void OstrelSocketClient::_onAuthenticated() {
    _authenticated = true;
    QPointer<OstrelSocketClient> self(this);
    _hub.setCommandHandler([self](QString event, Json payload) -> QCoro::Task<void> {
        // When the client is gone, an immediately finished task keeps the handler's return type
        // and drops the command.
        if (!self)
            return [](QString) -> QCoro::Task<void> { co_return; }(event);
        return self->handleCommand(std::move(event), std::move(payload));
    });
    appLog().event(QStringLiteral("%1: Ostrel authenticated").arg(logLabel()));
    if (_callbacks.onAuthChanged)
        _callbacks.onAuthChanged(true);
    // onAuthChanged may destroy this client or disconnect it, so both conditions are checked again
    // before going on.
    if (!self || !_authenticated)
        return;
    _restorePlateClearedAck();
    _emitStatusNow();
    emitPrinterType();
    // A fresh client starts at the idle cadence; a repeated hello keeps the cadence it had.
    _startStatusLoop(_fastCadence);
    _postAuthSetup();
}

// The cloud deleted this printer: registration state is cleared (config included),
// onRegistrationCleared runs, and the key pair is deleted and regenerated so a new public key is
// registered. Then register and hello run as on a first registration.
QCoro::Task<void> OstrelSocketClient::_reregisterAfterDeletion() {
    QPointer<OstrelSocketClient> self(this);
    _clearRegistrationState();
    if (auto cleared = _callbacks.onRegistrationCleared) {
        co_await cleared();
        if (!self)
            co_return;
    }
    co_await _keys.deleteKeys();
    if (!self)
        co_return;
    co_await _keys.ensureKeys();
    if (!self)
        co_return;
    _needsRegister = true;
    co_await _register();
    if (!self)
        co_return;
    // As after a first registration: store the new serial, then say hello with it.
    const QString serial = effectiveCloudSerial();
    if (!serial.isEmpty() && !_needsRegister && _serialNumber)
        co_await _finishRegistration(serial);
}

// Clears the session and the stored registration alike, and removes the command handler so cloud
// commands stop reaching this client.
void OstrelSocketClient::_clearRegistrationState() {
    _authenticated = false;
    _needsRegister = false;
    _hub.clearCommandHandler();
    _serialNumber.reset();
    _config.registered = false;
    _config.cloudSerial.reset();
}

// Schedules the post-authentication messages at a per-serial offset. Each step runs only if the
// client still exists and is still authenticated when its timer fires.
void OstrelSocketClient::_postAuthSetup() {
    const QString serial = effectiveCloudSerial();
    if (serial.isEmpty())
        return;
    _setupTimers.clear();
    // The offset is 0..7999 ms. With a stagger of 3000, capabilities go out at 3750 ms, the
    // command list at 4500, setVersion at 5000 and the uploader starts at 5500.
    const qint64 stagger = static_cast<qint64>(stableHash(serial) % 8000u);
    QPointer<OstrelSocketClient> self(this);
    // Captures by reference, which is fine because `at` is only called inside this function; the
    // timer lambdas capture by value.
    auto at = [&](qint64 offset, std::function<void(OstrelSocketClient&)> step) {
        _setupTimers.push_back(appClock().singleShot(Duration(stagger + offset), [self, step] {
            if (self && self->_authenticated)
                step(*self);
        }));
    };
    at(750, [](OstrelSocketClient& c) {
        c._hub.emitEvent(QStringLiteral("capabilities"),
                         Json{{"serialNumber", toStd(c.effectiveCloudSerial())}});
    });
    at(1500, [](OstrelSocketClient& c) {
        c._hub.emitEvent(QStringLiteral("customCommandList"),
                         c._callbacks.customCommandList ? c._callbacks.customCommandList() : Json::object());
    });
    at(2000, [](OstrelSocketClient& c) { c.emitSetVersion(); });
    at(2500, [](OstrelSocketClient& c) {
        if (c._uploader)
            c._uploader->start(c._currentCameraAvailable, c._jobId.value_or(QString()), c._printing);
    });
}

// Sends setVersion only when authenticated and a serial is known. With firmware "1.2",
// runningVersion is "1.2" and rorediVersion is the app version; with no firmware, runningVersion
// is the app version and rorediVersion is left out.
void OstrelSocketClient::emitSetVersion() {
    const QString serial = effectiveCloudSerial();
    if (!_authenticated || serial.isEmpty())
        return;
    const auto firmware = _firmwareVersion();
    Json payload = Json::object();
    payload["serialNumber"] = toStd(serial);
    payload["runningVersion"] = toStd(firmware.value_or(_appVersion()));
    if (firmware)
        payload["rorediVersion"] = toStd(_appVersion());
    _hub.emitEvent(QStringLiteral("setVersion"), payload);
}

// The new state is recorded even while unauthenticated, so the next hello carries it. When
// authenticated, a hello with the new camOff runs in the background and the uploader is started or
// stopped to match.
void OstrelSocketClient::updateCameraAvailable(bool available) {
    if (available == _currentCameraAvailable)
        return;
    _currentCameraAvailable = available;
    if (!_authenticated)
        return;
    spawn(_resyncHelloCamera(), logLabel() + QStringLiteral(": camera hello"));
    if (_uploader) {
        if (available)
            _uploader->start(true, _jobId.value_or(QString()), _printing);
        else
            _uploader->stop();
    }
}

// Runs as spawned work, so failures are logged here and not rethrown.
QCoro::Task<void> OstrelSocketClient::_resyncHelloCamera() {
    QPointer<OstrelSocketClient> self(this);
    const QString label = logLabel();
    try {
        co_await _hello();
    } catch (const std::exception& e) {
        appLog().upload(QStringLiteral("%1: resync hello camOff failed: %2").arg(label, errorText(e)));
    }
}

// Says hello again only when the camera URL differs from the one last sent. An empty URL counts as
// none, so a last-sent none and a fetched "" send nothing.
QCoro::Task<void> OstrelSocketClient::resyncCamUrl() {
    if (!_authenticated)
        co_return;
    QPointer<OstrelSocketClient> self(this);
    const QString label = logLabel();
    try {
        std::optional<QString> url;
        if (auto fetchCamUrl = _callbacks.camUrl)
            url = co_await fetchCamUrl();
        if (!self)
            co_return;
        if (url && url->isEmpty())
            url.reset();
        if (url != _lastHelloCamUrl)
            co_await _hello();
    } catch (const std::exception& e) {
        appLog().upload(QStringLiteral("%1: resync hello camUrl failed: %2").arg(label, errorText(e)));
    }
}

// Resumes tracking of a job; an empty id changes nothing. `started` sets both seen-flags, and the
// idle timestamp is cleared.
void OstrelSocketClient::continueJob(const QString& jobId, bool started) {
    if (jobId.isEmpty())
        return;
    _jobId = jobId;
    _printing = true;
    _sawActive = started;
    _sawPrinting = started;
    _idleSinceMs.reset();
}

// Stops timers and the uploader, clears the last status state, the command handler and the auth
// flags, and always reports unauthenticated. The hub is closed only when disposeHub is set;
// connect() passes false and reuses the hub.
QCoro::Task<void> OstrelSocketClient::disconnect(bool disposeHub) {
    _stopTimers();
    _lastStatusUpdate.reset();
    _lastFingerprint.reset();
    _lastStatusLogAtMs.reset();
    if (_uploader)
        _uploader->stop();
    _hub.clearCommandHandler();
    _authenticated = false;
    _needsRegister = false;
    _listenersWired = false;
    QPointer<OstrelSocketClient> self(this);
    if (_callbacks.onAuthChanged)
        _callbacks.onAuthChanged(false);
    // onAuthChanged may have destroyed this client, so the hub is touched only if it still exists.
    if (self && disposeHub)
        co_await _hub.disconnect();
}

// The unregister event is sent first, because emitEvent needs the still-connected socket. It is
// not acknowledged, and keys and stored registration are cleared whatever the cloud does with it.
QCoro::Task<void> OstrelSocketClient::unregister() {
    QPointer<OstrelSocketClient> self(this);
    const QString serial = effectiveCloudSerial();
    if (!serial.isEmpty())
        _hub.emitEvent(QStringLiteral("unregister"), Json{{"serialNumber", toStd(serial)}});
    co_await disconnect();
    if (!self)
        co_return;
    co_await _keys.deleteKeys();
    if (!self)
        co_return;
    _needsRegister = false;
    _authenticated = false;
    _serialNumber.reset();
    _config.registered = false;
    _config.cloudSerial.reset();
}

QCoro::Task<std::optional<QString>> OstrelSocketClient::captureFrame() {
    auto capture = _callbacks.captureFrame;
    if (!capture)
        co_return std::nullopt;
    co_return co_await capture();
}

QCoro::Task<std::optional<Json>> OstrelSocketClient::requestUploadUrl(QString jobId, QString type) {
    const QString serial = effectiveCloudSerial();
    // Returns nothing, without queuing a request, when there is no serial or no connected socket.
    if (serial.isEmpty() || !_hub.socketConnected())
        co_return std::nullopt;
    co_return co_await _hub.requestUploadUrl(std::move(jobId), serial, std::move(type));
}

// Without an uploader, the three snapshot getters report nothing.
std::optional<QDateTime> OstrelSocketClient::lastSnapshotUploadAt() const {
    return _uploader ? _uploader->lastUploadAt() : std::nullopt;
}

std::optional<QString> OstrelSocketClient::lastSnapshotFailure() const {
    return _uploader ? _uploader->lastFailure() : std::nullopt;
}

std::optional<QDateTime> OstrelSocketClient::lastSnapshotFailureAt() const {
    return _uploader ? _uploader->lastFailureAt() : std::nullopt;
}
