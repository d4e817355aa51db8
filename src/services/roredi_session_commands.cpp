// Cloud commands, printer reports and the cloud-print follow-up of RorediSession, and the printer
// model the driver detects.
#include "services/roredi_session.h"

#include "core/app_logger.h"
#include "core/bambu_ostrel_make.h"
#include "core/elegoo_ostrel_make.h"
#include "core/prusa_ostrel_make.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"

#include <algorithm>

namespace {

// Only JSON objects have keys: a null, array or scalar payload counts as missing every key.
bool hasKey(const Json& payload, const char* key) {
    return payload.is_object() && payload.contains(key);
}

} // namespace

using FollowUpKind = CloudPrintFollowUp::Action::Kind;

// ---- printer reports and the cloud print follow-up ---------------------------------------------

void RorediSession::_onSnapshot(PrinterRuntimeState state) {
    // Reports from the driver after stop are dropped, so nothing is published for a stopped
    // session.
    if (_stopped)
        return;
    // The follow-up sees each report first, so its actions (completion or cancel reports,
    // clean-ups) run before the new state is published.
    _carryOut(_followUp.report(state, appClock().monotonicMs()));
    const bool cloud = isCloudConnected();
    // The cloud fields come from the session, not from the driver: whatever the driver put there
    // is overwritten.
    state.cloudConnected = cloud;
    state.cloudKeyRejected = _keyRejected;
    state.cloudError = _current.cloudError;
    if (!state.cameraHealth && _adapter)
        state.cameraHealth = _adapter->cameraHealth();
    state.state = _connectionState(state.lanConnected, cloud);
    _current = state;
    _publish();
    // The client is told only while connected; a client that authenticates later receives _current
    // from _onAuthChanged.
    if (cloud)
        _client->notifyPrinterState(_current);
}

void RorediSession::_carryOut(const CloudPrintFollowUp::Actions& actions) {
    for (const auto& action : actions) {
        switch (action.kind) {
        // The refused job's terminal state is cleared on the printer in the background; without a
        // driver nothing happens.
        case FollowUpKind::dismissTerminalState:
            if (_adapter)
                spawn(_adapter->dismissTerminalState(),
                      label() + QStringLiteral(": clearing the refused job"));
            break;
        case FollowUpKind::cleanUpFinishedJobFile:
            if (auto* file = _adapter ? _adapter->finishedJobFile() : nullptr)
                file->cleanupFinishedJobFile();
            break;
        case FollowUpKind::reportCompleted:
            // A completed report carries print time and filament and no idle reason.
            _reportJob({QStringLiteral("completed"), action.jobId, action.printSeconds, action.filamentUsed},
                       std::nullopt);
            break;
        case FollowUpKind::abandon:
            if (action.reason == QLatin1String("rejected-start"))
                appLog().event(
                    label() +
                    QStringLiteral(" print rejected before running \u2014 clearing FAILED and reporting "
                                   "idle (mid-print failures still report status 12)"));
            else if (action.reason == QLatin1String("never-started"))
                appLog().warn(label() +
                              QStringLiteral(" cloud print never started within 5 min \u2014 reporting "
                                             "it canceled"));
            _current.jobId.reset();
            // With no job id there is nothing to report as canceled, so only idle is reported, and
            // only when a client exists.
            if (action.jobId.isEmpty()) {
                if (_client)
                    _client->reportIdleToOstrel(action.reason);
                break;
            }
            appLog().cloudPrint(label() + QLatin1Char(' ') + action.reason +
                                QStringLiteral(": reporting jobId=") + action.jobId +
                                QStringLiteral(" canceled to Ostrel Cloud"));
            // The reason doubles as the idle reason, so idle is reported only after the canceled
            // report has left the queue.
            _reportJob({QStringLiteral("canceled"), action.jobId, std::nullopt, std::nullopt}, action.reason);
            break;
        case FollowUpKind::stopPrinterJob:
            appLog().cloudPrint(
                label() + QStringLiteral(" jobId=") + action.jobId +
                QStringLiteral(" reached the printer after the cloud canceled it \u2014 stopping it"));
            // Stopping the printer and reporting the job canceled run independently: the report
            // does not wait for the stop to succeed.
            spawn(_stopPrinterJob(), label() + QStringLiteral(": stopping the canceled job"));
            _reportJob({QStringLiteral("canceled"), action.jobId, std::nullopt, std::nullopt}, action.reason);
            break;
        case FollowUpKind::reportSuperseded:
            appLog().cloudPrint(
                label() + QStringLiteral(" jobId=") + action.jobId +
                QStringLiteral(" never finished before the next cloud print \u2014 reporting it "
                               "canceled"));
            // No idle reason here: the next cloud print is already taking over the printer.
            _reportJob({QStringLiteral("canceled"), action.jobId, std::nullopt, std::nullopt}, std::nullopt);
            break;
        }
    }
}

