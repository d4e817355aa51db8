/*
 * A PrusaLink client holds credentials, a lazily built PrusaLinkHttp and the latest status
 * snapshot. Requests pass through _ensureAuth, which resolves and reports the mode on first use,
 * and then _http, which builds the HTTP object from the resolved credentials. pollOnce reads
 * /api/v1/status, falling back to /api/printer for temperatures. _takeStatus turns the result into
 * a snapshot, carries job figures into a FINISHED state, tracks the connection and fires
 * callbacks. Coroutines take a lifetime guard and test it after each await; disconnect renews the
 * lifetime and resets polling state.
 */
#include "printers/prusa/prusa_link_client.h"
#include "printers/prusa/prusa_link_client_gone.h"

#include "core/app_logger.h"
#include "core/prusa_ostrel_make.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "printers/prusa/prusa_credential_rejected.h"
#include "printers/prusa/prusa_link_auth.h"
#include "printers/prusa/prusa_link_http.h"
#include "printers/prusa/prusa_status_mapper.h"

namespace {

// A missing key or a non-object value gives a null Json, which callers test with is_object.
Json objectAt(const Json& parent, const char* key) {
    if (parent.is_object() && parent.contains(key) && parent[key].is_object())
        return parent[key];
    return Json();
}

// The value at a path of keys, or null.
Json valueAt(const Json& root, std::initializer_list<const char*> keys) {
    // For {"temperature","tool0","actual"} the walk goes three levels deep; any missing key or
    // non-object step gives null.
    const Json* node = &root;
    for (const char* key : keys) {
        if (!node->is_object() || !node->contains(key))
            return Json();
        node = &(*node)[key];
    }
    return *node;
}

// Fills the state and temperatures of the older /api/printer answer into a status printer object.
void mergeLegacyPrinter(Json& printer, const Json& legacy) {
    if (!printer.is_object())
        printer = Json::object();
    // Only non-null legacy values are written, so fields the status answer already had are kept
    // when the legacy answer lacks them.
    if (const Json state = valueAt(legacy, {"state", "flags", "link_state"}); !state.is_null())
        printer["state"] = state;
    // Prefers the first path and falls back to the telemetry path; for example,
    // temperature.tool0.actual wins over telemetry.temp-nozzle.
    const auto firstOf = [&](std::initializer_list<const char*> a, std::initializer_list<const char*> b) {
        const Json v = valueAt(legacy, a);
        return v.is_null() ? valueAt(legacy, b) : v;
    };
    if (const Json v = firstOf({"temperature", "tool0", "actual"}, {"telemetry", "temp-nozzle"});
        !v.is_null())
        printer["temp_nozzle"] = v;
    if (const Json v = valueAt(legacy, {"temperature", "tool0", "target"}); !v.is_null())
        printer["target_nozzle"] = v;
    if (const Json v = firstOf({"temperature", "bed", "actual"}, {"telemetry", "temp-bed"}); !v.is_null())
        printer["temp_bed"] = v;
    if (const Json v = valueAt(legacy, {"temperature", "bed", "target"}); !v.is_null())
        printer["target_bed"] = v;
}

QString orDash(const std::optional<QString>& text) {
    // Both a missing value and an empty one print as a dash.
    return text && !text->isEmpty() ? *text : QStringLiteral("—");
}

} // namespace

PrusaLinkClient::PrusaLinkClient(PrusaLinkCredentials credentials, QString host, Callbacks callbacks)
    : _host(std::move(host)), _credentials(std::move(credentials)), _callbacks(std::move(callbacks)) {}

PrusaLinkClient::~PrusaLinkClient() {
    // The lifetime is renewed first, as disconnect does, so coroutines that test their guard after
    // resuming treat the client as gone.
    _lifetime.renew();
    _pollTimer.reset();
    _linkHttp.reset();
}

