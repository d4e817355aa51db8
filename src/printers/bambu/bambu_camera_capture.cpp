/*
 * Takes camera snapshots for one printer and turns failures into back-off and health reports
 * instead of exceptions. captureFrame runs a chain of gates (disposed, upload pause, probe,
 * enabled, port check, live view, running grab, back-off, recent frame) and only then queues on
 * the shared camera line. While holding the line it runs _grabOnce under a 22 s watchdog, which
 * takes either the chamber-image path or the semaphore-guarded RTSP path through a TLS proxy and
 * ffmpeg. Inner steps report problems through _currentFailure, and the running socket or process
 * sits in _activeGrab*, so pause, yield, dispose and the watchdog can all cut it short. Every
 * coroutine checks its lifetime guard after each await before touching members.
 */
#include "printers/bambu/bambu_camera_capture.h"

#include "core/app_logger.h"
#include "core/one_shot.h"
#include "printers/bambu/bambu_camera_capture_semaphore.h"
#include "printers/bambu/bambu_camera_line.h"
#include "printers/bambu/bambu_camera_model.h"
#include "printers/bambu/bambu_chamber_connection.h"
#include "printers/bambu/bambu_ffmpeg_grab.h"
#include "printers/bambu/bambu_rtsp_tls_proxy.h"
#include "printers/camera_frame_file.h"

// A model that is blank after trimming counts as no model, the same rule updateModel applies.
BambuCameraCapture::BambuCameraCapture(Options options)
    : _options(std::move(options)), _model(_options.model) {
    if (_model && _model->trimmed().isEmpty())
        _model.reset();
}

// Completes the pending waiters so no waitWhilePaused caller stays suspended.
BambuCameraCapture::~BambuCameraCapture() {
    _abortActiveGrab();
    for (auto& waiter : std::exchange(_pauseWaiters, {}))
        waiter->complete();
}

QString BambuCameraCapture::_label() const {
    return _options.logLabel ? _options.logLabel() : QStringLiteral("pending");
}

QString BambuCameraCapture::redact(QString text) const {
    if (!_options.accessCode.isEmpty())
        text.replace(_options.accessCode, QStringLiteral("<access-code>"));
    return text;
}

void BambuCameraCapture::camLog(const QString& text) const {
    appLog().camera(_label() + QLatin1Char(' ') + redact(text));
}

void BambuCameraCapture::debugLog(const QString& text) const {
    appLog().debug(_label() + QLatin1Char(' ') + redact(text));
}

// Built on first use; it copies the logLabel function instead of capturing this.
OutcomeLog& BambuCameraCapture::_grabLog() {
    if (!_log) {
        const auto label = _options.logLabel;
        _log = std::make_unique<OutcomeLog>([](const QString& line) { appLog().camera(line); },
                                            [label] { return label ? label() : QStringLiteral("pending"); },
                                            QStringLiteral("camera"),
                                            [](const QString& line) { appLog().warn(line); },
                                            [](const QString& line) { appLog().info(line); });
    }
    return *_log;
}

// --- snapshots --------------------------------------------------------------------------------

std::optional<QString> BambuCameraCapture::_fileFromLastJpeg() {
    // Also covers the case where no frame has arrived yet (empty _lastJpeg).
    if (_lastJpeg.size() < minFrameBytes)
        return std::nullopt;
    return CameraFrameFile::write(_options.printerId, _lastJpeg);
}