QCoro::Task<void> RorediSession::_stopPrinterJob() {
    auto alive = _lifetime.guard();
    if (!_adapter)
        co_return;
    try {
        // A failing cancel is only logged; the terminal state is still dismissed later.
        co_await _adapter->cancel();
    } catch (const std::exception& e) {
        if (alive)
            appLog().warn(label() + QStringLiteral(": stopping the canceled job failed: ") + errorText(e));
    }
    if (alive)
        _dismissLater();
}

void RorediSession::_dismissLater() {
    // One pending clean-up at a time: a later cancel moves it.
    _dismissTimer = appClock().singleShot(dismissAfterCancel, [this] {
        if (_adapter && !_stopped)
            spawn(_adapter->dismissTerminalState(), label() + QStringLiteral(": clearing the canceled job"));
    });
}

void RorediSession::_armStartGrace() {
    const auto endsAt = _followUp.startGraceEndsAtMs();
    // No grace pending: any armed timer is dropped.
    if (!endsAt) {
        _startGraceTimer.reset();
        return;
    }
    // Clamped at zero: with the grace ending at 305000 ms and the clock at 300000 the timer waits
    // 5000 ms, at 310000 it fires at once.
    const qint64 left = std::max<qint64>(0, *endsAt - appClock().monotonicMs());
    _startGraceTimer = appClock().singleShot(Duration(left), [this] { _onStartGraceOver(); });
}

void RorediSession::_onStartGraceOver() {
    if (_stopped || !_adapter || !_followUp.pending())
        return;
    const auto endsAt = _followUp.startGraceEndsAtMs();
    // The grace end still lies ahead (the timer fired early or the end moved), so the timer is
    // armed again for what remains.
    if (endsAt && *endsAt > appClock().monotonicMs()) {
        _armStartGrace();
        return;
    }
    // The printer's latest state, as if it had reported it again now.
    _onSnapshot(_adapter->runtimeState());
}

// ---- the model ---------------------------------------------------------------------------------

QCoro::Task<void> RorediSession::_onModelDetected(QString model) {
    auto alive = _lifetime.guard();
    const std::optional<QString> stored = _config.model;
    // A Prusa whose stored model is an Ostrel make name keeps it: no save, no camera change, only
    // the printer type is sent below.
    const bool prusaKeeps =
        _config.type == PrinterType::prusa && stored && PrusaOstrelMake::isOstrelMakeName(*stored);
    if (!prusaKeeps) {
        bool familyKeeps = false;
        // For Bambu and Elegoo the stored make name is kept when it maps to the same Ostrel name
        // as the detected model; Elegoo's mapping also depends on its protocol.
        if (stored && _config.type == PrinterType::bambu)
            familyKeeps = BambuOstrelMake::isOstrelMakeName(*stored) &&
                          BambuOstrelMake::toOstrelName(stored) == BambuOstrelMake::toOstrelName(model);
        else if (stored && _config.type == PrinterType::elegoo)
            familyKeeps = ElegooOstrelMake::isOstrelMakeName(*stored) &&
                          ElegooOstrelMake::toOstrelName(stored, _config.elegooProtocol) ==
                              ElegooOstrelMake::toOstrelName(model, _config.elegooProtocol);
        // Otherwise a detected model that differs from the stored one replaces it and is saved
        // before anything else.
        if (!familyKeeps && stored != std::optional<QString>(model)) {
            _config.model = model;
            if (_callbacks.onConfigChanged)
                co_await _callbacks.onConfigChanged();
            if (!alive)
                co_return;
        }
        // Drivers that can reprobe their camera do so (which also resyncs the feed); the others
        // just tell a connected client whether a camera exists.
        if (_adapter && _adapter->cameraReprobe()) {
            co_await _reprobeCamera();
            if (!alive)
                co_return;
        } else if (isCloudConnected()) {
            _client->updateCameraAvailable(_adapter ? _adapter->cameraAvailable() : false);
        }
    }
    // Every path sends the printer type when connected, including the Prusa case that keeps its
    // name.
    if (isCloudConnected())
        _client->emitPrinterType();
}

