// Start, the LAN side and stop of RorediSession.
#include "services/roredi_session.h"

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "ostrel/lan_mjpeg_server.h"
#include "ostrel/ostrel_cloud_hub.h"
#include "ostrel/rsa_key_pair_store.h"
#include "platform/credential_store.h"
#include "printers/access_code_rejected.h"
#include "services/adapter_factory.h"

namespace {

// Set as the cloud error when the account email or PIN is incomplete.
const QString credentialsMissing =
    QStringLiteral("Ostrel Cloud email and PIN not configured \u2014 open Credentials");

} // namespace

// Keeps a reference to the stored record, which `onAuthModeResolved` writes into. A null
// `adapterFactory` falls back to `createAdapter`.
RorediSession::RorediSession(PrinterConfig& config, Credentials credentials, LanMjpegServer* mjpegServer,
                             Callbacks callbacks, CredentialStore& store, AdapterFactory adapterFactory)
    : _config(config), _credentials(std::move(credentials)), _mjpegServer(mjpegServer),
      _callbacks(std::move(callbacks)), _store(store),
      _adapterFactory(adapterFactory ? std::move(adapterFactory) : AdapterFactory(&createAdapter)) {}

RorediSession::~RorediSession() {
    // The MJPEG feed is removed before the client and hub are released.
    _removeLanMjpegFeed();
    // The client rides on the hub: it goes first.
    _client.reset();
    _hub.reset();
}

// Same rule as the manager's log label: a non-empty cloud serial, else the LAN serial.
QString RorediSession::label() const {
    if (_config.cloudSerial && !_config.cloudSerial->isEmpty())
        return *_config.cloudSerial;
    return _config.lanSerial;
}

// Cloud without LAN still counts as offline.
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

// True only when a client exists and reports it is authenticated.
bool RorediSession::isCloudConnected() const {
    return _client && _client->authenticated();
}

// ---- start and the LAN side --------------------------------------------------------------------

QCoro::Task<void> RorediSession::start() {
    // Clears a previous stop. The id is validated as a path component before it becomes part of
    // the per-printer data directory, which holds the plate-cleared state and the job report
    // queue.
    _stopped = false;
    if (!isSafePathComponent(_config.id))
        throw RorediError(QStringLiteral("Invalid printer id \"%1\"").arg(_config.id));
    _printerDirectory = _store.dataDirectory() + QLatin1Char('/') + _config.id;
    makePrivateDirectory(_printerDirectory);
    _plateCleared.load(_printerDirectory);
    _jobReports =
        std::make_unique<JobReportQueue>(_printerDirectory + QLatin1Char('/') + JobReportQueue::fileName());

    PrinterAdapterCallbacks callbacks;
    // The adapter callbacks capture `this`.
    callbacks.onSnapshot = [this](const PrinterRuntimeState& state) { _onSnapshot(state); };
    callbacks.onFirmwareDetected = [this](const QString&) {
        if (_client)
            _client->emitSetVersion();
    };
    callbacks.onModelDetected = [this](const QString& model) {
        spawn(_onModelDetected(model), label() + QStringLiteral(": model update"));
    };
    callbacks.onAuthModeResolved = [this](PrusaAuthMode mode) {
        // The driver keeps its own copy of the record: the stored one learns the mode here.
        _config.prusaAuthMode = mode;
        if (_callbacks.onConfigChanged)
            spawn(_callbacks.onConfigChanged(), label() + QStringLiteral(": saving the printer list"));
    };
    // Read on each call, so later changes to the stored cloud serial are seen.
    callbacks.cloudSerial = [this] { return _config.cloudSerial; };
    // If no adapter can be made, the printer stays offline with the reason as its cloud error. No
    // retry is scheduled, and `_connectLanThenCloud` returns at once because `_adapter` is null.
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
    // The backoff restarts at its first step on each start.
    _retryDelay = firstLanRetryDelay;
    co_await _connectLanThenCloud();
}