QCoro::Task<std::optional<QString>> BambuCameraCapture::captureFrame() {
    auto alive = _lifetime.guard();
    if (_disposed)
        co_return std::nullopt;
    if (_pauseCount > 0) {
        _grabLog().note(QStringLiteral("paused for print upload"));
        co_return _fileFromLastJpeg();
    }
    const Duration now = appClock().monotonic();
    // Probes when it has never probed, or when the last probe hit an ffmpeg problem more than 20 s
    // ago (or at an unknown time). Example: a problem found at t=0 gives no reprobe at t=15 s and
    // a reprobe at t=25 s. Passing _probed forces the probe once one has already run.
    if (!_probed || (_ffmpegProblem && (!_probedAt || now - *_probedAt > ffmpegReprobeAfter))) {
        co_await probe(_probed);
        if (!alive)
            co_return std::nullopt;
    }
    if (!_enabled) {
        debugLog(QStringLiteral("capture skipped \u2014 camera disabled (model=%1 probed=%2%3)")
                     .arg(_model.value_or(QStringLiteral("unknown")),
                          _probed ? QStringLiteral("true") : QStringLiteral("false"),
                          _disabledReason ? QStringLiteral("; reason=") + *_disabledReason : QString()));
        co_return std::nullopt;
    }
    // Only a port known to be closed (false) triggers a recheck; an unknown state (nullopt) does
    // not.
    if (!usesChamberImage() && _rtspPortOpen == false) {
        co_await _probeRtspPort(BambuCameraModel::cameraPort(_model));
        if (!alive)
            co_return std::nullopt;
    }
    if (_options.liveViewRunning && _options.liveViewRunning()) {
        _grabLog().note(QStringLiteral("served from live view"));
        co_return _fileFromLastJpeg();
    }
    // Another grab already owns the camera, so the cached frame is served instead of opening a
    // second connection.
    if (_grabbing)
        co_return _fileFromLastJpeg();
    const Duration at = appClock().monotonic();
    if (_nextAttemptAt && at < *_nextAttemptAt) {
        _grabLog().note(QStringLiteral("skipped while backing off"));
        co_return _fileFromLastJpeg();
    }
    // Within 3 s of the last grab's start, and with a usable cached frame, no new connection is
    // opened.
    if (_lastGrabAt && at - *_lastGrabAt < recentGrab && _lastJpeg.size() >= minFrameBytes) {
        _grabLog().note(QStringLiteral("served recent frame"));
        co_return _fileFromLastJpeg();
    }

    // _lastGrabAt is stamped before the grab, so the recent-frame window counts from the start of
    // the attempt.
    _grabbing = true;
    _yielded = false;
    _lastGrabAt = at;
    QByteArray jpeg;
    std::optional<QString> busy;
    try {
        // The Hold keeps the printer's camera line until the try block ends. A CameraLineBusy from
        // acquire counts as a skip, not a failure.
        BambuCameraLine::Hold hold =
            co_await BambuCameraLine::shared().acquire(_options.host, QStringLiteral("snapshot"), lineWait);
        // Checked again after queuing for the line, because a dispose, an upload pause or a yield
        // may have arrived while waiting.
        if (alive && !_disposed && _pauseCount == 0 && !_yielded)
            jpeg = co_await _grabOnce();
    } catch (const CameraLineBusy& e) {
        busy = e.message();
    } catch (...) {
        if (alive)
            _currentFailure = CamFailure::classify(std::current_exception());
    }
    // Once the lifetime has ended, nothing else is touched, not even _grabbing.
    if (!alive)
        co_return std::nullopt;
    _grabbing = false;
    if (_disposed)
        co_return std::nullopt;
    if (busy) {
        _grabLog().note(QStringLiteral("skipped while connection busy"));
        debugLog(QStringLiteral("snapshot skipped \u2014 ") + *busy);
        co_return _fileFromLastJpeg();
    }
    // A good frame clears the failure count and the back-off, and proves the RTSP port open.
    if (jpeg.size() >= minFrameBytes) {
        _consecutiveFailures = 0;
        _nextAttemptAt.reset();
        _lastJpeg = jpeg;
        _lastFailure.reset();
        if (!usesChamberImage())
            _rtspPortOpen = true;
        _publishHealth();
        _grabLog().ok(jpeg.size(), appClock().monotonic() - at);
        co_return CameraFrameFile::write(_options.printerId, jpeg);
    }
    // A grab ended for the live view is not a failure; the flag is cleared for the next grab.
    if (std::exchange(_yielded, false)) {
        _grabLog().note(QStringLiteral("ended for the live view"));
        co_return _fileFromLastJpeg();
    }
    if (_pauseCount > 0) {
        // An upload pause began (and ended the grab): nothing failed.
        _grabLog().note(QStringLiteral("paused for print upload"));
        co_return _fileFromLastJpeg();
    }
    // The inner step's classified failure is preferred; otherwise the empty or short result is
    // reported with its byte count.
    _recordFailure(_currentFailure.value_or(
        CamFailure{QStringLiteral("no image"), QStringLiteral("empty frame (%1B)").arg(jpeg.size())}));
    co_return _fileFromLastJpeg();
}

// Delay is 5 << min(failures, 4) seconds, capped at 60. Because the counter is raised after the
// delay is computed, failures 1 to 5 wait 5, 10, 20, 40 and 60 s (80 capped), and every later one
// waits 60 s.
void BambuCameraCapture::_recordFailure(const CamFailure& failure) {
    const int exponent = std::min(_consecutiveFailures, 4);
    const qint64 seconds = std::min<qint64>(5LL << exponent, 60);
    ++_consecutiveFailures;
    _nextAttemptAt = appClock().monotonic() + Duration(seconds * 1000);
    _lastFailure = redact(failure.text());
    _publishHealth();
    _grabLog().fail(failure.kind,
                    redact(failure.detail) + QStringLiteral(" [%1, model=%2; next try in %3s]")
                                                 .arg(_options.host, _model.value_or(QStringLiteral("?")))
                                                 .arg(seconds));
}

