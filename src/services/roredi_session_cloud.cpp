// The cloud link of RorediSession: connect, recovery, reconnect, drop, re-registration and the
// job reports that wait for the link.
#include "services/roredi_session.h"

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "ostrel/lan_mjpeg_server.h"
#include "ostrel/ostrel_camera_uploader.h"
#include "ostrel/ostrel_cloud_hub.h"
#include "ostrel/rsa_key_pair_store.h"
#include "platform/credential_store.h"

#include <QMetaObject>

#include <algorithm>
#include <utility>

namespace {

// Shown as the printer's cloud error when _reconnect finds the email or PIN empty; no connect
// attempt is made until credentials with both arrive.
const QString credentialsMissing =
    QStringLiteral("Ostrel Cloud email and PIN not configured \u2014 open Credentials");

} // namespace

// The one gate for recovery and its retries: a stopped session, a rejected key (cleared only by
// _reconnect) or an incomplete account means no further attempt.
bool RorediSession::_cloudWanted() const {
    return !_stopped && !_keyRejected && _accountComplete();
}

// Expects the previous links closed (by _connectCloud).
QCoro::Task<void> RorediSession::_connectOstrel() {
    // Two guards: alive ends with the session or stop(), link ends when _closeCloudLinks renews
    // _cloudLink, so a drop or a newer attempt during any await here makes this attempt return
    // without touching the links that replaced it.
    auto alive = _lifetime.guard();
    auto link = _cloudLink.guard();
    // The hub's lost-connection callback goes to onHubDisconnected, which schedules
    // markCloudDisconnected and recovery.
    _hub = std::make_unique<OstrelCloudHub>(
        _credentials, [this](std::optional<QString> reason) { onHubDisconnected(std::move(reason)); });
    // The key pair's two files are named by the printer's id, one call with true and one with
    // false.
    _keys = std::make_unique<RsaKeyPairStore>(_store.keyFile(_config.id, true),
                                              _store.keyFile(_config.id, false));
    co_await _syncLanMjpegFeed();
    if (!alive || !link)
        co_return;

    // Camera availability is fixed when the client is made (false without a driver); later changes
    // go through updateCameraAvailable or a camera reprobe.
    _client = std::make_unique<OstrelSocketClient>(*_hub, _config, *_keys, _clientCallbacks(),
                                                   _adapter ? _adapter->cameraAvailable() : false);
    _client->setCameraUploaderFactory(
        [](OstrelCameraUploaderHost& host) -> std::unique_ptr<OstrelCameraUploaderInterface> {
            return std::make_unique<OstrelCameraUploader>(host);
        });
    // The new client goes on following the job the previous one followed.
    if (const auto job = _followUp.jobId())
        _client->continueJob(*job, _followUp.started());
    // Both guards are checked again after the handshake, because stop, a drop or a newer attempt
    // can close the links while it runs.
    co_await _client->connect();
    if (!alive || !link)
        co_return;
    // Synced again with resyncHello set once the client is connected, so the feed is announced
    // over the new link.
    co_await _syncLanMjpegFeed(true);
}

// Recovery passes recoverOnFailure false because its own loop retries; reconnectCloud passes true
// so a failed manual reconnect starts recovery.
QCoro::Task<void> RorediSession::_connectCloud(QString what, bool recoverOnFailure) {
    auto alive = _lifetime.guard();
    // Closing first renews _cloudLink, which supersedes any attempt still connecting before this
    // one takes its own link guard below.
    co_await _closeCloudLinks();
    if (!alive)
        co_return;
    // Closing the links again (a drop, a newer attempt, stop) supersedes this attempt: it then
    // publishes nothing and leaves recovery to whoever superseded it.
    auto link = _cloudLink.guard();
    try {
        co_await _connectOstrel();
    } catch (const std::exception& e) {
        // A superseded attempt stays silent: only the current attempt shows and logs its failure.
        if (!alive || !link)
            co_return;
        _showCloudConnectFailure(e, what);
    }
    if (!alive || !link)
        co_return;
    // Checks isCloudConnected rather than the absence of an exception, so a connect that returned
    // without authenticating also starts recovery.
    if (recoverOnFailure && _cloudWanted() && !isCloudConnected())
        _startRecovery();
}