// Prefers a non-empty log label, then the serial from fetched info, then the host; label below
// skips the serial.
QString PrusaLinkClient::tag() const {
    if (_callbacks.logLabel) {
        const QString l = _callbacks.logLabel();
        if (!l.isEmpty())
            return l;
    }
    if (_info && !_info->serial.isEmpty())
        return _info->serial;
    return _host;
}

QString PrusaLinkClient::label() const {
    if (_callbacks.logLabel) {
        const QString l = _callbacks.logLabel();
        if (!l.isEmpty())
            return l;
    }
    return _host;
}

// --- authentication and identity --------------------------------------------------------------

QCoro::Task<void> PrusaLinkClient::_ensureAuth() {
    // Once a mode is known, whether given or resolved earlier, no resolution happens.
    if (_credentials.authMode)
        co_return;
    auto alive = _lifetime.guard();
    const PrusaAuthMode mode = co_await PrusaLinkAuth::resolve(_host, _credentials.accessCredential,
                                                               _credentials.prusaUsername, requestTimeout);
    // If the client went away during resolution, this throws instead of touching its members.
    if (!alive)
        throw PrusaLinkClientGone();
    _credentials = _credentials.copyWith(mode);
    // Dropping the HTTP object makes the next _http call build one with the newly resolved mode.
    _linkHttp.reset();
    if (_callbacks.onAuthModeResolved)
        _callbacks.onAuthModeResolved(mode);
}

PrusaLinkHttp& PrusaLinkClient::_http() {
    if (!_linkHttp) {
        // _http requires a resolved mode, so callers run _ensureAuth before it.
        if (!_credentials.authMode)
            throw RorediError(QStringLiteral("PrusaLink auth mode not resolved for %1").arg(tag()));
        _linkHttp = std::make_unique<PrusaLinkHttp>(_host, _credentials);
    }
    return *_linkHttp;
}

QCoro::Task<PrusaLinkHttpResponse> PrusaLinkClient::_get(QString path) {
    auto alive = _lifetime.guard();
    co_await _ensureAuth();
    if (!alive)
        throw PrusaLinkClientGone();
    PrusaLinkHttpResponse response = co_await _http().get(path, requestTimeout);
    if (!alive)
        throw PrusaLinkClientGone();
    co_return response;
}

QCoro::Task<PrusaLinkInfo> PrusaLinkClient::fetchInfo() {
    auto alive = _lifetime.guard();
    const PrusaLinkHttpResponse response = co_await _get(QStringLiteral("/api/v1/info"));
    if (!alive)
        throw PrusaLinkClientGone();
    // 401 and 403 raise PrusaCredentialRejected; other non-200 codes raise a plain RorediError.
    if (response.statusCode == 401 || response.statusCode == 403)
        throw PrusaCredentialRejected(
            QStringLiteral("PrusaLink rejected the credential (HTTP %1)").arg(response.statusCode));
    if (response.statusCode != 200)
        throw RorediError(QStringLiteral("PrusaLink info failed (HTTP %1)").arg(response.statusCode));
    const Json infoJson = parseJson(response.body, QStringLiteral("PrusaLink info"));
    if (!infoJson.is_object())
        throw RorediError(QStringLiteral("PrusaLink info is not a JSON object"));

    // The version answer only refines the model and firmware; its failure does not fail fetchInfo.
    Json version;
    try {
        const PrusaLinkHttpResponse v = co_await _http().get(QStringLiteral("/api/version"), requestTimeout);
        if (!alive)
            throw PrusaLinkClientGone();
        if (v.statusCode == 200) {
            const Json parsed = parseJsonOrDiscarded(v.body.toUtf8());
            if (parsed.is_object())
                version = parsed;
        }
    } catch (const PrusaLinkClientGone&) {
        // A gone client is rethrown, while other version failures are swallowed unless the client
        // went away.
        throw;
    } catch (const std::exception&) {
        if (!alive)
            throw PrusaLinkClientGone();
    }

    PrusaLinkInfo info;
    // The model comes from info plus version; without one, the raw printer_type text is used.
    info.printerType =
        PrusaOstrelMake::resolveLanModel(infoJson, version.is_object() ? version : Json::object());
    if (!info.printerType)
        info.printerType = jsonFieldText(infoJson, "printer_type");
    info.serial = jsonFieldText(infoJson, "serial").value_or(QString());
    info.hostname = jsonFieldText(infoJson, "hostname");
    // Firmware from /api/version is preferred over the info answer's firmware field.
    info.firmware = version.is_object() ? jsonFieldText(version, "firmware") : std::nullopt;
    if (!info.firmware)
        info.firmware = jsonFieldText(infoJson, "firmware");
    // _info is stored before the serial check, so it is kept even when that check raises.
    _info = info;
    if (info.serial.trimmed().isEmpty())
        throw RorediError(QStringLiteral("PrusaLink info did not include a serial number"));
    co_return info;
}