// Clears _currentFailure so a failure from an earlier grab is never reported for this one. On
// timeout it aborts the socket or process, so the abandoned grab really ends.
QCoro::Task<QByteArray> BambuCameraCapture::_grabOnce() {
    auto alive = _lifetime.guard();
    _currentFailure.reset();
    QByteArray jpeg;
    try {
        jpeg = co_await appClock().withTimeout(_grabUnguarded(), grabLimit, QStringLiteral("camera grab"));
    } catch (const TimeoutError&) {
        if (!alive)
            co_return QByteArray();
        _abortActiveGrab();
        _currentFailure = CamFailure{QStringLiteral("watchdog"),
                                     QStringLiteral("grab still running after 22s \u2014 aborted")};
        co_return QByteArray();
    }
    co_return jpeg;
}

// Chamber-image grabs skip the semaphore. RTSP grabs queue on it per printer, and a yield that
// lands while queued ends the grab empty.
QCoro::Task<QByteArray> BambuCameraCapture::_grabUnguarded() {
    if (usesChamberImage())
        co_return co_await _captureChamberImage();
    auto alive = _lifetime.guard();
    BambuCameraCaptureSemaphore::Slot slot =
        co_await BambuCameraCaptureSemaphore::shared().acquire(_options.printerId);
    if (!alive || _yielded)
        co_return QByteArray();
    co_return co_await _captureRtspFrame();
}

// The connection is published in _activeGrabSocket so an abort can cut it. It is aborted
// afterwards on every path, including success.
QCoro::Task<QByteArray> BambuCameraCapture::_captureChamberImage() {
    auto alive = _lifetime.guard();
    auto connection = std::make_shared<BambuChamberConnection>(_options.host, _options.chamberPort);
    _activeGrabSocket = connection;
    QByteArray frame;
    std::optional<CamFailure> failure;
    try {
        co_await connection->open(_options.accessCode);
        frame = co_await connection->readFrame(snapshotReadWait);
        co_await connection->closeGracefully();
    } catch (...) {
        failure = CamFailure::classify(std::current_exception());
    }
    connection->abort();
    if (!alive)
        co_return QByteArray();
    // Cleared only if it is still this connection, since _abortActiveGrab may already have moved
    // it out.
    if (_activeGrabSocket == connection)
        _activeGrabSocket.reset();
    if (failure) {
        _currentFailure = failure;
        co_return QByteArray();
    }
    co_return frame;
}

// Any exception from the proxy or the grab becomes an "RTSP failed" failure with the code
// redacted; the proxy is stopped either way.
QCoro::Task<QByteArray> BambuCameraCapture::_captureRtspFrame() {
    auto alive = _lifetime.guard();
    if (!_ffmpegPath) {
        _currentFailure = CamFailure{QStringLiteral("ffmpeg missing"), QStringLiteral("ffmpeg not found")};
        co_return QByteArray();
    }
    // ffmpeg never sees the access code: it reads the local TLS proxy through a URL that carries a
    // one-time token; the proxy answers the printer's authentication itself.
    auto proxy = std::make_shared<BambuRtspTlsProxy>(_options.host, BambuCameraModel::cameraPort(_model),
                                                     _options.accessCode, _label());
    QByteArray jpeg;
    try {
        const QString url = proxy->issueUrl();
        debugLog(QStringLiteral("RTSP grab through TLS proxy 127.0.0.1:%1").arg(proxy->localPort()));
        jpeg = co_await _runFfmpegGrab(url, QStringLiteral("proxy"));
    } catch (const std::exception& e) {
        if (alive)
            _currentFailure =
                CamFailure{QStringLiteral("RTSP failed"), redact(QStringLiteral("proxy: ") + errorText(e))};
    }
    proxy->stop();
    co_return jpeg;
}

