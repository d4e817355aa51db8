// Status reports, job bookkeeping and cloud commands of OstrelSocketClient.
#include "ostrel/ostrel_socket_client.h"

#include <QPointer>

#include <charconv>
#include <cmath>
#include <iterator>

#include "core/app_logger.h"
#include "core/cadence_ticker.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "ostrel/ostrel_cloud_hub.h"
#include "ostrel/ostrel_wire_text.h"
#include "printers/ostrel_status.h"

namespace {

// The float fields roundTemperatures rewrites in both the `status` and the `statusUpdate` map. A
// field not named here is left as it is, even when it is a float.
constexpr const char* temperatureKeys[] = {"tool0",
                                           "targetTool0",
                                           "bed",
                                           "targetBed",
                                           "temperature",
                                           "temperature_bed",
                                           "targetTemperature",
                                           "targetTemperature_bed"};

// Decides the fast cadence, the camera's printing mode, and whether reportPreparing keeps a map's
// code.
bool isActiveCode(int code) {
    return OstrelStatus::isActive(code);
}
// The two codes that are reported as idle while the plate-cleared acknowledgement holds.
bool isPlateAckCode(int code) {
    return code == OstrelStatus::clearBuildPlate || code == OstrelStatus::error;
}

// The `status` field as an integer (numbers, or text holding one).
std::optional<int> statusCode(const Json& map) {
    // A non-object map or an absent key gives nothing, so callers can tell "no status" apart from
    // any number.
    if (!map.is_object() || !map.contains("status"))
        return std::nullopt;
    const Json& v = map["status"];
    if (v.is_number_integer())
        return static_cast<int>(v.get<qint64>());
    // Floats are truncated toward zero, so 4.9 gives 4.
    if (v.is_number_float())
        return static_cast<int>(v.get<double>());
    if (v.is_string()) {
        bool ok = false;
        // Text is trimmed first, so " 3 " gives 3. "3.5" fails toInt and gives nothing.
        const int n = toQ(v.get<std::string>()).trimmed().toInt(&ok);
        if (ok)
            return n;
    }
    return std::nullopt;
}

// `v` formatted with two decimals and read back, as QString::number(v, 'f', 2).toDouble() does,
// without a string on the heap. Both round correctly; they differ only on exact ties (fractions of
// 1/8 such as .125), where Qt rounds away from zero: those take Qt's way.
double twoDecimals(double v) {
    // Finds exact ties: whole eighths that are odd are fractions of 1/8, 3/8, 5/8 or 7/8. For
    // example, 20.125 gives 161 eighths, which is odd, so Qt's string path rounds it.
    const double eighths = v * 8;
    if (eighths == std::floor(eighths) && std::fmod(eighths, 2.0) != 0)
        return QString::number(v, 'f', 2).toDouble();
    // roundTemperatures skips magnitudes at or above 1e21, which keeps the fixed-format text
    // inside this buffer.
    char text[40]; // |v| < 1e21: at most 22 digits, a sign, a point and two decimals
    const auto written = std::to_chars(std::begin(text), std::end(text), v, std::chars_format::fixed, 2);
    // Starts as `v`, so a parse that fails leaves the input unchanged; std::from_chars does not
    // write on failure.
    double result = v;
    std::from_chars(std::begin(text), written.ptr, result);
    return result;
}

// NaN and infinities give nothing rather than reaching llround. llround rounds halves away from
// zero, so 2.5 gives 3 and -2.5 gives -3.
std::optional<int> roundedOptional(const std::optional<double>& value) {
    if (!value || std::isnan(*value) || std::isinf(*value))
        return std::nullopt;
    return static_cast<int>(std::llround(*value));
}

// A value for a log line: text as it is, numbers in JSON form, `missing` for nothing.
QString shown(const Json& map, const char* key, const QString& missing = QStringLiteral("?")) {
    // The default "?" marks a missing field in log lines. The status-update fingerprint passes an
    // empty string so that absent fields compare equal.
    return wireTextOr(map, key, missing);
}

// The first key wins when it holds a value. Otherwise the second key is used, then `missing`.
QString shownFirst(const Json& map, const char* first, const char* second, const QString& missing) {
    if (auto v = wireText(map, first))
        return *v;
    return wireTextOr(map, second, missing);
}

QString degreesText(const Json& map, const char* key) {
    // A non-object, a missing key or unreadable text such as "abc" gives an empty string, not "?".
    const auto it = map.is_object() ? map.find(key) : map.end();
    if (map.is_object() && it != map.end()) {
        if (auto d = OstrelSocketClient::roundedDegrees(*it))
            return QString::number(*d);
    }
    return QString();
}

// Awaits a job report whose outcome nobody needs.
QCoro::Task<void> ignoreOutcome(QCoro::Task<bool> report) {
    // Lets a job report be given to spawn as a void task; the bool outcome is dropped.
    co_await report;
}

} // namespace

