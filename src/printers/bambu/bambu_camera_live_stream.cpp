/*
 * Delivers a printer's live camera as JPEG frames to the subscribers of a JpegFrameStream and to
 * an optional onFrame callback. The first listener starts a loop and the last one leaving stops it
 * after linger. The loop either reads the chamber-image port directly or runs ffmpeg on the RTSP
 * stream through a TLS proxy. Each pass holds the host's camera line for one connection and then
 * rests, backing off when a pass gives no frames. A generation number ends old loops on stop or
 * reconnect. The lifetime guard lets suspended coroutines notice that the object was destroyed.
 */
#include "printers/bambu/bambu_camera_live_stream.h"

#include <QStandardPaths>

#include "core/app_logger.h"
#include "core/outcome_log.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "platform/child_process_pipe.h"
#include "printers/bambu/bambu_camera_failure.h"
#include "printers/bambu/bambu_camera_line.h"
#include "printers/bambu/bambu_chamber_connection.h"
#include "printers/bambu/bambu_ffmpeg_grab.h"
#include "printers/bambu/bambu_rtsp_tls_proxy.h"
#include "printers/mjpeg_stream_parser.h"

BambuCameraLiveStream::BambuCameraLiveStream(Options options) : _options(std::move(options)) {}

BambuCameraLiveStream::~BambuCameraLiveStream() {
    dispose();
}

QString BambuCameraLiveStream::_prefix() const {
    return (_options.logLabel ? _options.logLabel() : QStringLiteral("pending")) + QLatin1Char(' ');
}

std::shared_ptr<JpegFrameStream> BambuCameraLiveStream::streamFrames() {
    // After dispose, callers get an empty stream, so no new loop can start.
    if (_disposed)
        return JpegFrameStream::empty();
    if (!_frames) {
        _frames = JpegFrameStream::create();
        // Both callbacks capture this; dispose clears them before releasing the stream.
        _frames->setOnListen([this] { _start(); });
        _frames->setOnCancel([this] { _onLastViewerLeft(); });
    }
    return _frames;
}

// timeoutFlag is given without its leading dash. ffmpeg writes MJPEG to stdout, which _rtspRun
// splits into frames.
QStringList BambuCameraLiveStream::ffmpegArguments(const QString& url, const QString& timeoutFlag) {
    // The stream's parameters come from the printer's session description and its first frame:
    // no probing of further frames. The probed packets are decoded too (no "nobuffer"), so the
    // first picture leaves with the first key frame.
    return {QStringLiteral("-hide_banner"),
            QStringLiteral("-loglevel"),
            QStringLiteral("error"),
            QStringLiteral("-rtsp_transport"),
            QStringLiteral("tcp"),
            QStringLiteral("-rtsp_flags"),
            QStringLiteral("prefer_tcp"),
            QLatin1Char('-') + timeoutFlag,
            QStringLiteral("8000000"),
            QStringLiteral("-probesize"),
            QStringLiteral("32"),
            QStringLiteral("-analyzeduration"),
            QStringLiteral("0"),
            QStringLiteral("-flags"),
            QStringLiteral("low_delay"),
            QStringLiteral("-i"),
            url,
            QStringLiteral("-an"),
            QStringLiteral("-c:v"),
            QStringLiteral("mjpeg"),
            QStringLiteral("-q:v"),
            QStringLiteral("6"),
            QStringLiteral("-f"),
            QStringLiteral("mjpeg"),
            QStringLiteral("pipe:1")};
}

void BambuCameraLiveStream::_start() {
    // A listener arriving during the linger period cancels the pending stop and keeps the running
    // loop.
    _stopTimer.reset();
    if (_streaming || _disposed)
        return;
    _streaming = true;
    // The new generation marks this loop. Any later _stop raises it, so this loop's _mayRun turns
    // false.
    const int generation = ++_generation;
    if (_options.onStarting)
        _options.onStarting();
    // The mode is read once per start; a change takes effect on the next start or reconnect.
    const bool chamber = _options.chamberImage && _options.chamberImage();
    if (chamber)
        spawn(_chamberLoop(generation), QStringLiteral("Bambu chamber live view"));
    else
        spawn(_rtspLoop(generation), QStringLiteral("Bambu RTSP live view"));
}

