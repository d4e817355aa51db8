// The session's answers to the cloud client's callbacks. Every asynchronous answer is a named
// member coroutine: the callbacks only forward to it, so no coroutine reads a lambda's captures.
#include "services/roredi_session.h"

#include "core/app_logger.h"
#include "core/task_runner.h"
#include "ostrel/lan_mjpeg_server.h"
#include "ostrel/ostrel_custom_commands.h"

#include <QMetaObject>

namespace {

QCoro::Task<std::optional<QString>> nothing() {
    co_return std::nullopt;
}

} // namespace

std::optional<QString> RorediSession::_currentJobId() const {
    if (_client) {
        const auto id = _client->jobId();
        if (id && !id->isEmpty())
            return id;
    }
    if (const auto followed = _followUp.jobId())
        return followed;
    return _current.jobId;
}

OstrelSocketClient::Callbacks RorediSession::_clientCallbacks() {
    OstrelSocketClient::Callbacks cb;
    cb.onAuthChanged = [this](bool authenticated) { _onAuthChanged(authenticated); };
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
    cb.captureFrame = [this] { return _adapter ? _adapter->captureCameraFrame() : nothing(); };
    cb.fetchTimelapseFile = [this] {
        return _adapter ? _adapter->fetchTimelapseFile(_printerDirectory) : nothing();
    };
    cb.onRegistered = [this](QString serial) { return _onRegistered(std::move(serial)); };
    cb.onError = [this](QString text) {
        _current.cloudError = text;
        _publish();
    };
    cb.onDeleted = [this] { return _onDeleted(); };
    cb.onRegistrationCleared = [this] { return _onRegistrationCleared(); };
    cb.onKeyRejected = [this](QString reason) { _onKeyRejected(reason); };
    cb.firmwareVersion = [this] { return _adapter ? _adapter->firmwareVersion() : std::nullopt; };
    if (_config.type == PrinterType::elegoo || _config.type == PrinterType::qidi ||
        _config.type == PrinterType::snapmaker)
        cb.statusGate = [this] { return !_adapter || _adapter->runtimeState().lanConnected; };
    cb.plateAlreadyCleared = [this] { return _plateAlreadyCleared(); };
    cb.camUrl = [this] { return _camUrl(); };
    cb.onJobReported = [this](QString jobId) { _jobReports->noteTaken(jobId); };
    // A refused print is answered like every other job of the session: once, kept while the
    // cloud link is down.
    cb.onPrintRefused = [this](QString jobId) {
        _reportJob({QStringLiteral("canceled"), jobId, std::nullopt, std::nullopt}, std::nullopt);
    };
    cb.jobAnswered = [this](QString jobId) { return _jobReports->taken(jobId); };
    return cb;
}

void RorediSession::_onAuthChanged(bool authenticated) {
    _current.cloudConnected = authenticated;
    if (authenticated)
        _current.cloudError.reset();
    _current.state = _connectionState(_current.lanConnected, authenticated);
    if (_callbacks.onCloudConnectionChanged)
        _callbacks.onCloudConnectionChanged(authenticated);
    _publish();
    // A new client knows the printer only from the reports it is handed: give it the last one,
    // so that it counts a busy printer busy even when no report follows (printer out of reach).
    if (authenticated && _client && _client->authenticated())
        _client->notifyPrinterState(_current);
    if (authenticated && !_jobReports->empty()) {
        // The reports kept while the link was down go out once the client has finished its hello.
        QMetaObject::invokeMethod(
            this, [this] { spawn(_sendJobReports(), label() + QStringLiteral(": job reports")); },
            Qt::QueuedConnection);
    }
}

QCoro::Task<void> RorediSession::_onRegistered(QString serial) {
    auto alive = _lifetime.guard();
    _config.cloudSerial = serial;
    _config.registered = true;
    _current.cloudError.reset();
    co_await _syncLanMjpegFeed();
    if (!alive)
        co_return;
    if (_callbacks.onConfigChanged)
        co_await _callbacks.onConfigChanged();
    if (alive)
        _publish();
}

QCoro::Task<void> RorediSession::_onDeleted() {
    _removeLanMjpegFeed();
    _config.registered = false;
    _config.cloudSerial.reset();
    if (_callbacks.onConfigChanged)
        co_await _callbacks.onConfigChanged();
}

QCoro::Task<void> RorediSession::_onRegistrationCleared() {
    auto alive = _lifetime.guard();
    _removeLanMjpegFeed();
    _config.registered = false;
    _config.cloudSerial.reset();
    _current.cloudError = QStringLiteral("Printer removed from Ostrel Cloud \u2014 re-registering\u2026");
    // The client dropped its authentication with the old registration.
    _current.cloudConnected = false;
    _current.state = _connectionState(_current.lanConnected, false);
    if (_callbacks.onCloudConnectionChanged)
        _callbacks.onCloudConnectionChanged(false);
    if (_callbacks.onConfigChanged)
        co_await _callbacks.onConfigChanged();
    if (alive)
        _publish();
}

void RorediSession::_onKeyRejected(const QString& reason) {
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
        [this] { spawn(disconnectCloud(), label() + QStringLiteral(": dropping the rejected cloud link")); },
        Qt::QueuedConnection);
}

QCoro::Task<std::optional<QString>> RorediSession::_camUrl() {
    if (!_mjpegServer)
        return nothing();
    return _mjpegServer->streamUrlFor(label(), _config.ipAddress);
}