// Cancels any pending retry before connecting. On failure it publishes an empty state carrying the
// access-code-rejected flag and schedules another attempt after `_retryDelay`. It then doubles the
// delay up to maxLanRetryDelay, giving d, 2d, 4d and so on until the cap. `alive` turns false once
// `stop` renews the lifetime.
QCoro::Task<void> RorediSession::_connectLanThenCloud() {
    auto alive = _lifetime.guard();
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
    if (!alive)
        co_return;

    if (lanError) {
        const QString text = errorText(lanError);
        appLog().warn(QStringLiteral("LAN connect failed for %1 at %2: %3 \u2014 retrying in %4s")
                          .arg(label(), _config.ipAddress, text)
                          .arg(std::chrono::duration_cast<std::chrono::seconds>(_retryDelay).count()));
        bool rejected = false;
        try {
            // Rethrown only to tell an `AccessCodeRejected` apart from other failures.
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

    // LAN is up: the session adopts the adapter's state as lanOnly with no cloud error until the
    // cloud step runs.
    _current = _adapter->runtimeState();
    _current.cloudConnected = false;
    _current.cloudError.reset();
    _current.state = RorediConnectionState::lanOnly;
    _publish();
    appLog().info(QStringLiteral("LAN bridge up for ") + label());

    // With an incomplete account the session stays lanOnly with the message set; no cloud attempt
    // or retry follows.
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
    co_await _connectCloud(QStringLiteral("connect"), true);
}

// Acts only while a retry is waiting and the session is not stopped. It drops that timer, resets
// the backoff and reconnects now.
void RorediSession::retryLanNow() {
    if (!_retryTimer || _stopped)
        return;
    _retryTimer.reset();
    _retryDelay = firstLanRetryDelay;
    spawn(_connectLanThenCloud(), label() + QStringLiteral(": LAN retry"));
}

// ---- stop ----------------------------------------------------------------------------------------

QCoro::Task<void> RorediSession::stop() {
    // Renewing the lifetime invalidates the guards held by earlier work. The guard taken
    // afterwards lets this stop continue unless the lifetime is renewed again.
    _stopped = true;
    _recoverAgain = false;
    // Work in flight (LAN connect, cloud connect, recovery, commands) ends at its next check.
    _lifetime.renew();
    auto alive = _lifetime.guard();
    _retryTimer.reset();
    _dismissTimer.reset();
    _removeLanMjpegFeed();
    // Moved out first, so `_adapter` is null while disconnecting and a concurrent LAN attempt
    // finds nothing to connect.
    if (auto adapter = std::move(_adapter)) {
        try {
            co_await adapter->disconnect();
        } catch (const std::exception& e) {
            appLog().warn(label() + QStringLiteral(": closing the printer link failed: ") + errorText(e));
        }
        if (!alive)
            co_return;
    }
    co_await _closeCloudLinks();
    if (!alive)
        co_return;
    // Publishes an empty runtime state once both links are closed.
    _current = PrinterRuntimeState::empty();
    _publish();
}

// Unregisters from the cloud first; a failure is only logged, and stop runs regardless unless the
// lifetime ended meanwhile.
QCoro::Task<void> RorediSession::unbind() {
    auto alive = _lifetime.guard();
    if (_client) {
        try {
            co_await _client->unregister();
        } catch (const std::exception& e) {
            if (alive)
                appLog().warn(label() + QStringLiteral(": could not unregister from Ostrel Cloud: ") +
                              errorText(e));
        }
        if (!alive)
            co_return;
    }
    co_await stop();
}

// These snapshot accessors return nullopt whenever there is no cloud client.
std::optional<QDateTime> RorediSession::lastSnapshotUploadAt() const {
    return _client ? _client->lastSnapshotUploadAt() : std::nullopt;
}
std::optional<QDateTime> RorediSession::lastSnapshotFailureAt() const {
    return _client ? _client->lastSnapshotFailureAt() : std::nullopt;
}
std::optional<QString> RorediSession::lastSnapshotFailure() const {
    return _client ? _client->lastSnapshotFailure() : std::nullopt;
}
