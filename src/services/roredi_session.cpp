#include "services/roredi_session.h"

#include "core/app_logger.h"
#include "core/bambu_ostrel_make.h"
#include "core/elegoo_ostrel_make.h"
#include "core/ostrel_make_name.h"
#include "core/prusa_ostrel_make.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "ostrel/lan_mjpeg_server.h"
#include "ostrel/ostrel_camera_uploader.h"
#include "ostrel/ostrel_cloud_hub.h"
#include "ostrel/ostrel_custom_commands.h"
#include "ostrel/ostrel_socket_client.h"
#include "ostrel/rsa_key_pair_store.h"
#include "platform/credential_store.h"
#include "printers/access_code_rejected.h"
#include "printers/finished_job_hooks.h"
#include "services/adapter_factory.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace {

const QString credentialsMissing =
    QStringLiteral("Ostrel Cloud email and PIN not configured \u2014 open Credentials");

QString jsonText(const Json& payload, const char* key) {
    if (!payload.is_object())
        return QString();
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null())
        return QString();
    if (it->is_string())
        return toQ(it->get<std::string>());
    return toQ(it->dump());
}

bool hasKey(const Json& payload, const char* key) {
    return payload.is_object() && payload.contains(key);
}

} // namespace

RorediSession::RorediSession(PrinterConfig& config, Credentials credentials, LanMjpegServer* mjpegServer,
                             Callbacks callbacks, CredentialStore& store, AdapterFactory adapterFactory)
    : _config(config), _credentials(std::move(credentials)), _mjpegServer(mjpegServer),
      _callbacks(std::move(callbacks)), _store(store),
      _adapterFactory(adapterFactory ? std::move(adapterFactory) : AdapterFactory(&createAdapter)) {}

RorediSession::~RorediSession() {
    _removeLanMjpegFeed();
}

QString RorediSession::label() const {
    if (_config.cloudSerial && !_config.cloudSerial->isEmpty())
        return *_config.cloudSerial;
    return _config.lanSerial;
}

RorediConnectionState RorediSession::_connectionState(bool lan, bool cloud) const {
    if (lan && cloud)
        return RorediConnectionState::online;
    if (lan)
        return RorediConnectionState::lanOnly;
    return RorediConnectionState::offline;
}

void RorediSession::_publish() {
    if (_callbacks.onRuntimeState)
        _callbacks.onRuntimeState(_current);
}

bool RorediSession::isCloudConnected() const {
    return _client && _client->authenticated();
}

std::optional<QString> RorediSession::_currentJobId() const {
    if (_client) {
        const auto id = _client->jobId();
        if (id && !id->isEmpty())
            return id;
    }
    return _current.jobId;
}

// ---- start and the LAN side --------------------------------------------------------------------

QCoro::Task<void> RorediSession::start() {
    QPointer<RorediSession> self(this);
    _stopped = false;
    if (!isSafePathComponent(_config.id))
        throw RorediError(QStringLiteral("Invalid printer id \"%1\"").arg(_config.id));
    _printerDirectory = _store.dataDirectory() + QLatin1Char('/') + _config.id;
    makePrivateDirectory(_printerDirectory);
    try {
        QFile plate(_printerDirectory + QStringLiteral("/plate_cleared"));
        if (plate.exists() && plate.open(QIODevice::ReadOnly)) {
            const QString key = QString::fromUtf8(plate.readAll()).trimmed();
            if (!key.isEmpty())
                _plateClearedKey = key;
        }
    } catch (...) {
    }

    PrinterAdapterCallbacks callbacks;
    callbacks.onSnapshot = [this](const PrinterRuntimeState& state) { _onSnapshot(state); };
    callbacks.onFirmwareDetected = [this](const QString&) {
        if (_client)
            _client->emitSetVersion();
    };
    callbacks.onModelDetected = [this](const QString& model) {
        spawn(_onModelDetected(model), label() + QStringLiteral(": model update"));
    };
    callbacks.onAuthModeResolved = [this](PrusaAuthMode) {
        if (_callbacks.onConfigChanged)
            spawn(_callbacks.onConfigChanged(), label() + QStringLiteral(": saving the printer list"));
    };
    try {
        _adapter = _adapterFactory(_config, std::move(callbacks));
    } catch (const std::exception& e) {
        // No driver for this printer: it stays offline with the reason on its row.
        appLog().error(QStringLiteral("LAN connect failed for %1 at %2: %3")
                           .arg(label(), _config.ipAddress, errorText(e)));
        _current = PrinterRuntimeState::empty();
        _current.cloudError = errorText(e);
        _publish();
        co_return;
    }
    _retryDelay = firstLanRetryDelay;
    co_await _connectLanThenCloud();
    Q_UNUSED(self);
}