QCoro::Task<void> RorediSession::_reprobeCamera() {
    auto alive = _lifetime.guard();
    auto* reprobe = _adapter ? _adapter->cameraReprobe() : nullptr;
    if (!reprobe)
        co_return;
    // Reprobes with the stored model, so callers set _config.model first, as applySavedModel does.
    co_await reprobe->reprobeCamera(_config.model);
    if (alive)
        co_await _syncLanMjpegFeed(true);
}

QCoro::Task<void> RorediSession::applySavedModel(QString model) {
    auto alive = _lifetime.guard();
    _config.model = model;
    co_await _reprobeCamera();
    if (!alive)
        co_return;
    if (isCloudConnected())
        _client->emitPrinterType();
}

// ---- cloud commands ----------------------------------------------------------------------------

QCoro::Task<void> RorediSession::handleCommand(QString name, Json payload) {
    // Handled before the driver check, so a print without a driver still goes through the
    // follow-up and is reported failed.
    if (name == QLatin1String("print")) {
        co_await _startPrint(std::move(payload));
        co_return;
    }
    // Every other command is dropped silently when there is no driver.
    if (!_adapter)
        co_return;
    if (name == QLatin1String("pause")) {
        const std::optional<QString> type = jsonFieldText(payload, "type");
        co_await _adapter->pause(type);
    } else if (name == QLatin1String("resume")) {
        co_await _adapter->resume();
    } else if (name == QLatin1String("cancel")) {
        co_await _cancel();
    } else if (name == QLatin1String("bedclean")) {
        co_await _bedclean();
    } else if (name == QLatin1String("temperature")) {
        // With tool0 and bed fields reading 210 and 60, the printer gets "M104 S210\nM140 S60\n";
        // a present key without text yields a bare "M104 S".
        QStringList lines;
        if (hasKey(payload, "tool0"))
            lines << QStringLiteral("M104 S") + jsonFieldText(payload, "tool0").value_or(QString());
        if (hasKey(payload, "bed"))
            lines << QStringLiteral("M140 S") + jsonFieldText(payload, "bed").value_or(QString());
        if (!lines.isEmpty())
            co_await _adapter->sendGcode(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    } else if (name == QLatin1String("command")) {
        // A missing command field sends an empty string to the driver.
        const QString command = jsonFieldText(payload, "command").value_or(QString());
        co_await _adapter->sendGcode(command);
    } else if (name == QLatin1String("customCommand")) {
        // "command", else the older "customCommand".
        const QString command = jsonFieldText(payload, "command")
                                    .value_or(jsonFieldText(payload, "customCommand").value_or(QString()));
        co_await _adapter->handleCustomCommand(command);
    } else if (name == QLatin1String("jogPrinter")) {
        if (hasKey(payload, "jogPrinter") && payload["jogPrinter"].is_object())
            co_await _adapter->jogPrinter(payload["jogPrinter"]);
    } else if (name == QLatin1String("enableTimelapse")) {
        // Only a JSON boolean true enables the time-lapse; a missing field, a string or a number
        // disables it.
        const bool enable =
            hasKey(payload, "enable") && payload["enable"].is_boolean() && payload["enable"].get<bool>();
        co_await _enableTimelapse(enable);
    } else if (name == QLatin1String("update")) {
        appLog().warn(QStringLiteral("Cloud update command received \u2014 not supported by bridge"));
    } else if (name == QLatin1String("connectPrinter")) {
        auto alive = _lifetime.guard();
        try {
            co_await _adapter->connect();
            if (!alive)
                co_return;
            // Marks the LAN side connected and recomputes the connection state from the current
            // cloud link.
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
    auto alive = _lifetime.guard();
    const QString jobId = jsonFieldText(payload, "jobId").value_or(QString());
    appLog().event(QStringLiteral("Starting cloud print on %1 jobId=%2 gcode=%3 stl=%4")
                       .arg(label(), jobId,
                            hasKey(payload, "gcodeFile") ? QStringLiteral("true") : QStringLiteral("false"),
                            hasKey(payload, "stlFile") ? QStringLiteral("true") : QStringLiteral("false")));
    // The follow-up learns the job before anything can fail, so sendFailed and a cancel during the
    // send both refer to it.
    _carryOut(_followUp.sendStarted(jobId));
    if (!_adapter) {
        appLog().error(
            QStringLiteral("cloud print failed for %1: the printer is not connected").arg(label()));
        _carryOut(_followUp.sendFailed());
        co_return;
    }
    try {
        co_await _adapter->startCloudPrint(payload, _printerDirectory);
    } catch (const std::exception& e) {
        if (!alive)
            co_return;
        appLog().error(QStringLiteral("cloud print failed for %1: %2").arg(label(), errorText(e)));
        appLog().debug(QStringLiteral("cloud print stack: ") + errorStackTrace(e));
        // A failed send is handed back to the follow-up, whose actions report the job.
        _carryOut(_followUp.sendFailed());
        co_return;
    }
    if (!alive)
        co_return;
    // Non-empty actions mean the cloud canceled the job while it was being sent; they replace the
    // normal start.
    const auto actions = _followUp.sendFinished(appClock().monotonicMs());
    if (!actions.empty()) {
        _carryOut(actions); // canceled while it was being sent
        co_return;
    }
    // The job shows as preparing until the printer reports otherwise or the start grace ends.
    _current.jobId = jobId;
    _current.ostrelStatusCode = OstrelStatus::preparing;
    _armStartGrace();
    _publish();
    // The client counts the printer busy from now on, not only from its next report (a printer
    // that says nothing more must not be handed a second job).
    if (isCloudConnected())
        _client->notifyPrinterState(_current);
    appLog().cloudPrint(QStringLiteral("cloud print started jobId=") + jobId);
}

QCoro::Task<void> RorediSession::_cancel() {
    auto alive = _lifetime.guard();
    appLog().cloudPrint(QStringLiteral("cancel received from cloud"));
    // The pending print ends now, even if the printer's cancel fails or a send is still running.
    _carryOut(_followUp.cancel());
    // When the driver's cancel throws, the exception leaves the command: idle is not reported and
    // the job id stays.
    co_await _adapter->cancel();
    if (!alive)
        co_return;
    if (_client)
        _client->reportIdleToOstrel(QStringLiteral("cancel"));
    _current.jobId.reset();
    _publish();
    _dismissLater();
}

QCoro::Task<void> RorediSession::_bedclean() {
    auto alive = _lifetime.guard();
    appLog().cloudPrint(QStringLiteral("bedclean received from cloud"));
    // The finished job's key is read before the removal is confirmed and remembered only after it
    // succeeded.
    auto* file = _adapter->finishedJobFile();
    const std::optional<QString> key = file ? file->finishedJobKey() : std::nullopt;
    co_await _adapter->confirmPrintRemoval();
    if (!alive)
        co_return;
    // A failure to save the cleared plate is only logged; the cloud is still told the plate is
    // clear.
    if (const auto problem = _plateCleared.remember(key))
        appLog().warn(label() + QStringLiteral(": could not save plate-cleared: ") + *problem);
    if (_client)
        _client->acknowledgePlateCleared();
    _current.jobId.reset();
    _current.ostrelStatusCode = OstrelStatus::idle;
    _publish();
}

QCoro::Task<void> RorediSession::_enableTimelapse(bool enable) {
    auto alive = _lifetime.guard();
    try {
        // A failure is only logged and not thrown, so the command itself succeeds.
        co_await _adapter->enableTimelapse(enable);
    } catch (const std::exception& e) {
        // Sent ahead of every Bambu cloud print: the print goes on without a time-lapse.
        if (alive)
            appLog().warn(label() + QStringLiteral(": time-lapse setting failed: ") + errorText(e));
    }
}

// True only when the driver has a finished-job file whose key was remembered by an earlier
// bedclean.
bool RorediSession::_plateAlreadyCleared() const {
    auto* file = _adapter ? _adapter->finishedJobFile() : nullptr;
    return file && _plateCleared.clearedFor(file->finishedJobKey());
}
