// MoonrakerClient: connection, polling, reachability, the history judgement and the firmware read.
#include "printers/moonraker/moonraker_client.h"

#include <cmath>

#include "core/app_logger.h"
#include "core/cadence_ticker.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "printers/moonraker/moonraker_errors.h"
#include "printers/moonraker/moonraker_http.h"
#include "printers/moonraker/snapmaker_u1.h"

using namespace moonraker_json;

MoonrakerClient::MoonrakerClient(QString apiKey, QString host, Callbacks callbacks)
    : _apiKey(std::move(apiKey)), _host(std::move(host)), _callbacks(std::move(callbacks)) {}

// The lifetime is renewed before the timer and HTTP client are destroyed, so coroutines that
// resume later see their guard gone and return without touching members.
MoonrakerClient::~MoonrakerClient() {
    _lifetime.renew();
    _pollTimer.reset();
    _moonrakerHttp.reset();
}

QString MoonrakerClient::label() const {
    // Falls back to "pending" when there is no label callback or it returns empty text.
    if (_callbacks.label) {
        const QString text = _callbacks.label();
        if (!text.isEmpty())
            return text;
    }
    return QStringLiteral("pending");
}

MoonrakerHttp& MoonrakerClient::_http() {
    // Created lazily, and rebuilt after disconnect() closed the previous one, so requests after a
    // reconnect get a fresh HTTP client.
    if (!_moonrakerHttp || _moonrakerHttp->isClosed())
        _moonrakerHttp = std::make_unique<MoonrakerHttp>(_apiKey, _host);
    return *_moonrakerHttp;
}

// --- connection -------------------------------------------------------------------------------

QCoro::Task<void> MoonrakerClient::connect() {
    if (_running)
        co_return;
    auto alive = _lifetime.guard();
    _running = true;
    // Set before any read starts, so if the firmware read spawned below fails, _afterPoll retries
    // it after a later answered poll.
    _firmwarePending = true;
    co_await pollOnce();
    // A disconnect or destruction during the first poll ends here, before the cadence and the
    // look-ups start.
    if (!alive || !_running)
        co_return;
    // One cadence shared with every other printer's: polls due in the same second share one
    // wake-up of the event loop. A poll still in flight is not doubled.
    _pollTimer = CadenceTicker::shared().every(pollInterval, [this] {
        if (!_polling)
            spawn(pollOnce(), label() + QStringLiteral(": Moonraker poll"));
    });
    spawn(_readFirmware(), label() + QStringLiteral(": Moonraker firmware read"));
    spawn(_resolveWebcam(), label() + QStringLiteral(": Moonraker camera look-up"));
}

void MoonrakerClient::disconnect() {
    // The in-flight flags are cleared here because coroutines stopped by the renewed lifetime
    // return without clearing them. Without this, a later connect() would skip polls and look-ups
    // as if they were still running.
    _running = false;
    _polling = false;
    _webcamResolving = false;
    _firmwareReading = false;
    _historyProbeRunning = false;
    _lifetime.renew();
    _pollTimer.reset();
    // A closed client makes _http() build a new one on the next request.
    if (_moonrakerHttp && !_moonrakerHttp->isClosed())
        _moonrakerHttp->close();
}

void MoonrakerClient::requestStateRefresh() {
    if (_running)
        spawn(pollOnce(), label() + QStringLiteral(": Moonraker poll"));
}

bool MoonrakerClient::isLanConnected() const {
    // Uses monotonic time, so wall-clock changes do not affect reachability. With the last answer
    // at 100000 ms, the client is reachable up to 145000 ms (difference 45000 ≤ 45000) and
    // unreachable at 145001.
    return _lastAnswerMonoMs &&
           appClock().monotonicMs() - *_lastAnswerMonoMs <= qint64(reachableWindow.count());
}

void MoonrakerClient::_markAnswered() {
    // Wall-clock time serves lastAnswerAt(); monotonic time serves isLanConnected().
    _lastAnswerAt = appClock().now();
    _lastAnswerMonoMs = appClock().monotonicMs();
}

// --- polling ----------------------------------------------------------------------------------

QCoro::Task<void> MoonrakerClient::_listObjectsOnce() {
    // The object list is asked once per client. The flag is set only after a well-formed list, so
    // a malformed answer is asked for again on the next poll. Request exceptions propagate to
    // pollOnce.
    if (_objectsListed)
        co_return;
    auto alive = _lifetime.guard();
    const Json result = co_await _http().getResult(QStringLiteral("/printer/objects/list"));
    if (!alive)
        co_return;
    const auto list = result.is_object() ? result.find("objects") : result.end();
    if (!result.is_object() || list == result.end() || !list->is_array())
        co_return;
    QStringList names;
    for (const Json& name : *list)
        if (name.is_string())
            names << toQ(name.get<std::string>());
    _objectsListed = true;
    _objects = MoonrakerObjects::fromNames(names);
    if (!_objects.qidiSlotObjects.isEmpty())
        appLog().debug(QStringLiteral("Moonraker %1 QIDI Box with %2 slotList")
                           .arg(label())
                           .arg(_objects.qidiSlotObjects.size()));
    if (_objects.chamberObject)
        appLog().debug(
            QStringLiteral("Moonraker %1 chamber via \"%2\"").arg(label(), *_objects.chamberObject));
}