QCoro::Task<void> RorediSession::_connectLanThenCloud() {
    QPointer<RorediSession> self(this);
    _retryTimer.reset();
    if (_stopped || !_adapter)
        co_return;
    appLog().debug(QStringLiteral("Starting LAN bridge for %1 at %2").arg(label(), _config.ipAddress));
    std::exception_ptr lanError;
    try {
        co_await _adapter->connect();
    } catch (...) {
        lanError = std::current_exception();
    }
    if (!self || _stopped)
        co_return;

    if (lanError) {
        const QString text = errorText(lanError);
        appLog().warn(QStringLiteral("LAN connect failed for %1 at %2: %3 \u2014 retrying in %4s")
                          .arg(label(), _config.ipAddress, text)
                          .arg(_retryDelay.count() / 1000));
        bool rejected = false;
        try {
            std::rethrow_exception(lanError);
        } catch (const AccessCodeRejected&) {
            rejected = true;
        } catch (...) {
        }
        _current = PrinterRuntimeState::empty();
        _current.accessCodeRejected = rejected;
        _publish();
        _retryTimer = appClock().singleShot(
            _retryDelay, [this] { spawn(_connectLanThenCloud(), label() + QStringLiteral(": LAN retry")); });
        _retryDelay = std::min(_retryDelay * 2, maxLanRetryDelay);
        co_return;
    }

    _current = _adapter->runtimeState();
    _current.cloudConnected = false;
    _current.cloudError.reset();
    _current.state = RorediConnectionState::lanOnly;
    _publish();
    appLog().info(QStringLiteral("LAN bridge up for ") + label());

    if (!_accountComplete()) {
        _current.cloudError = credentialsMissing;
        _publish();
        appLog().error(
            QStringLiteral("Ostrel Cloud registration skipped for %1: email and PIN are empty. Open "
                           "Credentials, enter your Ostrel Cloud account email and PIN, click Save, then "
                           "restart or re-add the printer.")
                .arg(label()));
        co_return;
    }
    try {
        co_await _connectOstrel();
    } catch (const std::exception& e) {
        if (self)
            _showCloudConnectFailure(e, QStringLiteral("connect"));
    }
}

void RorediSession::_showCloudConnectFailure(const std::exception& error, const QString& what) {
    _current.cloudError = QStringLiteral("Ostrel Cloud connect failed: ") + errorText(error);
    _publish();
    appLog().error(QStringLiteral("Ostrel Cloud %1 failed for %2: %3").arg(what, label(), errorText(error)));
    appLog().debug(QStringLiteral("Ostrel Cloud %1 stack: ").arg(what) + errorStackTrace(error));
}

void RorediSession::retryLanNow() {
    if (!_retryTimer || _stopped)
        return;
    _retryTimer.reset();
    _retryDelay = firstLanRetryDelay;
    spawn(_connectLanThenCloud(), label() + QStringLiteral(": LAN retry"));
}

// ---- the cloud side ------------------------------------------------------------------------------