void BambuCameraLiveStream::_onLastViewerLeft() {
    if (_disposed)
        return;
    _stopTimer = appClock().singleShot(linger, [this] {
        _stopTimer.reset();
        // Subscribers are checked again when the timer fires, so a viewer who came back in the
        // meantime keeps the stream.
        if (!_frames || !_frames->hasSubscribers())
            _stop();
    });
}

void BambuCameraLiveStream::_stop() {
    _streaming = false;
    ++_generation;
    // Raising the generation and then interrupting ends the current run and makes its loop exit.
    interrupt();
}

void BambuCameraLiveStream::interrupt() {
    if (_streamProcess)
        _streamProcess->stop(stopGrace);
    if (_closeLiveReader)
        _closeLiveReader();
}

void BambuCameraLiveStream::reconnect() {
    if (!_streaming || _disposed)
        return;
    // The old loop sees its generation is stale and exits. The new loop waits for the camera line
    // until the old run lets go.
    _stop();
    _start();
}

void BambuCameraLiveStream::dispose() {
    if (_disposed)
        return;
    _disposed = true;
    _stopTimer.reset();
    _stop();
    // The stop in _stop allows a grace period; dispose kills the process at once.
    if (_streamProcess)
        _streamProcess->kill();
    if (_frames) {
        // The callbacks are cleared first, so closing the stream cannot call back into this
        // object.
        _frames->setOnListen({});
        _frames->setOnCancel({});
        _frames->close();
        _frames.reset();
    }
}

bool BambuCameraLiveStream::_mayRun(int generation) const {
    return _streaming && generation == _generation && !_disposed;
}

bool BambuCameraLiveStream::_paused() const {
    return _options.paused && _options.paused();
}

void BambuCameraLiveStream::_deliver(const QByteArray& jpeg) {
    // onFrame receives every frame even when the stream has no subscribers.
    if (_options.onFrame)
        _options.onFrame(jpeg);
    if (_frames && !_frames->isClosed())
        _frames->addFrame(jpeg);
}

// One connection of a loop: waits out an upload pause, else holds the printer's camera line for
// `run`. The frames the run delivered; none when no run took place or it ended for a pause or a
// stop (the loop then goes round again without resting). The caller checks its own lifetime.
QCoro::Task<std::optional<int>> BambuCameraLiveStream::_heldRun(int generation, Run run) {
    // The guard turns false once this object is destroyed and is checked after each suspension.
    const Lifetime::Guard alive = _lifetime.guard();
    if (_paused()) {
        // A pause returns none, so the loop goes round again without a back-off sleep.
        co_await _options.waitWhilePaused();
        co_return std::nullopt;
    }
    int frames = 0;
    {
        // The hold lives only in this block, so the line is released before the loop sleeps and
        // other connections can use it in between.
        BambuCameraLine::Hold hold =
            co_await BambuCameraLine::shared().acquire(_options.host, QStringLiteral("live view"));
        // If the object is gone or stopped after the wait, the line is released without
        // connecting.
        if (!alive || !_mayRun(generation))
            co_return std::nullopt;
        frames = co_await (this->*run)(generation);
        if (!alive)
            co_return std::nullopt;
    }
    // A run cut short by a stop or a pause reports none rather than a frame count, so it is not
    // treated as a failure.
    if (!_mayRun(generation) || _paused())
        co_return std::nullopt;
    co_return frames;
}