// --- polling ----------------------------------------------------------------------------------

QCoro::Task<void> PrusaLinkClient::startPolling() {
    // The timer spawns pollOnce every pollInterval, while the first poll is awaited directly so
    // the caller sees its outcome.
    _pollTimer = appClock().periodic(pollInterval, [this] {
        // A poll that still waits for the printer is not doubled.
        if (!_pollInFlight)
            spawn(pollOnce(), tag() + QStringLiteral(": PrusaLink poll"));
    });
    co_await pollOnce();
}

void PrusaLinkClient::disconnect() {
    // Counters and flags are reset so a later startPolling begins fresh; _setLanConnected fires
    // callbacks only if the client was connected.
    _lifetime.renew();
    _pollTimer.reset();
    _linkHttp.reset();
    _pollCount = 0;
    _pollInFlight = false;
    _pollingPaused = false;
    _lastStatusLogKey.reset();
    _bedCleanAcknowledged = false;
    _setLanConnected(false);
}

QCoro::Task<void> PrusaLinkClient::pollOnce() {
    if (_pollingPaused)
        co_return;
    auto alive = _lifetime.guard();
    // _pollInFlight is cleared before each status or failure is recorded, which lets the next
    // timer tick poll again.
    _pollInFlight = true;
    try {
        co_await _ensureAuth();
        if (!alive)
            co_return;
        const PrusaLinkHttpResponse response =
            co_await _http().get(QStringLiteral("/api/v1/status"), requestTimeout);
        if (!alive)
            co_return;
        // A non-200 status counts as a failure but is not thrown.
        if (response.statusCode != 200) {
            _pollInFlight = false;
            _recordFailure(
                QStringLiteral("PrusaLink status HTTP %1 for %2").arg(response.statusCode).arg(tag()));
            co_return;
        }
        const Json status = parseJson(response.body, QStringLiteral("PrusaLink status"));
        if (!status.is_object())
            throw RorediError(QStringLiteral("PrusaLink status is not a JSON object"));
        // Once a camera is seen, _cameraPresent stays true; this code never clears it.
        if (statusJsonHasCamera(status))
            _cameraPresent = true;
        Json printer = objectAt(status, "printer");
        const Json job = objectAt(status, "job");
        // Only when the status has neither temperature is /api/printer fetched; its failure is
        // ignored and the status is used as it is.
        const bool hasTemps =
            printer.is_object() && (printer.contains("temp_nozzle") || printer.contains("temp_bed"));
        if (!hasTemps) {
            std::optional<PrusaLinkHttpResponse> legacy;
            try {
                legacy = co_await _http().get(QStringLiteral("/api/printer"), requestTimeout);
            } catch (const std::exception&) {
            }
            if (!alive)
                co_return;
            if (legacy && legacy->statusCode == 200) {
                const Json parsed = parseJsonOrDiscarded(legacy->body.toUtf8());
                if (parsed.is_object())
                    mergeLegacyPrinter(printer, parsed);
            }
        }
        _pollInFlight = false;
        _takeStatus(std::move(printer), job);
    } catch (const std::exception& e) {
        if (!alive)
            co_return;
        _pollInFlight = false;
        _recordFailure(QStringLiteral("Prusa poll error for %1: %2").arg(tag(), errorText(e)));
    }
}