QCoro::Task<void> RorediSession::_connectOstrel() {
    QPointer<RorediSession> self(this);
    if (_client || _hub) {
        co_await _closeCloudLinks();
        if (!self)
            co_return;
    }
    _hub = std::make_unique<OstrelCloudHub>(
        _credentials, [this](std::optional<QString> reason) { onHubDisconnected(std::move(reason)); });
    _keys = std::make_unique<RsaKeyPairStore>(_store.keyFile(_config.id, true),
                                              _store.keyFile(_config.id, false));
    co_await _syncLanMjpegFeed();
    if (!self || !_hub)
        co_return;

    OstrelSocketClient::Callbacks cb;
    cb.onAuthChanged = [this](bool authenticated) {
        _current.cloudConnected = authenticated;
        if (authenticated)
            _current.cloudError.reset();
        _current.state = _connectionState(_current.lanConnected, authenticated);
        if (_callbacks.onCloudConnectionChanged)
            _callbacks.onCloudConnectionChanged(authenticated);
        _publish();
    };
    cb.onCommand = [this](QString name, Json payload) {
        return handleCommand(std::move(name), std::move(payload));
    };
    cb.buildStatus = [this] {
        return _adapter ? _adapter->buildOstrelStatus(label(), _currentJobId()) : Json::object();
    };
    cb.buildStatusUpdate = [this] {
        return _adapter ? _adapter->buildOstrelStatusUpdate(label(), _currentJobId()) : Json::object();
    };
    cb.customCommandList = [this] { return OstrelCustomCommands::buildList(label(), _adapter.get()); };
    cb.captureFrame = [this]() -> QCoro::Task<std::optional<QString>> {
        if (!_adapter)
            return []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }();
        return _adapter->captureCameraFrame();
    };
    cb.fetchTimelapseFile = [this]() -> QCoro::Task<std::optional<QString>> {
        if (!_adapter)
            return []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }();
        return _adapter->fetchTimelapseFile(_printerDirectory);
    };
    cb.onRegistered = [this](QString serial) -> QCoro::Task<void> {
        QPointer<RorediSession> guard(this);
        _config.cloudSerial = serial;
        _config.registered = true;
        _current.cloudError.reset();
        co_await _syncLanMjpegFeed();
        if (!guard)
            co_return;
        if (_callbacks.onConfigChanged)
            co_await _callbacks.onConfigChanged();
        if (guard)
            _publish();
    };
    cb.onError = [this](QString text) {
        _current.cloudError = text;
        _publish();
    };
    cb.onDeleted = [this]() -> QCoro::Task<void> {
        _removeLanMjpegFeed();
        _config.registered = false;
        _config.cloudSerial.reset();
        if (_callbacks.onConfigChanged)
            co_await _callbacks.onConfigChanged();
    };
    cb.onRegistrationCleared = [this]() -> QCoro::Task<void> {
        QPointer<RorediSession> guard(this);
        _removeLanMjpegFeed();
        _config.registered = false;
        _config.cloudSerial.reset();
        _current.cloudError = QStringLiteral("Printer removed from Ostrel Cloud \u2014 re-registering\u2026");
        if (_callbacks.onConfigChanged)
            co_await _callbacks.onConfigChanged();
        if (guard)
            _publish();
    };
    cb.onKeyRejected = [this](QString reason) {
        if (_keyRejected)
            return;
        _keyRejected = true;
        appLog().error(
            QStringLiteral("%1: Ostrel Cloud rejected this computer's key (%2). Another bridge has probably "
                           "registered this printer. Not retrying \u2014 use Re-register on the Printers "
                           "page to move it to this computer.")
                .arg(label(), reason));
        _current.cloudKeyRejected = true;
        _current.cloudError = QStringLiteral("Registered to another computer");
        _publish();
        // The client is still running this notification: drop it from the event loop.
        QMetaObject::invokeMethod(
            this,
            [this] {
                spawn(disconnectCloud(), label() + QStringLiteral(": dropping the rejected cloud link"));
            },
            Qt::QueuedConnection);
    };
    cb.firmwareVersion = [this] { return _adapter ? _adapter->firmwareVersion() : std::nullopt; };
    if (_config.type == PrinterType::elegoo || _config.type == PrinterType::qidi ||
        _config.type == PrinterType::snapmaker)
        cb.statusGate = [this] { return !_adapter || _adapter->runtimeState().lanConnected; };
    cb.plateAlreadyCleared = [this] { return _plateAlreadyCleared(); };
    cb.camUrl = [this]() -> QCoro::Task<std::optional<QString>> {
        if (!_mjpegServer)
            return []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }();
        return _mjpegServer->streamUrlFor(label(), _config.ipAddress);
    };

    _client = std::make_unique<OstrelSocketClient>(*_hub, _config, *_keys, std::move(cb),
                                                   _adapter ? _adapter->cameraAvailable() : false);
    _client->setCameraUploaderFactory(
        [](OstrelCameraUploaderHost& host) -> std::unique_ptr<OstrelCameraUploaderInterface> {
            return std::make_unique<OstrelCameraUploader>(host);
        });
    co_await _client->connect();
    if (!self)
        co_return;
    co_await _syncLanMjpegFeed(true);
}