QCoro::Task<void> MoonrakerClient::pollOnce() {
    if (_polling)
        co_return;
    auto alive = _lifetime.guard();
    _polling = true;
    bool answered = false;
    std::optional<QString> httpError;
    // Any HTTP answer, including a refusal or an error status, counts as an answer for
    // reachability. Only failures that are not HTTP errors leave `answered` false.
    try {
        co_await _listObjectsOnce();
        if (!alive)
            co_return;
        const Json result = co_await _http().getRawQuery(_objects.query());
        if (!alive)
            co_return;
        _markAnswered();
        answered = true;
        const Json& status = object(result, "status");
        if (result.is_object() && result.contains("status") && result["status"].is_object()) {
            // Awaited before the snapshot is built, so the estimated time and filament totals
            // passed to fromStatus match the current file. It makes no request while the filename
            // is unchanged.
            co_await _loadMetadata(text(object(status, "print_stats"), "filename"));
            if (!alive)
                co_return;
            if (!_objects.qidiSlotObjects.isEmpty()) {
                // The list is requested once. _fetchFilamentList clears the flag when the request
                // throws, so a later poll asks again.
                if (!_filamentListRequested) {
                    _filamentListRequested = true;
                    spawn(_fetchFilamentList(), label() + QStringLiteral(": QIDI filament list"));
                }
                // Rebuilt on every poll with whatever filament list has loaded so far, which may
                // be none yet.
                _qidiBox = QidiBox::fromStatus(status, _qidiFilamentList);
            }
            if (_objects.hasPrintTaskConfig)
                _snapmakerTools = SnapmakerU1::toolsFromStatus(status);
            _accept(MoonrakerSnapshot::fromStatus(status, _objects.chamberObject, _estimatedTotal,
                                                  _filamentTotal));
        }
    } catch (const MoonrakerUnauthorized&) {
        if (!alive)
            co_return;
        _markAnswered();
        answered = true;
        // Warned only on the first refusal. _accept clears `_unauthorized` once a status is
        // accepted again, so a later refusal warns again.
        if (!_unauthorized)
            appLog().warn(
                QStringLiteral("Moonraker %1 refused the request — API key missing or wrong").arg(label()));
        _unauthorized = true;
        // Re-emits the last snapshot, if any, so the callback still runs on a refused poll.
        _emitSnapshot();
    } catch (const MoonrakerHttpError& e) {
        if (!alive)
            co_return;
        _markAnswered();
        answered = true;
        // Only the detail is kept here; the server state is read after the try block, because
        // co_await is not allowed inside a catch handler.
        httpError = e.detail();
    } catch (const std::exception& e) {
        if (!alive)
            co_return;
        // A transport failure does not mark an answer, so the reachability window can lapse after
        // 45 seconds of such failures.
        appLog().debug(QStringLiteral("Moonraker %1 poll failed: %2").arg(label(), errorText(e)));
    }
    if (httpError) {
        co_await _readKlippyState(*httpError);
        if (!alive)
            co_return;
    }
    // Cleared only on this path. The early returns above happen after the lifetime was renewed,
    // and disconnect() resets the flag itself.
    _polling = false;
    _afterPoll(answered);
}

void MoonrakerClient::_afterPoll(bool answered) {
    const bool reachable = isLanConnected();
    // The log line and the callback fire only on a change. `_reachable` starts false, so a printer
    // that never answers produces no callback.
    if (reachable != _reachable) {
        _reachable = reachable;
        if (!reachable)
            appLog().warn(QStringLiteral("Moonraker %1 offline — no answer for %2s")
                              .arg(label())
                              .arg(reachableWindow.count() / 1000));
        if (_callbacks.onReachableChanged)
            _callbacks.onReachableChanged(reachable);
    }
    // After disconnect() no retry is spawned and no next poll is scheduled.
    if (!_running)
        return;
    // Look-ups the printer did not answer before are tried again now that it answers.
    if (answered && _firmwarePending && !_firmwareReading)
        spawn(_readFirmware(), label() + QStringLiteral(": Moonraker firmware read"));
    if (answered && !_webcamResolved && !_webcamResolving)
        spawn(_resolveWebcam(), label() + QStringLiteral(": Moonraker camera look-up"));
    // The next poll is due pollInterval after this one finished, not after it started.
    _pollTimer = appClock().singleShot(
        pollInterval, [this] { spawn(pollOnce(), label() + QStringLiteral(": Moonraker poll")); });
}