void PrusaLinkClient::_takeStatus(Json printer, const Json& job) {
    // A FINISHED answer without job figures reuses those from earlier polls. For example, if the
    // last printing poll gave progress 100 and time_printing 3600, a later FINISHED answer lacking
    // them still shows 100 and 3600.
    PrusaPrinterSnapshot snapshot = PrusaPrinterSnapshot::fromStatus(printer, job);
    if (snapshot.printerState.compare(QLatin1String("FINISHED"), Qt::CaseInsensitive) == 0) {
        if (!snapshot.progress)
            snapshot.progress = _rememberedProgress;
        if (!snapshot.printSeconds)
            snapshot.printSeconds = _rememberedPrintSeconds;
        if (!snapshot.jobId)
            snapshot.jobId = _rememberedJobId;
    }
    _lastSnapshot = snapshot;
    // With a job object the remembered figures are refreshed. Without one, and not finished, they
    // are forgotten so a later FINISHED state is not filled from an old job.
    if (job.is_object()) {
        if (const auto v = prusa_json::integer(job, "time_printing"))
            _rememberedPrintSeconds = static_cast<int>(*v);
        if (const auto v = prusa_json::number(job, "progress"))
            _rememberedProgress = *v;
        if (const auto v = prusa_json::integer(job, "id"))
            _rememberedJobId = *v;
    } else if (!snapshot.isFinished()) {
        _forgetRemembered();
    }
    _activeJobId = snapshot.jobId;
    _statusOk = true;
    _consecutiveFailures = 0;
    _setLanConnected(true);
    ++_pollCount;
    // A bed-clean acknowledgment lasts only while the printer stays finished.
    if (_bedCleanAcknowledged && !snapshot.isFinished())
        _bedCleanAcknowledged = false;
    // Logging is forced on the first poll and on every sixth poll after it (6, 12, ...); other
    // polls log only when the status key changes.
    _logStatus(_pollCount == 1 || _pollCount % 6 == 0, printer, job);
    if (_callbacks.onSnapshot && _lastSnapshot) {
        // The callback receives its own copy, independent of later changes to _lastSnapshot.
        const PrusaPrinterSnapshot current = *_lastSnapshot;
        _callbacks.onSnapshot(current);
    }
}

void PrusaLinkClient::_forgetRemembered() {
    _rememberedPrintSeconds.reset();
    _rememberedProgress.reset();
    _rememberedJobId.reset();
}

void PrusaLinkClient::_recordFailure(const QString& text) {
    ++_consecutiveFailures;
    appLog().warn(text);
    // Going offline takes failuresBeforeOffline failures in a row; any successful status resets
    // the count to zero.
    if (_consecutiveFailures >= failuresBeforeOffline)
        _setLanConnected(false);
}

void PrusaLinkClient::_setLanConnected(bool connected) {
    // Callbacks fire only on a change, so repeated calls with the same value are silent.
    if (_lanConnected == connected)
        return;
    _lanConnected = connected;
    if (_callbacks.onConnectionChanged)
        _callbacks.onConnectionChanged(connected);
    // Going offline re-sends the last snapshot through onSnapshot.
    if (!connected && _lastSnapshot && _callbacks.onSnapshot) {
        const PrusaPrinterSnapshot last = *_lastSnapshot;
        _callbacks.onSnapshot(last);
    }
}