void RorediSession::onHubDisconnected(std::optional<QString> reason) {
    if (_keyRejected || _stopped)
        return;
    appLog().warn(label() + QStringLiteral(": Ostrel Cloud disconnected") +
                  (reason ? QStringLiteral(" (") + *reason + QLatin1Char(')') : QString()) +
                  QStringLiteral(" \u2014 recovering\u2026"));
    // The hub is still inside its own notification: tear it down from the event loop.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (_stopped || _keyRejected)
                return;
            spawn(markCloudDisconnected(), label() + QStringLiteral(": dropping the lost cloud connection"));
            _startRecovery();
        },
        Qt::QueuedConnection);
}

void RorediSession::_startRecovery() {
    spawn(_recoverCloud(), label() + QStringLiteral(": cloud recovery"));
}

QCoro::Task<void> RorediSession::_recoverCloud() {
    QPointer<RorediSession> self(this);
    if (_recovering) {
        _recoverAgain = true;
        co_return;
    }
    _recovering = true;
    Duration delay = firstRecoveryDelay;
    const auto shouldLeave = [this] { return _stopped || _keyRejected || !_accountComplete(); };
    while (true) {
        if (shouldLeave())
            break;
        co_await appClock().sleep(delay);
        if (!self)
            co_return;
        if (shouldLeave())
            break;
        appLog().info(label() + QStringLiteral(": recovering Ostrel Cloud socket"));
        try {
            co_await reconnectCloud(_credentials);
            if (!self)
                co_return;
            if (isCloudConnected()) {
                appLog().info(label() + QStringLiteral(": Ostrel Cloud recovery OK"));
                break;
            }
        } catch (const std::exception& e) {
            if (!self)
                co_return;
            appLog().error(label() + QStringLiteral(": Ostrel recovery attempt failed: ") + errorText(e));
        }
        if (_recoverAgain) {
            _recoverAgain = false;
            delay = firstRecoveryDelay;
        } else {
            delay = std::clamp(delay * 2, firstRecoveryDelay, maxRecoveryDelay);
        }
    }
    _recovering = false;
    if (_recoverAgain && !_stopped && !_keyRejected && _accountComplete()) {
        _recoverAgain = false;
        _startRecovery();
    }
}

QCoro::Task<void> RorediSession::reconnectCloud(Credentials credentials) {
    QPointer<RorediSession> self(this);
    _credentials = std::move(credentials);
    _keyRejected = false;
    _current.cloudKeyRejected = false;
    co_await disconnectCloud();
    if (!self || _stopped)
        co_return;
    if (_accountComplete()) {
        try {
            co_await _connectOstrel();
        } catch (const std::exception& e) {
            if (self)
                _showCloudConnectFailure(e, QStringLiteral("reconnect"));
        }
    } else {
        _current.cloudError = credentialsMissing;
        _publish();
    }
}

QCoro::Task<void> RorediSession::_closeCloudLinks() {
    // Taken out of the session first, so nothing reaches them while they close.
    auto client = std::move(_client);
    auto hub = std::move(_hub);
    if (client)
        co_await client->disconnect();
    if (hub)
        co_await hub->disconnect();
    // The client rides on the hub: it goes first.
    client.reset();
    hub.reset();
}

QCoro::Task<void> RorediSession::_dropCloud(std::optional<QString> error) {
    QPointer<RorediSession> self(this);
    co_await _closeCloudLinks();
    if (!self)
        co_return;
    _current.cloudConnected = false;
    _current.state = _current.lanConnected ? RorediConnectionState::lanOnly : RorediConnectionState::offline;
    if (error)
        _current.cloudError = error;
    if (_callbacks.onCloudConnectionChanged)
        _callbacks.onCloudConnectionChanged(false);
    _publish();
}

QCoro::Task<void> RorediSession::disconnectCloud() {
    co_await _dropCloud(std::nullopt);
}

QCoro::Task<void> RorediSession::markCloudDisconnected() {
    co_await _dropCloud(QStringLiteral("Ostrel Cloud connection lost \u2014 reconnecting\u2026"));
}