// The time-out option is learned once and cached in _timeoutFlag. The running process is published
// so an abort can kill it, and "RTSP OK" is logged at most once a minute.
QCoro::Task<QByteArray> BambuCameraCapture::_runFfmpegGrab(QString url, QString mode) {
    auto alive = _lifetime.guard();
    const QString ffmpeg = _ffmpegPath.value_or(QStringLiteral("ffmpeg"));
    if (!_timeoutFlag) {
        const QString flag = co_await BambuFfmpegGrab::rtspSocketTimeoutFlag(ffmpeg);
        if (!alive)
            co_return QByteArray();
        _timeoutFlag = flag;
    }
    const quint16 port = BambuCameraModel::cameraPort(_model);
    const QString model = _model.value_or(QStringLiteral("?"));
    debugLog(QStringLiteral("RTSP grab (%1) model=%2 %3:%4 ffmpeg=%5")
                 .arg(mode, model, _options.host)
                 .arg(port)
                 .arg(ffmpeg));
    auto grab = std::make_shared<BambuFfmpegGrab>(
        ffmpeg, url, *_timeoutFlag,
        BambuFfmpegGrab::Target{_options.host, port, _options.printerId, model, mode},
        // By value: the grab may finish after this capture is gone.
        [code = _options.accessCode](QString text) {
            if (!code.isEmpty())
                text.replace(code, QStringLiteral("<access-code>"));
            return text;
        });
    _activeGrabProcess = grab;
    const BambuFfmpegGrab::Result result = co_await grab->run();
    if (!alive)
        co_return QByteArray();
    // Reset only when still this grab; an abort may have taken it already.
    if (_activeGrabProcess == grab)
        _activeGrabProcess.reset();
    if (result.failure) {
        _currentFailure = result.failure;
        co_return QByteArray();
    }
    const Duration now = appClock().monotonic();
    if (!_lastRtspOkLogAt || now - *_lastRtspOkLogAt >= Duration(60000)) {
        _lastRtspOkLogAt = now;
        debugLog(
            QStringLiteral("RTSP OK (%1) jpeg=%2B model=%3").arg(mode).arg(result.jpeg.size()).arg(model));
    }
    co_return result.jpeg;
}

// Moving the pointers out empties the members before aborting, so each connection is aborted at
// most once.
void BambuCameraCapture::_abortActiveGrab() {
    if (auto socket = std::move(_activeGrabSocket))
        socket->abort();
    if (auto process = std::move(_activeGrabProcess))
        process->abort();
}

// Has an effect only while a grab is running.
void BambuCameraCapture::yieldToLiveView() {
    if (!_grabbing || _disposed)
        return;
    _yielded = true;
    _abortActiveGrab();
    debugLog(QStringLiteral("snapshot ended for the live view"));
}

void BambuCameraCapture::noteLiveFrame(const QByteArray& jpeg) {
    if (_disposed || jpeg.size() < minFrameBytes)
        return;
    _lastJpeg = jpeg;
    // Health is published only when it would change: a failure is cleared, or an RTSP port not yet
    // known to be open is now proven open.
    const bool changed = _lastFailure.has_value() || (!usesChamberImage() && _rtspPortOpen != true);
    _lastFailure.reset();
    if (!usesChamberImage())
        _rtspPortOpen = true;
    if (changed)
        _publishHealth();
}

// --- upload pause and dispose -----------------------------------------------------------------

BambuCameraCapture::Pause& BambuCameraCapture::Pause::operator=(Pause&& other) noexcept {
    // The guard stops self-assignment; the current pause is ended first so the count still drops
    // by one.
    if (this != &other) {
        end();
        _capture = std::exchange(other._capture, nullptr);
        _alive = other._alive;
    }
    return *this;
}

// The exchange makes end() idempotent. It skips _endPause once the capture's lifetime has ended.
void BambuCameraCapture::Pause::end() {
    auto* capture = std::exchange(_capture, nullptr);
    if (capture && _alive)
        capture->_endPause();
}

BambuCameraCapture::Pause BambuCameraCapture::pauseForUpload() {
    // Pauses nest: only the first aborts the grab, and later ones just raise the count.
    if (++_pauseCount == 1) {
        _abortActiveGrab();
        debugLog(QStringLiteral("camera paused for print upload"));
    }
    return Pause(this, _lifetime.guard());
}

void BambuCameraCapture::_endPause() {
    // Ignores an end with no pause in force. Waiters are released only when the last pause ends.
    if (_pauseCount == 0 || --_pauseCount > 0)
        return;
    for (auto& waiter : std::exchange(_pauseWaiters, {}))
        waiter->complete();
    debugLog(QStringLiteral("camera resumed after print upload"));
}

// Without a pause it returns false at once. Otherwise its gate is completed by the last _endPause,
// by dispose or by the destructor.
QCoro::Task<bool> BambuCameraCapture::waitWhilePaused() {
    if (_pauseCount == 0)
        co_return false;
    auto gate = std::make_shared<OneShot<void>>();
    _pauseWaiters.push_back(gate);
    co_await gate->wait();
    co_return true;
}

// After this, captureFrame returns none and noteLiveFrame ignores frames; waiters are released so
// none stays suspended.
void BambuCameraCapture::dispose() {
    _disposed = true;
    _abortActiveGrab();
    for (auto& waiter : std::exchange(_pauseWaiters, {}))
        waiter->complete();
}