std::optional<PrusaPrinterSnapshot> PrusaLinkClient::effectiveSnapshot() const {
    if (!_lastSnapshot)
        return std::nullopt;
    // After a bed-clean acknowledgment, a finished snapshot is reported as IDLE, with any FINISHED
    // job state removed.
    if (_bedCleanAcknowledged && _lastSnapshot->isFinished()) {
        PrusaPrinterSnapshot masked = *_lastSnapshot;
        masked.printerState = QStringLiteral("IDLE");
        // A job state of FINISHED would still read as finished.
        if (masked.jobState && masked.jobState->compare(QLatin1String("FINISHED"), Qt::CaseInsensitive) == 0)
            masked.jobState.reset();
        return masked;
    }
    return _lastSnapshot;
}

Json PrusaLinkClient::ostrelStatus(const QString& serial, const GcodeInfo& gcode,
                                   const std::optional<QString>& cloudJobId) const {
    // With no snapshot yet, a default snapshot is mapped.
    return PrusaStatusMapper::toOstrelStatus(serial, effectiveSnapshot().value_or(PrusaPrinterSnapshot()),
                                             cloudJobId, gcode);
}

Json PrusaLinkClient::ostrelStatusUpdate(const QString& serial, const GcodeInfo& gcode,
                                         const std::optional<QString>& cloudJobId) const {
    return PrusaStatusMapper::toStatusUpdate(serial, effectiveSnapshot().value_or(PrusaPrinterSnapshot()),
                                             cloudJobId, gcode);
}

void PrusaLinkClient::_logStatus(bool forced, const Json& printer, const Json& job) {
    if (!_lastSnapshot)
        return;
    const PrusaPrinterSnapshot& s = *_lastSnapshot;
    const auto effective = effectiveSnapshot();
    // The status code comes from the masked effective snapshot, while the logged fields come from
    // the raw one.
    const int code = PrusaStatusMapper::statusCode(*effective);
    const QString progress = s.progress ? QString::number(*s.progress, 'f', 1) : QString();
    const QString jobId = s.jobId ? QString::number(*s.jobId) : QString();
    // The key joins the fields with "|"; an unforced poll with the same key as last time logs
    // nothing.
    const QString key = QStringList{s.printerState,
                                    s.jobState.value_or(QString()),
                                    jobId,
                                    progress,
                                    s.statusPrinterMessage.value_or(QString()),
                                    QString::number(code)}
                            .join(QLatin1Char('|'));
    if (!forced && _lastStatusLogKey == key)
        return;
    _lastStatusLogKey = key;
    const bool masked = _bedCleanAcknowledged && s.isFinished();
    // " (snapshot)" marks a forced log after the first poll, so it is told apart from an actual
    // change.
    appLog().event(QStringLiteral("%1 Prusa LAN%2: printer.state=%3 job.state=%4 job.id=%5 progress=%6 "
                                  "status_printer=%7 → Ostrel code=%8 (%9)")
                       .arg(tag(), forced && _pollCount > 1 ? QStringLiteral(" (snapshot)") : QString(),
                            s.printerState, orDash(s.jobState), jobId.isEmpty() ? QStringLiteral("—") : jobId,
                            progress.isEmpty() ? QStringLiteral("—") : progress + QLatin1Char('%'),
                            orDash(s.statusPrinterMessage), QString::number(code),
                            PrusaStatusMapper::label(code)) +
                   (masked ? QStringLiteral(" [cloud idle after bedclean]") : QString()));
    appLog().debug(QStringLiteral("%1 Prusa /api/v1/status: printer=%2 job=%3")
                       .arg(tag(), dumpJsonText(printer), dumpJsonText(job)));
}

// A camera counts only when the status has a camera object with a non-blank id.
bool PrusaLinkClient::statusJsonHasCamera(const Json& status) {
    const Json camera = objectAt(status, "camera");
    if (!camera.is_object())
        return false;
    const auto id = jsonFieldText(camera, "id");
    return id && !id->trimmed().isEmpty();
}