QCoro::Task<void> RorediSession::reregisterCloud() {
    QPointer<RorediSession> self(this);
    appLog().event(label() + QStringLiteral(": re-registering with Ostrel Cloud"));
    co_await disconnectCloud();
    if (!self)
        co_return;
    _removeLanMjpegFeed();
    {
        RsaKeyPairStore keys(_store.keyFile(_config.id, true), _store.keyFile(_config.id, false));
        co_await keys.deleteKeys();
        if (!self)
            co_return;
    }
    _config.registered = false;
    _config.cloudSerial.reset();
    _current.cloudError.reset();
    if (_callbacks.onConfigChanged)
        co_await _callbacks.onConfigChanged();
    if (!self)
        co_return;
    _publish();
    co_await reconnectCloud(_credentials);
}

// ---- printer reports and the cloud print follow-up ---------------------------------------------

void RorediSession::_onSnapshot(PrinterRuntimeState state) {
    if (_stopped)
        return;
    _handlePrinterState(state);
    const bool cloud = isCloudConnected();
    state.cloudConnected = cloud;
    state.cloudKeyRejected = _keyRejected;
    state.cloudError = _current.cloudError;
    if (!state.cameraHealth && _adapter)
        state.cameraHealth = _adapter->cameraHealth();
    state.state = _connectionState(state.lanConnected, cloud);
    _current = state;
    _publish();
    if (cloud)
        _client->notifyPrinterState(_current);
}

void RorediSession::_handlePrinterState(PrinterRuntimeState& state) {
    int s = state.ostrelStatusCode;
    if (s == OstrelStatus::printing)
        _cloudPrintStarted = true;

    if (s == OstrelStatus::error && _cloudPrintPending && !_cloudPrintStarted) {
        appLog().event(
            label() +
            QStringLiteral(" print rejected before running \u2014 clearing FAILED and reporting idle "
                           "(mid-print failures still report status 12)"));
        if (_adapter)
            spawn(_adapter->dismissTerminalState(), label() + QStringLiteral(": clearing the refused job"));
        _abandonCloudPrint(QStringLiteral("rejected-start"));
        s = OstrelStatus::idle;
        state.ostrelStatusCode = s;
        state.jobId.reset();
        _current.jobId.reset();
    }

    const bool waitingStatus = s == OstrelStatus::idle || s == OstrelStatus::clearBuildPlate;
    const bool graceOver =
        _cloudPrintSentAtMs && appClock().monotonicMs() - *_cloudPrintSentAtMs >= printStartGrace.count();
    if (_cloudPrintPending && !_cloudPrintStarted && state.lanConnected && waitingStatus &&
        _cloudPrintSentAtMs && graceOver) {
        appLog().warn(label() +
                      QStringLiteral(" cloud print never started within 5 min \u2014 reporting it canceled"));
        _abandonCloudPrint(QStringLiteral("never-started"));
    }
    if (_cloudPrintPending && !_cloudPrintStarted && waitingStatus && !graceOver) {
        s = OstrelStatus::preparing;
        state.ostrelStatusCode = s;
        state.progressDetail = QStringLiteral("Preparing");
    }

    const bool active = OstrelStatus::isActive(s);
    const bool hasJob = (_current.jobId && !_current.jobId->isEmpty()) ||
                        (_client && _client->jobId() && !_client->jobId()->isEmpty());
    if (active)
        _completionReported = false;

    auto* hooks = dynamic_cast<FinishedJobHooks*>(_adapter.get());
    if (s == OstrelStatus::clearBuildPlate && _cloudPrintStarted && hasJob && !_completionReported) {
        _completionReported = true;
        if (hooks)
            hooks->cleanupFinishedJobFile();
        if (_client)
            spawn(_client->emitJob(QStringLiteral("completed"), _currentJobId(), state.printSeconds,
                                   state.filamentUsed),
                  label() + QStringLiteral(": job report"));
    }
    if (s == OstrelStatus::idle && _cloudPrintStarted) {
        if (hooks && state.lanConnected)
            hooks->cleanupFinishedJobFile();
        _current.jobId.reset();
        _completionReported = false;
        _cloudPrintPending = false;
    }
    if (_wasActive && !active && (s == OstrelStatus::complete || s == OstrelStatus::idle) &&
        _cloudPrintStarted && hasJob && !_completionReported) {
        _completionReported = true;
        if (_client)
            spawn(_client->emitJob(QStringLiteral("completed"), _currentJobId(), state.printSeconds,
                                   state.filamentUsed),
                  label() + QStringLiteral(": job report"));
        _current.jobId.reset();
    }
    _wasActive = active;
}