QCoro::Task<void> BambuCameraLiveStream::_rtspLoop(int generation) {
    const Lifetime::Guard alive = _lifetime.guard();
    Duration pause = rtspFirstPause;
    // The RTSP loop also ends when the frame stream has been closed.
    while (_mayRun(generation) && _frames && !_frames->isClosed()) {
        const std::optional<int> frames = co_await _heldRun(generation, &BambuCameraLiveStream::_rtspRun);
        if (!alive)
            co_return;
        if (!frames)
            continue;
        // After a run with frames the back-off resets. Empty runs sleep pause, then twice that,
        // then four times, up to rtspMaxPause.
        if (*frames > 0) {
            pause = rtspFirstPause;
            co_await appClock().sleep(restartAfterFrames);
        } else {
            co_await appClock().sleep(pause);
            pause = std::min(pause * 2, rtspMaxPause);
        }
        if (!alive)
            co_return;
    }
}

QCoro::Task<int> BambuCameraLiveStream::_rtspRun(int generation) {
    const Lifetime::Guard alive = _lifetime.guard();
    // The ffmpeg path is looked up once and cached. Without ffmpeg the run returns 0 frames, so
    // the loop backs off.
    if (!_ffmpegPath) {
        const QString found = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        if (found.isEmpty()) {
            appLog().debug(_prefix() + QStringLiteral("live stream skipped — ffmpeg not found on PATH"));
            co_return 0;
        }
        _ffmpegPath = found;
    }
    const QString ffmpeg = *_ffmpegPath;
    const QString flag = co_await BambuFfmpegGrab::rtspSocketTimeoutFlag(ffmpeg);
    if (!alive || !_mayRun(generation))
        co_return 0;

    const QString mode = QStringLiteral("proxy");
    const QString where = QStringLiteral("%1:%2").arg(_options.host).arg(_options.rtspPort);
    const std::optional<QString> model = _options.model ? _options.model() : std::nullopt;
    // ffmpeg reads from the URL the proxy issues, not from the printer's RTSP port directly.
    auto proxy = std::make_unique<BambuRtspTlsProxy>(_options.host, _options.rtspPort, _options.accessCode,
                                                     _options.logLabel ? _options.logLabel() : QString());
    auto process = std::make_shared<ChildProcessPipe>();
    struct RunState {
        MjpegStreamParser parser;
        int frames = 0;
        bool wasOpen = false;
    };
    // The shared_ptr lets the output handler and this coroutine share the parser and frame count.
    auto run = std::make_shared<RunState>();
    int exitCode = -1;
    QString failure;
    try {
        const QString url = proxy->issueUrl();
        appLog().debug(_prefix() + QStringLiteral("live stream (%1) start model=%2 %3")
                                       .arg(mode, model.value_or(QStringLiteral("?")), where));
        // Publishing the process lets interrupt() stop this ffmpeg from outside the run.
        _streamProcess = process;
        process->start(ffmpeg, ffmpegArguments(url, flag),
                       [this, alive, run, generation](const QByteArray& chunk) {
                           for (const QByteArray& frame : run->parser.addChunk(chunk)) {
                               // After a stop or destruction, the remaining parsed frames are
                               // dropped.
                               if (!alive || !_mayRun(generation))
                                   return;
                               ++run->frames;
                               _deliver(frame);
                           }
                       });
        // Suspends until ffmpeg exits, either by itself or through interrupt's stop.
        exitCode = co_await process->exited();
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    process->kill(); // output handler and process end with the run
    proxy->stop();
    if (!alive)
        co_return run->frames;
    // Only clears the pointer if a newer run has not replaced it.
    if (_streamProcess == process)
        _streamProcess.reset();
    if (failure.isEmpty())
        appLog().debug(_prefix() + QStringLiteral("live stream (%1) ended code=%2 frames=%3")
                                       .arg(mode)
                                       .arg(exitCode)
                                       .arg(run->frames));
    else
        appLog().camera(_prefix() +
                        QStringLiteral("live stream (%1) error %2: %3").arg(mode, where, failure));
    // A stream that was running died while viewers still want it: they may fall back to snapshots.
    if (run->frames > 0 && _mayRun(generation) && !_paused() && _frames && !_frames->isClosed())
        _frames->addError(QStringLiteral("live stream ended"));
    co_return run->frames;
}

QCoro::Task<void> BambuCameraLiveStream::_chamberLoop(int generation) {
    const Lifetime::Guard alive = _lifetime.guard();
    Duration pause = chamberFirstPause;
    // This loop ends only through the generation check, unlike the RTSP loop, which also watches
    // the frame stream.
    while (_mayRun(generation)) {
        const std::optional<int> frames = co_await _heldRun(generation, &BambuCameraLiveStream::_chamberRun);
        if (!alive)
            co_return;
        if (!frames)
            continue;
        // Unlike RTSP, this loop always rests: chamberFirstPause after frames, otherwise double
        // the last pause up to chamberMaxPause.
        pause = *frames > 0 ? chamberFirstPause : std::min(pause * 2, chamberMaxPause);
        co_await appClock().sleep(pause);
        if (!alive)
            co_return;
    }
}

QCoro::Task<int> BambuCameraLiveStream::_chamberRun(int generation) {
    const Lifetime::Guard alive = _lifetime.guard();
    if (!_mayRun(generation))
        co_return 0;
    auto connection = std::make_shared<BambuChamberConnection>(_options.host, _options.chamberPort);
    std::weak_ptr<BambuChamberConnection> weak = connection;
    // The weak pointer lets interrupt abort the open connection without keeping it alive after the
    // run.
    _closeLiveReader = [weak] {
        if (auto c = weak.lock())
            c->abort();
    };
    const Duration started = appClock().monotonic();
    int frames = 0;
    qint64 bytes = 0;
    QString reason;
    const QString where = QStringLiteral("%1:%2").arg(_options.host).arg(_options.chamberPort);
    try {
        co_await connection->open(_options.accessCode);
        if (!alive)
            co_return frames;
        appLog().camera(_prefix() + QStringLiteral("live view connected to %1").arg(where));
        while (_mayRun(generation)) {
            // Each read waits at most chamberReadWait. A failed or timed-out read throws and ends
            // the run.
            const QByteArray frame = co_await connection->readFrame(chamberReadWait);
            if (!alive)
                co_return frames;
            if (!_mayRun(generation))
                break;
            ++frames;
            bytes += frame.size();
            _deliver(frame);
        }
    } catch (...) {
        // Failures during a stop or pause are expected, so they are not recorded as the reason.
        if (alive && _mayRun(generation) && !_paused())
            reason = CamFailure::classify(std::current_exception()).text();
    }
    if (!alive)
        co_return frames;
    // Cleared so interrupt no longer reaches this finished connection.
    _closeLiveReader = {};
    if (reason.isEmpty())
        reason = _mayRun(generation) ? QStringLiteral("paused for print upload")
                                     : QStringLiteral("no viewers left");
    co_await connection->closeGracefully();
    if (!alive)
        co_return frames;
    const Duration spent = appClock().monotonic() - started;
    // For example, 300 frames and 3,072,000 bytes over 60 s log 5.0 fps and 50 KB/s.
    const double seconds = spent.count() / 1000.0;
    appLog().camera(_prefix() +
                    QStringLiteral("live view connection closed after %1: %2 frames (%3 fps, %4 KB/s) — %5")
                        .arg(OutcomeLog::formatDuration(spent))
                        .arg(frames)
                        .arg(seconds > 0 ? QString::number(frames / seconds, 'f', 1) : QStringLiteral("0"))
                        .arg(seconds > 0 ? qRound64(bytes / 1024.0 / seconds) : 0)
                        .arg(reason));
    // A stream that was running died while viewers still want it: they may fall back to snapshots.
    if (frames > 0 && _mayRun(generation) && !_paused() && _frames && !_frames->isClosed())
        _frames->addError(QStringLiteral("live stream ended"));
    co_return frames;
}