void MoonrakerClient::_accept(MoonrakerSnapshot snapshot) {
    _unauthorized = false;
    // An active job resets both the plate confirmation and the history verdict. A standby state
    // drops the verdict only, so the next unwitnessed end is probed afresh.
    if (snapshot.isActive()) {
        _witnessedActive = true;
        _completionAcknowledged = false;
        _awaitingOperator.reset();
    } else if (snapshot.printState == QLatin1String("standby")) {
        _awaitingOperator.reset();
    }
    const bool ended =
        snapshot.printState == QLatin1String("complete") || snapshot.printState == QLatin1String("error");
    _lastSnapshot = std::move(snapshot);
    // Example: the client starts while the printer reports "complete". `_witnessedActive` is false
    // and `_awaitingOperator` is empty, so the history is probed once. Once the probe stores true
    // or false, later polls do not probe again until an active or standby state resets it.
    if (ended && !_witnessedActive && !_awaitingOperator && !_historyProbeRunning) {
        _historyProbeRunning = true;
        spawn(_probeHistory(), label() + QStringLiteral(": Moonraker history"));
    }
    _emitSnapshot();
}

void MoonrakerClient::_emitSnapshot() {
    if (!_callbacks.onSnapshot || !_lastSnapshot)
        return;
    const MoonrakerSnapshot snapshot = *_lastSnapshot;
    _callbacks.onSnapshot(snapshot);
}

std::optional<MoonrakerSnapshot> MoonrakerClient::effectiveSnapshot() const {
    if (!_lastSnapshot)
        return std::nullopt;
    const QString& state = _lastSnapshot->printState;
    // A finished state is shown through withPrintState() when the plate was confirmed, or when the
    // job was not seen running and the history did not judge it recent. The latter includes a
    // probe still running or one that failed, because value_or(false) applies then.
    if (state == QLatin1String("complete") || state == QLatin1String("error")) {
        const bool judgedRecent = _awaitingOperator.value_or(false);
        if (_completionAcknowledged || (!_witnessedActive && !judgedRecent))
            return _lastSnapshot->withPrintState();
    }
    return _lastSnapshot;
}

// Reached after an HTTP error status. It builds a fresh snapshot that carries only the klippy
// state, the message and the last temperatures, and replaces the last snapshot. If Klipper is not
// connected, the state is "disconnected". If it is connected but reports no state, the state is
// "startup". Failures are swallowed and leave the last snapshot unchanged.
QCoro::Task<void> MoonrakerClient::_readKlippyState(QString message) {
    auto alive = _lifetime.guard();
    try {
        const Json info = co_await _http().getResult(QStringLiteral("/server/info"));
        if (!alive || !info.is_object())
            co_return;
        QString state = QStringLiteral("disconnected");
        if (info.value("klippy_connected", Json()) == Json(true))
            state = text(info, "klippy_state").value_or(QStringLiteral("startup"));
        MoonrakerSnapshot snapshot;
        snapshot.klippyState = state;
        snapshot.klippyMessage = message.isEmpty() ? std::nullopt : std::optional<QString>(message);
        if (_lastSnapshot) {
            snapshot.nozzleTemp = _lastSnapshot->nozzleTemp;
            snapshot.nozzleTarget = _lastSnapshot->nozzleTarget;
            snapshot.bedTemp = _lastSnapshot->bedTemp;
            snapshot.bedTarget = _lastSnapshot->bedTarget;
        }
        _lastSnapshot = snapshot;
        _emitSnapshot();
    } catch (const std::exception&) {
    }
}

// --- metadata, filament list, history, firmware -----------------------------------------------