// ---- helpers ------------------------------------------------------------------------------------

void OstrelSocketClient::reportPreparing(Json& map, const QString& jobId, bool legacy, bool uploading) {
    // An already active code is kept, so a printer that has begun the job is not shown as
    // preparing. Any other code is overwritten together with the job id.
    if (const auto code = statusCode(map); code && isActiveCode(*code))
        return;
    map["status"] = OstrelStatus::preparing;
    map["jobId"] = toStd(jobId);
    // The legacy form, used for statusUpdate, repeats the id as `jobID` and gets no progress text.
    // The other form, used for status, tells in progressDetail whether the file is still being
    // sent.
    if (legacy) {
        map["jobID"] = toStd(jobId);
    } else {
        map["progress"] = "Preparing";
        map["progressDetail"] = uploading ? "Sending file to printer" : "Preparing";
    }
}

PrintDecision OstrelSocketClient::printDecision(const std::optional<QString>& activeJobId, bool sending,
                                                const QString& newJobId, bool busy, bool printing) {
    // A repeat needs the same non-empty id with that job printing or being sent. Active "42" plus
    // new "42" while printing gives ignoreRepeat; new "43" while busy gives refuseBusy. An empty
    // new id is never a repeat.
    if (!newJobId.isEmpty() && activeJobId == newJobId && (printing || sending))
        return PrintDecision::ignoreRepeat;
    if (sending || busy)
        return PrintDecision::refuseBusy;
    return PrintDecision::accept;
}

void OstrelSocketClient::roundTemperatures(Json& map) {
    if (!map.is_object())
        return;
    for (const char* key : temperatureKeys) {
        const auto it = map.find(key);
        // Integers and non-numbers are skipped; only floats are rewritten.
        if (it == map.end() || !it->is_number_float())
            continue;
        const double v = it->get<double>();
        // NaN and huge magnitudes stay as they are. This is the precondition twoDecimals' buffer
        // relies on.
        if (std::isnan(v) || std::fabs(v) >= 1e21)
            continue;
        *it = twoDecimals(v);
    }
}