// Puts the failure into the state shown for the printer and logs it; the stack trace goes only to
// the debug log.
void RorediSession::_showCloudConnectFailure(const std::exception& error, const QString& what) {
    _current.cloudError = QStringLiteral("Ostrel Cloud connect failed: ") + errorText(error);
    _publish();
    appLog().error(QStringLiteral("Ostrel Cloud %1 failed for %2: %3").arg(what, label(), errorText(error)));
    appLog().debug(QStringLiteral("Ostrel Cloud %1 stack: ").arg(what) + errorStackTrace(error));
}

// After a key rejection or stop the loss is ignored, so a refused key is never retried from here.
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
            // Checked again, since stop or a key rejection may land between the notification and
            // this queued call.
            if (_stopped || _keyRejected)
                return;
            spawn(markCloudDisconnected(), label() + QStringLiteral(": dropping the lost cloud connection"));
            // Recovery starts at once but its first attempt only runs after firstRecoveryDelay, by
            // which time the drop above has usually closed the links.
            _startRecovery();
        },
        Qt::QueuedConnection);
}

void RorediSession::_startRecovery() {
    spawn(_recoverCloud(), label() + QStringLiteral(": cloud recovery"));
}

// Only one loop runs: a call while it runs just sets _recoverAgain, which resets the delay for the
// next round or, if the loop has ended, starts a fresh one.
QCoro::Task<void> RorediSession::_recoverCloud() {
    auto alive = _lifetime.guard();
    if (_recovering) {
        _recoverAgain = true;
        co_return;
    }
    _recovering = true;
    // Waits grow after each failed attempt: 2, 4, 8, 16, 32, then 60 s (64 clamped) for every
    // further try.
    Duration delay = firstRecoveryDelay;
    while (_cloudWanted()) {
        co_await appClock().sleep(delay);
        if (!alive)
            co_return;
        if (!_cloudWanted())
            break;
        // Another path (manual reconnect, new credentials) may have connected during the sleep;
        // the loop then ends without touching the link.
        if (isCloudConnected())
            break; // someone else reconnected meanwhile
        appLog().info(label() + QStringLiteral(": recovering Ostrel Cloud socket"));
        try {
            // recoverOnFailure false, so _connectCloud does not spawn a second recovery while this
            // loop is still retrying.
            co_await _reconnect(_credentials, false);
            if (!alive)
                co_return;
            if (isCloudConnected()) {
                appLog().info(label() + QStringLiteral(": Ostrel Cloud recovery OK"));
                break;
            }
        } catch (const std::exception& e) {
            if (!alive)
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
    // A request that came in while the last round was finishing would otherwise be lost, since
    // _recovering was still true when it arrived.
    if (_recoverAgain && _cloudWanted()) {
        _recoverAgain = false;
        _startRecovery();
    }
}

QCoro::Task<void> RorediSession::reconnectCloud(Credentials credentials) {
    co_await _reconnect(std::move(credentials), true);
}

QCoro::Task<void> RorediSession::_reconnect(Credentials credentials, bool recoverOnFailure) {
    auto alive = _lifetime.guard();
    _credentials = std::move(credentials);
    // New credentials or a re-register clear a key rejection, so connecting is tried again.
    _keyRejected = false;
    _current.cloudKeyRejected = false;
    co_await disconnectCloud();
    if (!alive || _stopped)
        co_return;
    // An incomplete account leaves the cloud dropped and shows the missing-credentials error
    // instead of connecting.
    if (!_accountComplete()) {
        _current.cloudError = credentialsMissing;
        _publish();
        co_return;
    }
    co_await _connectCloud(QStringLiteral("reconnect"), recoverOnFailure);
}

// Renewing first ends the link guard of every attempt that is still awaiting over the old links.
QCoro::Task<void> RorediSession::_closeCloudLinks() {
    // Taken out of the session first, so nothing reaches them while they close; attempts still
    // connecting over them are superseded.
    _cloudLink.renew();
    auto client = std::move(_client);
    auto hub = std::move(_hub);
    if (client) {
        // A failing disconnect is only logged, so the hub is still closed and both objects are
        // still released.
        try {
            co_await client->disconnect();
        } catch (const std::exception& e) {
            appLog().warn(QStringLiteral("Ostrel client disconnect failed: ") + errorText(e));
        }
    }
    if (hub) {
        try {
            co_await hub->disconnect();
        } catch (const std::exception& e) {
            appLog().warn(QStringLiteral("Ostrel hub disconnect failed: ") + errorText(e));
        }
    }
    // The client rides on the hub: it goes first.
    client.reset();
    hub.reset();
}

// Shared by disconnectCloud (keeps the last cloud error) and markCloudDisconnected (shows a
// lost-connection error).
QCoro::Task<void> RorediSession::_dropCloud(std::optional<QString> error) {
    auto alive = _lifetime.guard();
    co_await _closeCloudLinks();
    if (!alive)
        co_return;
    _current.cloudConnected = false;
    // The connection state falls back to lanOnly or offline depending only on the LAN side.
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

// Order: drop the link, remove the LAN feed, delete the key pair, clear the registration and save
// it, then reconnect, which also clears any key rejection.
QCoro::Task<void> RorediSession::reregisterCloud() {
    auto alive = _lifetime.guard();
    appLog().event(label() + QStringLiteral(": re-registering with Ostrel Cloud"));
    co_await disconnectCloud();
    if (!alive)
        co_return;
    _removeLanMjpegFeed();
    {
        // A local key store used only for the deletion; it ends with the block, before the
        // registration is cleared.
        RsaKeyPairStore keys(_store.keyFile(_config.id, true), _store.keyFile(_config.id, false));
        co_await keys.deleteKeys();
        if (!alive)
            co_return;
    }
    _config.registered = false;
    _config.cloudSerial.reset();
    _current.cloudError.reset();
    if (_callbacks.onConfigChanged)
        co_await _callbacks.onConfigChanged();
    if (!alive)
        co_return;
    _publish();
    co_await reconnectCloud(_credentials);
}

// ---- job reports -------------------------------------------------------------------------------

void RorediSession::_reportJob(const JobReport& report, std::optional<QString> idleReason) {
    // A report that add refuses is only logged as not reported again; the send pass below still
    // runs for anything else queued.
    if (!_jobReports->add(report))
        appLog().debug(QStringLiteral("%1: job %2 jobId=%3 not reported again")
                           .arg(label(), report.state, report.jobId));
    else if (!isCloudConnected())
        appLog().event(QStringLiteral("%1: job %2 jobId=%3 kept until Ostrel Cloud is back")
                           .arg(label(), report.state, report.jobId));
    if (const auto& problem = _jobReports->saveProblem())
        appLog().warn(label() + QStringLiteral(": could not save job reports: ") + *problem);
    // The idle reason waits until a send pass has emptied the queue; a later reason replaces an
    // earlier one still waiting.
    if (idleReason)
        _idleAfterReports = idleReason;
    // Spawned on every report; if a pass is already running this one returns at once and the
    // running loop picks up the new report.
    spawn(_sendJobReports(), label() + QStringLiteral(": job reports"));
}

QCoro::Task<void> RorediSession::_sendJobReports() {
    if (_sendingJobReports)
        co_return; // the running pass takes the new report too
    auto alive = _lifetime.guard();
    _sendingJobReports = true;
    // _client is only used while isCloudConnected holds; the loop ends on an empty queue or a lost
    // link, and what is left waits for the next authentication.
    while (isCloudConnected() && !_jobReports->empty()) {
        // Out of the queue (and its file) before the socket sees it: sent at most once.
        const JobReport report = *_jobReports->take();
        const std::optional<QString> jobId = report.jobId;
        const bool sent =
            co_await _client->emitJob(report.state, jobId, report.printSeconds, report.filamentUsed);
        if (!alive)
            co_return;
        // A report the socket did not take goes back into the queue and the pass stops, leaving it
        // for the next pass.
        if (!sent) {
            _jobReports->giveBack(report);
            break;
        }
    }
    _sendingJobReports = false;
    if (const auto& problem = _jobReports->saveProblem())
        appLog().warn(label() + QStringLiteral(": could not save job reports: ") + *problem);
    // The idle reason is taken even when it is not sent, so it is reported at most once and only
    // when the queue has emptied.
    const auto idleReason = std::exchange(_idleAfterReports, std::nullopt);
    if (idleReason && _client && _jobReports->empty())
        _client->reportIdleToOstrel(*idleReason);
}