QCoro::Task<void> MoonrakerClient::_loadMetadata(std::optional<QString> filename) {
    if (!filename) {
        _metadataFilename.reset();
        _estimatedTotal.reset();
        _filamentTotal.reset();
        co_return;
    }
    // The filename is recorded before the request, so a file whose metadata failed is not asked
    // again; its totals stay empty until the filename changes.
    if (_metadataFilename == filename)
        co_return;
    auto alive = _lifetime.guard();
    _metadataFilename = filename;
    _estimatedTotal.reset();
    _filamentTotal.reset();
    std::optional<QString> failure;
    try {
        const MoonrakerHttp::Query query{{QStringLiteral("filename"), *filename}};
        const Json metadata = co_await _http().getResult(QStringLiteral("/server/files/metadata"), query);
        if (!alive)
            co_return;
        // Rounded to the nearest integer, e.g. 3599.6 becomes 3600.
        if (const auto v = number(metadata, "estimated_time"))
            _estimatedTotal = static_cast<int>(std::lround(*v));
        if (const auto v = number(metadata, "filament_total"))
            _filamentTotal = static_cast<int>(std::lround(*v));
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (alive && failure)
        appLog().debug(
            QStringLiteral("Moonraker %1 no metadata for %2: %3").arg(label(), *filename, *failure));
}

QCoro::Task<void> MoonrakerClient::_fetchFilamentList() {
    auto alive = _lifetime.guard();
    try {
        const MoonrakerResponse response = co_await _http().getRaw(filamentListPath, filamentListTimeout);
        if (!alive)
            co_return;
        // A non-200 answer leaves `_filamentListRequested` set, so that file is not asked for
        // again. Only an exception clears the flag below.
        if (response.statusCode != 200) {
            appLog().debug(QStringLiteral("Moonraker %1 officiall_filas_list.cfg → HTTP %2")
                               .arg(label())
                               .arg(response.statusCode));
            co_return;
        }
        _qidiFilamentList = QidiFilamentList::parse(QString::fromUtf8(response.body));
    } catch (const std::exception& e) {
        if (!alive)
            co_return;
        appLog().debug(
            QStringLiteral("Moonraker %1 officiall_filas_list.cfg failed: %2").arg(label(), errorText(e)));
        _filamentListRequested = false;
    }
}

bool MoonrakerClient::isEndRecent(std::optional<double> endTime) {
    // A missing, zero, negative or NaN end time is not recent. With a current time of
    // 1,000,000,000 s and an end of 999,960,000, the difference is 40,000 ≤ 43,200, so the end is
    // recent. An end time in the future also counts as recent.
    if (!endTime || !(*endTime > 0))
        return false;
    const double nowSeconds = double(appClock().epochMs()) / 1000.0;
    return nowSeconds - *endTime <= double(recentEndSeconds);
}

QCoro::Task<void> MoonrakerClient::_probeHistory() {
    auto alive = _lifetime.guard();
    // Captured before awaiting, for the log line below.
    const QString state = _lastSnapshot ? _lastSnapshot->printState : QStringLiteral("?");
    std::optional<QString> failure;
    std::optional<QString> endText;
    bool recent = false;
    try {
        const MoonrakerHttp::Query query{{QStringLiteral("limit"), QStringLiteral("1")},
                                         {QStringLiteral("order"), QStringLiteral("desc")}};
        const Json history = co_await _http().getResult(QStringLiteral("/server/history/list"), query);
        if (!alive)
            co_return;
        const auto jobs = history.is_object() ? history.find("jobs") : history.end();
        // An empty or malformed job list leaves `recent` false, so the end is judged stale.
        if (history.is_object() && jobs != history.end() && jobs->is_array() && !jobs->empty()) {
            const Json& job = jobs->front();
            recent = isEndRecent(number(job, "end_time"));
            endText = text(job, "end_time");
        }
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!alive)
        co_return;
    // Cleared only while alive; after a disconnect, disconnect() has already reset it.
    _historyProbeRunning = false;
    if (failure) {
        // A failure stores false rather than nothing, so _accept does not probe again until an
        // active or standby state resets the verdict.
        _awaitingOperator = false;
        appLog().debug(QStringLiteral("Moonraker %1 history unavailable: %2").arg(label(), *failure));
    } else {
        _awaitingOperator = recent;
        appLog().info(QStringLiteral("Moonraker %1 unwitnessed %2 treated as %3 (end_time=%4)")
                          .arg(label(), state,
                               recent ? QStringLiteral("awaiting operator") : QStringLiteral("stale"),
                               endText.value_or(QStringLiteral("?"))));
    }
    // Emitted so the callback sees the new verdict, which changes what effectiveSnapshot()
    // returns.
    _emitSnapshot();
}

QCoro::Task<void> MoonrakerClient::_readFirmware() {
    if (_firmwareReading)
        co_return;
    auto alive = _lifetime.guard();
    _firmwareReading = true;
    std::optional<Json> info;
    try {
        info = co_await _http().getResult(QStringLiteral("/printer/info"));
    } catch (const std::exception&) {
    }
    if (!alive)
        co_return;
    _firmwareReading = false;
    // Any failure, of any kind, keeps `_firmwarePending`, and _afterPoll retries only after a poll
    // that got an answer.
    if (!info)
        co_return; // tried again after the next poll the printer answers
    _firmwarePending = false;
    const auto version = text(*info, "software_version");
    // The callback fires only when a version is present and differs from the last one reported.
    if (version && version != _softwareVersion) {
        _softwareVersion = version;
        if (_callbacks.onFirmware)
            _callbacks.onFirmware(*version);
    }
}