std::optional<int> OstrelSocketClient::roundedDegrees(const Json& value) {
    double v = 0;
    // Integer and float JSON numbers are both read as double. Booleans, null, arrays and objects
    // fall to the last branch and give nothing.
    if (value.is_number()) {
        v = value.get<double>();
    } else if (value.is_string()) {
        bool ok = false;
        v = toQ(value.get<std::string>()).trimmed().toDouble(&ok);
        if (!ok)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // For example, the text "21.5" gives 22 and 21.4 gives 21.
    return roundedOptional(v);
}

// ---- status loop ----------------------------------------------------------------------------------

void OstrelSocketClient::_stopTimers() {
    // Drops the status and log timers. Clearing the vector destroys every post-authentication
    // set-up timer as well.
    _statusTimer.reset();
    _statusLogTimer.reset();
    _setupTimers.clear();
}

void OstrelSocketClient::_startStatusLoop(bool fast) {
    // On the shared ticker: the clients due in the same second send their pairs in one pass.
    QPointer<OstrelSocketClient> self(this);
    CadenceTicker& ticker = CadenceTicker::shared();
    // The period is 10 s while the printer is active and 30 s otherwise. Assigning replaces the
    // timer held before, which is how a cadence switch takes effect. The QPointer turns a tick
    // after destruction into a no-op.
    _statusTimer = ticker.every(fast ? fastStatusPeriod : slowStatusPeriod, [self] {
        if (self)
            self->_emitStatusNow();
    });
    // Recreated at each cadence switch as well, always at 30 s.
    _statusLogTimer = ticker.every(statusLogInterval, [self] {
        if (self)
            self->_onStatusLogTick();
    });
}

std::optional<QString> OstrelSocketClient::_sendingPrintJobId() const {
    // The job counts as still being sent while its file goes to the printer, or once it is marked
    // printing but before a printing or paused code arrives. An absent or empty id never counts.
    if (_jobId && !_jobId->isEmpty() && (_sending || (_printing && !_sawPrinting)))
        return _jobId;
    return std::nullopt;
}

void OstrelSocketClient::_emitStatusNow() {
    // Nothing goes out before an accepted hello or while the hub's socket is down.
    if (!_authenticated || !_hub.socketConnected())
        return;
    // A gate that answers false skips both reports of the pair.
    if (_callbacks.statusGate && !_callbacks.statusGate())
        return;
    const auto sendingJob = _sendingPrintJobId();

    Json status = _callbacks.buildStatus ? _callbacks.buildStatus() : Json::object();
    if (!status.is_object())
        status = Json::object();
    // While acknowledged, a clear-plate or error code is sent as idle with jobId "0". Other codes,
    // such as printing, pass through.
    if (const auto code = statusCode(status); _plateClearedAck && code && isPlateAckCode(*code)) {
        status["status"] = OstrelStatus::idle;
        status["progress"] = "idle";
        status["progressDetail"] = "idle";
        status["jobId"] = "0";
    }
    // Runs after the mask. Because reportPreparing keeps active codes, only a map that looks
    // inactive turns into preparing.
    if (sendingJob)
        reportPreparing(status, *sendingJob, false, _sending);
    // Affects the log line only: FINISH or FAILED hidden by the acknowledgement shows as "IDLE
    // (ack)".
    QString gcode = _lastGcodeState.value_or(QStringLiteral("?"));
    if (_plateClearedAck &&
        (_lastGcodeState == QStringLiteral("FINISH") || _lastGcodeState == QStringLiteral("FAILED")))
        gcode = QStringLiteral("IDLE (ack)");
    // Logged before rounding, so the line shows the nozzle value as the printer map gave it.
    appLog().debug(QStringLiteral("%1: code=%2 gcode_state=%3 nozzle=%4°")
                       .arg(logLabel(), shown(status, "status"), gcode, shown(status, "tool0")));
    roundTemperatures(status);
    _hub.emitEvent(QStringLiteral("status"), status);

    Json update = _callbacks.buildStatusUpdate ? _callbacks.buildStatusUpdate() : Json::object();
    if (!update.is_object())
        update = Json::object();
    if (_plateClearedAck) {
        const auto code = statusCode(update);
        // The update's mask depends on the printer type. Bambu masks both acknowledgement codes,
        // Prusa masks only clear-build-plate, and other types keep the update's own code.
        const bool masked =
            code && ((_config.type == PrinterType::bambu && isPlateAckCode(*code)) ||
                     (_config.type == PrinterType::prusa && *code == OstrelStatus::clearBuildPlate));
        if (masked) {
            update["status"] = OstrelStatus::idle;
            update["progressDetail"] = "idle";
            // Both id spellings are blanked here, unlike the "0" put in the status map.
            update["jobId"] = "";
            update["jobID"] = "";
        }
    }
    if (sendingJob)
        reportPreparing(update, *sendingJob, true);
    roundTemperatures(update);
    _hub.emitEvent(QStringLiteral("statusUpdate"), update);
    _hub.flush(); // the pair leaves now, not one event-loop pass later
    // The update is kept as the last one for the periodic log line.
    _trackStatusUpdateLog(std::move(update));

    // Baselines for notifyPrinterState, taken from the map actually sent (masked, preparing or
    // rounded). The next call compares its own code and temperatures against these.
    _lastStatusCode = statusCode(status);
    _lastNozzle = status.contains("tool0") ? roundedDegrees(status["tool0"]) : std::nullopt;
    _lastBed = status.contains("bed") ? roundedDegrees(status["bed"]) : std::nullopt;
}

// ---- state notifications --------------------------------------------------------------------------

void OstrelSocketClient::_restorePlateClearedAck() {
    // Can only switch the acknowledgement on. It is cleared by an IDLE or READY gcode state.
    if (!_plateClearedAck && _callbacks.plateAlreadyCleared && _callbacks.plateAlreadyCleared())
        _plateClearedAck = true;
}

void OstrelSocketClient::notifyPrinterState(const PrinterRuntimeState& state) {
    // Before authentication there is no cadence change, no camera change and no report.
    if (!_authenticated)
        return;
    _restorePlateClearedAck();
    int code = state.ostrelStatusCode;
    // The masked code drives the cadence, so an acknowledged finished plate runs the slow loop.
    if (_plateClearedAck && isPlateAckCode(code))
        code = OstrelStatus::idle;
    const bool active = isActiveCode(code);
    // The timers are rebuilt only when the state flips between active and inactive.
    if (active != _fastCadence) {
        _fastCadence = active;
        _startStatusLoop(active);
    }
    _syncCameraMode(code, active);
    // Brings the code to the value _emitStatusNow reports while a job is being sent. An unchanged
    // situation then compares equal to _lastStatusCode and sends nothing.
    if (_sendingPrintJobId() && !isActiveCode(code))
        code = OstrelStatus::preparing;

    const auto nozzle = roundedOptional(state.nozzleTemp);
    const auto bed = roundedOptional(state.bedTemp);
    // A temperature counts as moved when it appears or vanishes, or shifts by 3 or more whole
    // degrees. With a last value of 200, a reading of 202 sends nothing and 203 sends the pair.
    auto moved = [](const std::optional<int>& last, const std::optional<int>& now) {
        if (last.has_value() != now.has_value())
            return true;
        return last && now && std::abs(*last - *now) >= 3;
    };
    const bool temperatureMoved = moved(_lastNozzle, nozzle) || moved(_lastBed, bed);

    const auto previousGcode = _lastGcodeState;
    _lastGcodeState = state.gcodeState;
    // IDLE or READY, in any case, ends the acknowledgement, so a later clear-plate code is
    // reported as it is again.
    if (_lastGcodeState) {
        const QString upper = _lastGcodeState->toUpper();
        if (upper == QLatin1String("IDLE") || upper == QLatin1String("READY"))
            _plateClearedAck = false;
    }
    // While acknowledged, gcode-state changes do not trigger a report.
    const bool gcodeChanged = !_plateClearedAck && _lastGcodeState != previousGcode;

    // Any of the three triggers sends the pair at once, in addition to the timer ticks.
    if (code != _lastStatusCode || temperatureMoved || gcodeChanged)
        _emitStatusNow();
}

void OstrelSocketClient::_setUploaderPrinting(bool printing) {
    // The uploader gets the followed job id, or an empty one when there is none.
    if (_uploader)
        _uploader->setPrinting(printing, _jobId.value_or(QString()));
}

void OstrelSocketClient::_syncCameraMode(int code, bool active) {
    // An active code cancels any idle countdown. Printing or paused marks the job as really
    // printing, which ends the preparing override.
    if (active) {
        _sawActive = true;
        _idleSinceMs.reset();
        if (code == OstrelStatus::printing || code == OstrelStatus::paused)
            _sawPrinting = true;
    }
    // A print that has not yet shown an active code is not ended by inactivity. After activity, it
    // ends once the printer has been inactive for 300 000 ms. Idle from t=1000 means the job is
    // dropped at t=301000.
    if (!active && _printing) {
        if (!_sawActive)
            return;
        const qint64 now = appClock().monotonicMs();
        if (!_idleSinceMs)
            _idleSinceMs = now;
        if (now - *_idleSinceMs < idleBeforeCameraIdleMs)
            return;
        _printing = false;
        _jobId.reset();
        _idleSinceMs.reset();
        _setUploaderPrinting(false);
        return;
    }
    // An active printer with no followed print still puts the camera into printing mode, with
    // whatever job id is held, which may be empty.
    if (active && !_printing) {
        _printing = true;
        _setUploaderPrinting(true);
    }
}

void OstrelSocketClient::reportIdleToOstrel(const QString& source) {
    if (!_authenticated)
        return;
    // Masks the acknowledgement codes until IDLE or READY arrives, drops the job, returns to the
    // slow cadence and sends a pair at once.
    _plateClearedAck = true;
    _printing = false;
    _jobId.reset();
    _setUploaderPrinting(false);
    if (_fastCadence) {
        _fastCadence = false;
        _startStatusLoop(false);
    }
    appLog().cloudPrint(source + QStringLiteral(": reporting idle to Ostrel Cloud"));
    _emitStatusNow();
}

void OstrelSocketClient::emitPrinterType() {
    // Without a cloud serial nothing is sent.
    const QString serial = effectiveCloudSerial();
    if (serial.isEmpty())
        return;
    _hub.emitEvent(
        QStringLiteral("ostrelBoxPrinterType"),
        Json{{"serialNumber", toStd(serial)}, {"printerType", toStd(_config.ostrelPrinterMake())}});
}

// ---- jobs -----------------------------------------------------------------------------------------

QCoro::Task<bool> OstrelSocketClient::emitJob(QString state, std::optional<QString> jobId,
                                              std::optional<int> printSeconds,
                                              std::optional<int> filamentUsed) {
    // The awaits below may outlive the client; the guard detects that.
    QPointer<OstrelSocketClient> self(this);
    const QString serial = effectiveCloudSerial();
    if (serial.isEmpty())
        co_return false;
    // An explicit non-empty id wins, otherwise the followed job is used. So emitJob("canceled",
    // "") while following "7" reports "7".
    const QString id = jobId && !jobId->isEmpty() ? *jobId : _jobId.value_or(QString());
    if (id.isEmpty()) {
        appLog().warn(QStringLiteral("%1: job %2 NOT sent — no jobId").arg(logLabel(), state));
        co_return false;
    }
    Json payload = Json::object();
    payload["serialNumber"] = toStd(serial);
    payload["jobId"] = toStd(id);
    payload["state"] = toStd(state);
    if (printSeconds)
        payload["printSeconds"] = *printSeconds;
    if (filamentUsed)
        payload["filamentUsed"] = *filamentUsed;
    // When the socket does not take the event, nothing is reset, so the followed job stays.
    // onJobReported runs only after a report was taken.
    if (!_hub.emitEvent(QStringLiteral("job"), payload)) {
        appLog().warn(
            QStringLiteral("%1: job %2 jobId=%3 NOT sent — no cloud connection").arg(logLabel(), state, id));
        co_return false;
    }
    appLog().event(QStringLiteral("%1: job %2 jobId=%3 printSeconds=%4 filamentUsed=%5")
                       .arg(logLabel(), state, id, QString::number(printSeconds.value_or(0)),
                            QString::number(filamentUsed.value_or(0))));
    if (_callbacks.onJobReported)
        _callbacks.onJobReported(id);

    // Only completed reports fetch and upload a time-lapse. The report has already gone out, so
    // the result stays true even if the client is destroyed meanwhile.
    if (state == QLatin1String("completed")) {
        if (auto fetch = _callbacks.fetchTimelapseFile) {
            const auto file = co_await fetch();
            if (!self)
                co_return true;
            if (file && _uploader)
                co_await _uploader->uploadTimelapse(*file, id);
            if (!self)
                co_return true;
        }
    }
    // State is reset only when the reported id is the followed one or no job is followed.
    if (_jobId && *_jobId != id)
        co_return true; // a refused or stale job was reported: the followed job stays
    _printing = false;
    _jobId.reset();
    _sawActive = false;
    _sawPrinting = false;
    _idleSinceMs.reset();
    _setUploaderPrinting(false);
    co_return true;
}

// ---- commands -------------------------------------------------------------------------------------

bool OstrelSocketClient::_refusePrint(const QString& newJobId) {
    // `busy` here is the fast-cadence flag, meaning the printer's last code was active.
    const PrintDecision decision = printDecision(_jobId, _sending, newJobId, _fastCadence, _printing);
    // Checked before the busy refusal, so a job already answered gets neither a print nor a second
    // canceled report. A live repeat of the running job skips this check.
    if (decision != PrintDecision::ignoreRepeat && !newJobId.isEmpty() && _callbacks.jobAnswered &&
        _callbacks.jobAnswered(newJobId)) {
        // The cloud sent a job again that it already has its answer for (refused, canceled or
        // finished): printing it now would contradict that answer, and a second one is not sent.
        appLog().warn(QStringLiteral("%1: ignoring repeated print for jobId=%2 — it was already reported "
                                     "to Ostrel Cloud")
                          .arg(logLabel(), newJobId));
        return true;
    }
    if (decision == PrintDecision::refuseBusy) {
        const QString reason =
            _sending ? QStringLiteral("still sending jobId=%1 to the printer").arg(_jobId.value_or(QString()))
                     : QStringLiteral("printer is busy (jobId=%1)")
                           .arg(_jobId && !_jobId->isEmpty() ? *_jobId : QStringLiteral("started locally"));
        appLog().warn(QStringLiteral("%1: refusing print jobId=%2 — %3")
                          .arg(logLabel(), newJobId.isEmpty() ? QStringLiteral("?") : newJobId, reason));
        // A refused print without an id is only logged, since a job report needs an id.
        if (!newJobId.isEmpty()) {
            // With onPrintRefused the session owns the single canceled report. Otherwise the
            // client reports it itself; that report names a different id, so the followed job is
            // kept.
            if (_callbacks.onPrintRefused)
                _callbacks.onPrintRefused(newJobId);
            else
                spawn(ignoreOutcome(emitJob(QStringLiteral("canceled"), newJobId)),
                      logLabel() + QStringLiteral(": refused job report"));
        }
        return true;
    }
    if (decision == PrintDecision::ignoreRepeat) {
        appLog().warn(
            QStringLiteral("%1: ignoring repeated print for jobId=%2 — it is already %3 the printer")
                .arg(logLabel(), newJobId,
                     _sending ? QStringLiteral("being sent to") : QStringLiteral("on")));
        return true;
    }
    return false;
}

QCoro::Task<void> OstrelSocketClient::handleCommand(QString event, Json payload) {
    QPointer<OstrelSocketClient> self(this);
    auto onCommand = _callbacks.onCommand; // kept alive for the whole call

    if (event == QLatin1String("print")) {
        const QString newJobId = wireTextOr(payload, "jobId", QString());
        appLog().event(
            QStringLiteral("%1: print command from cloud jobId=%2 name=%3")
                .arg(logLabel(), newJobId,
                     wireText(payload, "jobName").value_or(wireTextOr(payload, "job_id", QString()))));
        if (_refusePrint(newJobId))
            co_return;
        // State is set before any await, so a second print arriving meanwhile is judged a repeat
        // or refused as busy.
        _printing = true;
        _jobId = newJobId;
        _sawActive = false;
        _sawPrinting = false;
        _idleSinceMs.reset();
        _setUploaderPrinting(true);
        // Bambu's time-lapse command is awaited before _sending is set and before the print
        // command itself.
        if (_config.type == PrinterType::bambu && onCommand) {
            const QString timelapse = QString::fromLatin1("enableTimelapse");
            Json enable = Json::object();
            enable["enable"] = true;
            co_await onCommand(timelapse, std::move(enable));
            if (!self)
                co_return;
        }
        // While the print command runs, both reports show preparing with "Sending file to
        // printer".
        _sending = true;
        _emitStatusNow();
        try {
            if (onCommand)
                co_await onCommand(event, payload);
        } catch (...) {
            if (self) {
                _sending = false;
                _emitStatusNow();
            }
            throw;
        }
        if (!self)
            co_return;
        _sending = false;
        _emitStatusNow();
        co_return;
    }
    if (event == QLatin1String("cancel")) {
        // Copied before the await because emitJob resets _jobId for the followed job.
        const auto noted = _jobId;
        _printing = false;
        _setUploaderPrinting(false);
        // A job whose one report already went out (its completion, a moment ago) is not reported
        // again.
        const bool answered =
            noted && !noted->isEmpty() && _callbacks.jobAnswered && _callbacks.jobAnswered(*noted);
        // After the report, cancel falls through to onCommand, so the printer gets the cancel
        // after the cloud has its report.
        if (noted && !noted->isEmpty() && !answered) {
            const QString canceled = QString::fromLatin1("canceled");
            co_await emitJob(canceled, noted);
            if (!self)
                co_return;
        }
        _jobId.reset();
    }
    // The session forgets the registration first, then the client disconnects and disposes of the
    // hub. Delete is not passed on to onCommand.
    if (event == QLatin1String("delete")) {
        if (auto onDeleted = _callbacks.onDeleted) {
            co_await onDeleted();
            if (!self)
                co_return;
        }
        co_await disconnect(true);
        co_return;
    }
    // Cancel and every other event except print and delete end here.
    if (onCommand)
        co_await onCommand(event, payload);
}

// ---- status log -----------------------------------------------------------------------------------

void OstrelSocketClient::_trackStatusUpdateLog(Json update) {
    // The update's own temperature names are preferred, with the status names as the fallback.
    const QString temperature = degreesText(update, "temperature");
    const QString bedTemperature = degreesText(update, "temperature_bed");
    const QString parts[] = {
        shown(update, "status", QString()),
        shownFirst(update, "progressDetail", "progress", QString()),
        temperature.isEmpty() ? degreesText(update, "tool0") : temperature,
        bedTemperature.isEmpty() ? degreesText(update, "bed") : bedTemperature,
        degreesText(update, "targetTemperature"),
        degreesText(update, "targetTemperature_bed"),
        shown(update, "estimatedTime", QString()),
        shown(update, "printSeconds", QString()),
        shownFirst(update, "jobId", "jobID", QString()),
        shown(update, "file", QString()),
    };
    // The fields are joined with '|', for example "1|Printing|210|60|...", so a change in any one
    // field changes the fingerprint.
    QString fingerprint;
    fingerprint.reserve(128);
    for (const QString& part : parts) {
        if (&part != parts)
            fingerprint += QLatin1Char('|');
        fingerprint += part;
    }
    const qint64 now = appClock().monotonicMs();
    // A line is logged on a changed fingerprint, on the first update, or when 25 s have passed
    // since the last line.
    if (fingerprint != _lastFingerprint || !_lastStatusLogAtMs || now - *_lastStatusLogAtMs >= 25'000) {
        _logStatusUpdate(update, false);
        _lastStatusLogAtMs = now;
    }
    _lastFingerprint = std::move(fingerprint);
    _lastStatusUpdate = std::move(update);
}

void OstrelSocketClient::_logStatusUpdate(const Json& update, bool periodic) {
    // `periodic` marks the lines from the 30 s log timer.
    appLog().event(
        QStringLiteral(
            "%1 %2 status=%3 detail=%4 nozzle=%5° bed=%6° targetN=%7° targetB=%8° remain=%9s elapsed=%10s "
            "jobId=%11 file=%12")
            .arg(logLabel(), periodic ? QStringLiteral("statusUpdate (30s)") : QStringLiteral("statusUpdate"),
                 shown(update, "status"),
                 wireText(update, "progressDetail")
                     .value_or(wireTextOr(update, "progress", QStringLiteral("?"))),
                 shownFirst(update, "temperature", "tool0", QStringLiteral("?")),
                 shownFirst(update, "temperature_bed", "bed", QStringLiteral("?")),
                 shown(update, "targetTemperature"), shown(update, "targetTemperature_bed"),
                 shown(update, "estimatedTime"))
            .arg(shown(update, "printSeconds"), shownFirst(update, "jobId", "jobID", QString()),
                 shown(update, "file", QString())));
}

void OstrelSocketClient::_onStatusLogTick() {
    // The same guard as the status pair: only while authenticated and connected.
    if (!_authenticated || !_hub.socketConnected())
        return;
    const qint64 now = appClock().monotonicMs();
    // Skipped when any status line was logged in the last 25 s, whether from a change or from a
    // tick.
    if (_lastStatusLogAtMs && now - *_lastStatusLogAtMs < 25'000)
        return;
    if (_lastStatusUpdate) {
        _logStatusUpdate(*_lastStatusUpdate, true);
        _lastStatusLogAtMs = now;
    } else {
        // With no update seen yet, the tick sends a pair instead; that pair is logged through
        // _trackStatusUpdateLog.
        _emitStatusNow();
    }
}