void RorediSession::_abandonCloudPrint(const QString& reason) {
    _cloudPrintPending = false;
    _cloudPrintSentAtMs.reset();
    _current.jobId.reset();
    if (!_client)
        return;
    const auto jobId = _client->jobId();
    if (!jobId || jobId->isEmpty()) {
        _client->reportIdleToOstrel(reason);
        return;
    }
    appLog().cloudPrint(label() + QStringLiteral(" ") + reason + QStringLiteral(": reporting jobId=") +
                        *jobId + QStringLiteral(" canceled to Ostrel Cloud"));
    spawn(_reportCanceledThenIdle(QPointer<OstrelSocketClient>(_client.get()), *jobId, reason),
          label() + QStringLiteral(": job report"));
}

QCoro::Task<void> RorediSession::_reportCanceledThenIdle(QPointer<OstrelSocketClient> client, QString jobId,
                                                         QString reason) {
    co_await client->emitJob(QStringLiteral("canceled"), jobId, std::nullopt, std::nullopt);
    if (client)
        client->reportIdleToOstrel(reason);
}

QCoro::Task<void> RorediSession::_onModelDetected(QString model) {
    QPointer<RorediSession> self(this);
    const std::optional<QString> stored = _config.model;
    const bool prusaKeeps =
        _config.type == PrinterType::prusa && stored && PrusaOstrelMake::isOstrelMakeName(*stored);
    if (!prusaKeeps) {
        bool familyKeeps = false;
        if (stored && _config.type == PrinterType::bambu)
            familyKeeps = BambuOstrelMake::isOstrelMakeName(*stored) &&
                          BambuOstrelMake::toOstrelName(stored) == BambuOstrelMake::toOstrelName(model);
        else if (stored && _config.type == PrinterType::elegoo)
            familyKeeps = ElegooOstrelMake::isOstrelMakeName(*stored) &&
                          ElegooOstrelMake::toOstrelName(stored, _config.elegooProtocol) ==
                              ElegooOstrelMake::toOstrelName(model, _config.elegooProtocol);
        if (!familyKeeps && stored != std::optional<QString>(model)) {
            _config.model = model;
            if (_callbacks.onConfigChanged)
                co_await _callbacks.onConfigChanged();
            if (!self)
                co_return;
        }
        if (dynamic_cast<FinishedJobHooks*>(_adapter.get())) {
            co_await _reprobeCamera();
            if (!self)
                co_return;
        } else if (isCloudConnected()) {
            _client->updateCameraAvailable(_adapter ? _adapter->cameraAvailable() : false);
        }
    }
    if (isCloudConnected())
        _client->emitPrinterType();
}

QCoro::Task<void> RorediSession::_reprobeCamera() {
    QPointer<RorediSession> self(this);
    auto* hooks = dynamic_cast<FinishedJobHooks*>(_adapter.get());
    if (!hooks)
        co_return;
    co_await hooks->reprobeCamera();
    if (self)
        co_await _syncLanMjpegFeed(true);
}

QCoro::Task<void> RorediSession::applySavedModel(QString model) {
    QPointer<RorediSession> self(this);
    _config.model = model;
    co_await _reprobeCamera();
    if (!self)
        co_return;
    if (isCloudConnected())
        _client->emitPrinterType();
}

// ---- cloud commands ----------------------------------------------------------------------------

QCoro::Task<void> RorediSession::handleCommand(QString name, Json payload) {
    QPointer<RorediSession> self(this);
    if (!_adapter)
        co_return;
    if (name == QLatin1String("print")) {
        co_await _startPrint(std::move(payload));
    } else if (name == QLatin1String("pause")) {
        // Built before the co_await: g++ 12 destroys temporaries of a conditional inside a
        // co_await expression twice.
        std::optional<QString> type;
        if (hasKey(payload, "type") && !payload["type"].is_null())
            type = jsonText(payload, "type");
        co_await _adapter->pause(type);
    } else if (name == QLatin1String("resume")) {
        co_await _adapter->resume();
    } else if (name == QLatin1String("cancel")) {
        appLog().cloudPrint(QStringLiteral("cancel received from cloud"));
        co_await _adapter->cancel();
        if (!self)
            co_return;
        if (_client)
            _client->reportIdleToOstrel(QStringLiteral("cancel"));
        _current.jobId.reset();
        _publish();
        _pendingTimers.push_back(appClock().singleShot(dismissAfterCancel, [this] {
            if (_adapter && !_stopped)
                spawn(_adapter->dismissTerminalState(),
                      label() + QStringLiteral(": clearing the canceled job"));
        }));
    } else if (name == QLatin1String("bedclean")) {
        appLog().cloudPrint(QStringLiteral("bedclean received from cloud"));
        auto* hooks = dynamic_cast<FinishedJobHooks*>(_adapter.get());
        const std::optional<QString> key = hooks ? hooks->finishedJobKey() : std::nullopt;
        co_await _adapter->confirmPrintRemoval();
        if (!self)
            co_return;
        _rememberPlateCleared(key);
        if (_client)
            _client->acknowledgePlateCleared();
        _current.jobId.reset();
        _current.ostrelStatusCode = OstrelStatus::idle;
        _publish();
    } else if (name == QLatin1String("temperature")) {
        QStringList lines;
        if (hasKey(payload, "tool0"))
            lines << QStringLiteral("M104 S") + jsonText(payload, "tool0");
        if (hasKey(payload, "bed"))
            lines << QStringLiteral("M140 S") + jsonText(payload, "bed");
        if (!lines.isEmpty())
            co_await _adapter->sendGcode(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    } else if (name == QLatin1String("command")) {
        co_await _adapter->sendGcode(jsonText(payload, "command"));
    } else if (name == QLatin1String("customCommand")) {
        QString command = jsonText(payload, "command");
        if (!hasKey(payload, "command") || payload["command"].is_null())
            command = jsonText(payload, "customCommand");
        co_await _adapter->handleCustomCommand(command);
    } else if (name == QLatin1String("jogPrinter")) {
        if (hasKey(payload, "jogPrinter") && payload["jogPrinter"].is_object())
            co_await _adapter->jogPrinter(payload["jogPrinter"]);
    } else if (name == QLatin1String("enableTimelapse")) {
        const bool enable =
            hasKey(payload, "enable") && payload["enable"].is_boolean() && payload["enable"].get<bool>();
        co_await _adapter->enableTimelapse(enable);
    } else if (name == QLatin1String("update")) {
        appLog().warn(QStringLiteral("Cloud update command received \u2014 not supported by bridge"));
    } else if (name == QLatin1String("connectPrinter")) {
        try {
            co_await _adapter->connect();
            if (!self)
                co_return;
            _current.lanConnected = true;
            _current.state =
                isCloudConnected() ? RorediConnectionState::online : RorediConnectionState::lanOnly;
            _publish();
        } catch (const std::exception& e) {
            appLog().error(QStringLiteral("connectPrinter failed: ") + errorText(e));
        }
    }
}

QCoro::Task<void> RorediSession::_startPrint(Json payload) {
    QPointer<RorediSession> self(this);
    const QString jobId = jsonText(payload, "jobId");
    appLog().event(QStringLiteral("Starting cloud print on %1 jobId=%2 gcode=%3 stl=%4")
                       .arg(label(), jobId,
                            hasKey(payload, "gcodeFile") ? QStringLiteral("true") : QStringLiteral("false"),
                            hasKey(payload, "stlFile") ? QStringLiteral("true") : QStringLiteral("false")));
    _cloudPrintStarted = false;
    try {
        co_await _adapter->startCloudPrint(payload, _printerDirectory);
        if (!self)
            co_return;
        _current.jobId = jobId;
        _current.ostrelStatusCode = OstrelStatus::preparing;
        _cloudPrintPending = true;
        _cloudPrintSentAtMs = appClock().monotonicMs();
        _cloudPrintStarted = false;
        _publish();
        appLog().cloudPrint(QStringLiteral("cloud print started jobId=") + jobId);
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        appLog().error(QStringLiteral("cloud print failed for %1: %2").arg(label(), errorText(e)));
        appLog().debug(QStringLiteral("cloud print stack: ") + errorStackTrace(e));
        _abandonCloudPrint(QStringLiteral("send-failed"));
    }
}

// ---- plate cleared -------------------------------------------------------------------------------

void RorediSession::_rememberPlateCleared(const std::optional<QString>& key) {
    if (!key || key->isEmpty())
        return;
    _plateClearedKey = key;
    QSaveFile file(_printerDirectory + QStringLiteral("/plate_cleared"));
    QString problem;
    if (!file.open(QIODevice::WriteOnly))
        problem = file.errorString();
    else if (file.write(key->toUtf8()) < 0 || !file.commit())
        problem = file.errorString();
    if (!problem.isEmpty())
        appLog().warn(label() + QStringLiteral(": could not save plate-cleared: ") + problem);
}

bool RorediSession::_plateAlreadyCleared() const {
    auto* hooks = dynamic_cast<FinishedJobHooks*>(_adapter.get());
    if (!hooks)
        return false;
    const auto key = hooks->finishedJobKey();
    return key && _plateClearedKey && *key == *_plateClearedKey;
}

// ---- LAN MJPEG feed ----------------------------------------------------------------------------

QCoro::Task<std::optional<QByteArray>> RorediSession::_feedFrame() {
    QPointer<RorediSession> self(this);
    if (!_adapter)
        co_return std::nullopt;
    const auto path = co_await _adapter->captureCameraFrame();
    if (!path)
        co_return std::nullopt;
    QFile file(*path);
    std::optional<QByteArray> bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    file.close();
    QFile::remove(*path);
    co_return bytes;
}

QCoro::Task<void> RorediSession::_syncLanMjpegFeed(bool resyncHello) {
    QPointer<RorediSession> self(this);
    if (_stopped || !_mjpegServer) {
        _removeLanMjpegFeed();
        co_return;
    }
    const QString serial = _config.cloudSerial.value_or(QString()).trimmed();
    const bool wantsFeed =
        _config.type == PrinterType::bambu ||
        (_config.type == PrinterType::elegoo && _config.elegooProtocol == ElegooProtocol::cc2);
    if (!wantsFeed || serial.isEmpty()) {
        _removeLanMjpegFeed();
        co_return;
    }
    if (_feedKey && *_feedKey != serial)
        _removeLanMjpegFeed();
    _mjpegServer->registerFeed(
        serial, [this]() { return _feedFrame(); }, {_config.lanSerial},
        [this]() -> std::shared_ptr<JpegFrameStream> {
            auto stream = _adapter ? _adapter->liveCameraStream() : nullptr;
            return stream ? stream : JpegFrameStream::empty();
        });
    _feedKey = serial;
    if (resyncHello && isCloudConnected())
        co_await _client->resyncCamUrl();
    Q_UNUSED(self);
}

void RorediSession::_removeLanMjpegFeed() {
    if (_feedKey && _mjpegServer)
        _mjpegServer->unregisterFeed(*_feedKey);
    _feedKey.reset();
}

// ---- stop ----------------------------------------------------------------------------------------

QCoro::Task<void> RorediSession::stop() {
    QPointer<RorediSession> self(this);
    _stopped = true;
    _recoverAgain = false;
    _retryTimer.reset();
    _pendingTimers.clear();
    _removeLanMjpegFeed();
    auto adapter = std::move(_adapter);
    if (adapter)
        co_await adapter->disconnect();
    if (!self)
        co_return;
    co_await _closeCloudLinks();
    if (!self)
        co_return;
    _current = PrinterRuntimeState::empty();
    _publish();
}

QCoro::Task<void> RorediSession::unbind() {
    QPointer<RorediSession> self(this);
    if (_client) {
        try {
            co_await _client->unregister();
        } catch (const std::exception& e) {
            if (self)
                appLog().warn(label() + QStringLiteral(": could not unregister from Ostrel Cloud: ") +
                              errorText(e));
        }
        if (!self)
            co_return;
    }
    co_await stop();
}

std::optional<QDateTime> RorediSession::lastSnapshotUploadAt() const {
    return _client ? _client->lastSnapshotUploadAt() : std::nullopt;
}
std::optional<QString> RorediSession::lastSnapshotFailure() const {
    return _client ? _client->lastSnapshotFailure() : std::nullopt;
}
std::optional<QDateTime> RorediSession::lastSnapshotFailureAt() const {
    return _client ? _client->lastSnapshotFailureAt() : std::nullopt;
}
