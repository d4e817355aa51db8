// BambuCameraCapture: the model, the probe, the RTSP port check and the health record.
#include <QStandardPaths>
#include <QTcpSocket>

#include "core/app_logger.h"
#include "core/task_runner.h"
#include "platform/child_process.h"
#include "printers/bambu/bambu_camera_capture.h"
#include "printers/bambu/bambu_camera_model.h"
#include "printers/bambu/bambu_ffmpeg_grab.h"
#include "printers/bambu/socket_wake.h"

namespace {

// health() looks for the substring "model unknown" in this text to pick the modelUnknown kind, so
// the two must stay in step.
const QString kModelUnknown = QStringLiteral("printer model unknown (waiting for MQTT)");

// An absent model and an empty one compare equal.
bool sameModel(const std::optional<QString>& a, const std::optional<QString>& b) {
    return a.value_or(QString()) == b.value_or(QString());
}

// Learns ffmpeg's RTSP time-out option ahead of the first grab or live view (it is kept for the
// process), so neither waits for an extra ffmpeg run.
QCoro::Task<void> learnTimeoutFlag(QString ffmpeg) {
    // The flag is discarded here; the call runs only to fill the cache ahead of time.
    co_await BambuFfmpegGrab::rtspSocketTimeoutFlag(std::move(ffmpeg));
}

} // namespace

bool BambuCameraCapture::usesChamberImage() const {
    return BambuCameraModel::isChamberImageModel(_model);
}

// For log lines only: the access code is replaced by a placeholder and is never put into the URL.
QString BambuCameraCapture::_directUrlRedacted() const {
    return QStringLiteral("rtsps://bblp:<access-code>@%1:%2/streaming/live/1")
        .arg(_options.host)
        .arg(BambuCameraModel::cameraPort(_model));
}

void BambuCameraCapture::_publishHealth() {
    if (_options.onHealthChanged)
        _options.onHealthChanged();
}

// Leaves _probed alone; each caller sets it itself.
void BambuCameraCapture::_setDisabled(const QString& reason) {
    _enabled = false;
    _disabledReason = reason;
    camLog(QStringLiteral("disabled \u2014 ") + reason);
    _publishHealth();
}

// If the model is unchanged and already probed and enabled, it only rechecks a port not known to
// be open. Otherwise it resets all probe state and publishes health, which shows probing because
// _probed is false. It then forces a probe and returns false if the capture ended meanwhile.
QCoro::Task<bool> BambuCameraCapture::updateModel(std::optional<QString> model) {
    auto alive = _lifetime.guard();
    if (model && model->trimmed().isEmpty())
        model.reset();
    if (sameModel(model, _model) && _probed && _enabled) {
        if (!usesChamberImage() && _rtspPortOpen != true)
            co_await _probeRtspPort(BambuCameraModel::cameraPort(_model));
        co_return true;
    }
    _model = model;
    _probed = false;
    _disabledReason.reset();
    _ffmpegProblem = false;
    _ffmpegPath.reset();
    _rtspPortOpen.reset();
    _lastFailure.reset();
    _enabled = true;
    _publishHealth();
    if (!_model) {
        _setDisabled(kModelUnknown);
        co_return false;
    }
    const bool usable = co_await probe(true);
    co_return alive&& usable;
}

QCoro::Task<bool> BambuCameraCapture::probe(bool force) {
    if (_probed && !force)
        co_return _enabled;
    // Stamped before any outcome; captureFrame compares it against the 20 s reprobe delay.
    _probedAt = appClock().monotonic();
    if (!_model) {
        _probed = true;
        _setDisabled(kModelUnknown);
        co_return false;
    }
    // The chamber path needs only the access code: no ffmpeg and no port check, so any earlier
    // port state is cleared.
    if (usesChamberImage()) {
        _probed = true;
        _ffmpegProblem = false;
        _rtspPortOpen.reset();
        if (_options.accessCode.isEmpty()) {
            _setDisabled(QStringLiteral("missing LAN access code (chamber)"));
            co_return false;
        }
        _enabled = true;
        _disabledReason.reset();
        camLog(QStringLiteral("ready chamber :%1 model=%2").arg(_options.chamberPort).arg(*_model));
        _publishHealth();
        co_return true;
    }
    co_return co_await _probeRtsp();
}

QCoro::Task<bool> BambuCameraCapture::_probeRtsp() {
    auto alive = _lifetime.guard();
    const quint16 port = BambuCameraModel::cameraPort(_model);
    // PATH is searched only while no path is cached; a run failure below clears the cache so the
    // next probe searches again.
    if (!_ffmpegPath) {
        const QString found = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        if (!found.isEmpty())
            _ffmpegPath = found;
    }
    if (!_ffmpegPath) {
        camLog(QStringLiteral(
            "ffmpeg lookup failed (tried ffmpeg on PATH). Release installers ship a private ffmpeg "
            "next to the app; for local debug builds install ffmpeg from your package manager."));
        _probed = true;
        _ffmpegProblem = true;
        camLog(QStringLiteral("direct RTSP (needs ffmpeg to grab): ") + _directUrlRedacted());
        // The port check still runs without ffmpeg, so health can report the liveview as off.
        spawn(_probeRtspPort(port), QStringLiteral("camera port check"));
        _setDisabled(QStringLiteral(
            "ffmpeg not found \u2014 reinstall the release app (includes ffmpeg), or for local debug install "
            "ffmpeg from your package manager, then Restart All Roredis. GUI apps may not see Homebrew until "
            "restart."));
        co_return false;
    }
    const QString path = *_ffmpegPath;
    ChildProcess::Request request;
    request.program = path;
    request.arguments = {QStringLiteral("-version")};
    request.limit = Duration(10000);
    std::optional<ChildProcess::Result> result;
    QString runError;
    try {
        result = co_await ChildProcess::run(request);
    } catch (const std::exception& e) {
        runError = errorText(e);
    }
    if (!alive)
        co_return false;
    // No result means the run itself threw. The path is dropped, unlike a non-zero exit below,
    // which keeps it.
    if (!result) {
        _probed = true;
        _ffmpegProblem = true;
        _ffmpegPath.reset();
        _setDisabled(QStringLiteral("cannot run ffmpeg at %1: %2").arg(path, runError));
        co_return false;
    }
    if (result->crashed || result->exitCode != 0) {
        _probed = true;
        _ffmpegProblem = true;
        _setDisabled(QStringLiteral("ffmpeg failed (exit %1) path=%2").arg(result->exitCode).arg(path));
        co_return false;
    }
    _probed = true;
    // The access code is checked only after ffmpeg works, so an ffmpeg problem is reported first.
    if (_options.accessCode.isEmpty()) {
        _setDisabled(QStringLiteral("missing LAN access code (RTSP)"));
        co_return false;
    }
    _enabled = true;
    _ffmpegProblem = false;
    _disabledReason.reset();
    camLog(QStringLiteral("ready RTSP :%1 model=%2 ffmpeg=%3 direct=%4")
               .arg(port)
               .arg(*_model, path, _directUrlRedacted()));
    _publishHealth();
    // Both checks run in the background; the probe does not wait for them before returning true.
    spawn(learnTimeoutFlag(path), QStringLiteral("ffmpeg option check"));
    spawn(_probeRtspPort(port), QStringLiteral("camera port check"));
    co_return true;
}

// Connects with a plain TCP socket and waits on its state changes until it connects, drops to
// unconnected (an error) or reaches the 3 s deadline. The result is stored as true or false in
// _rtspPortOpen, which health() and captureFrame read.
QCoro::Task<void> BambuCameraCapture::_probeRtspPort(quint16 port) {
    auto alive = _lifetime.guard();
    SocketWake wake; // outlives the socket, whose last signals reach it
    QTcpSocket socket;
    wake.watch(&socket);
    socket.connectToHost(_options.host, port);
    const Duration deadline = SocketWake::deadlineIn(portCheckTimeout);
    QString error;
    bool open = false;
    for (;;) {
        if (socket.state() == QAbstractSocket::ConnectedState) {
            open = true;
            break;
        }
        if (socket.state() == QAbstractSocket::UnconnectedState) {
            error = socket.errorString();
            break;
        }
        bool timedOut = false;
        try {
            // until raises TimeoutError at the deadline; any other wake goes back to the state
            // checks.
            co_await wake.until(deadline, QString());
        } catch (const TimeoutError&) {
            timedOut = true;
        }
        // The socket is local, so returning here touches no member of an ended capture.
        if (!alive)
            co_return;
        if (timedOut) {
            error = QStringLiteral("timed out after %1 s").arg(portCheckTimeout.count() / 1000);
            break;
        }
    }
    socket.abort();
    _rtspPortOpen = open;
    if (open)
        camLog(QStringLiteral("RTSP port %1:%2 reachable (TCP open)").arg(_options.host).arg(port));
    else
        camLog(QStringLiteral(
                   "RTSP port %1:%2 NOT reachable (%3) \u2014 turn on Settings \u2192 LAN Mode Liveview "
                   "on the printer")
                   .arg(_options.host)
                   .arg(port)
                   .arg(error));
    _publishHealth();
}

// Order of checks: not probed gives probing. For RTSP, a port known to be closed beats every other
// state, even disabled. An enabled camera is OK unless a failure is recorded and no frame was ever
// kept. A disabled camera's reason is matched by substring in this order: ffmpeg, access code,
// model unknown. Example: "cannot run ffmpeg at …" gives ffmpegMissing.
CameraHealth BambuCameraCapture::health() const {
    if (!_probed)
        return CameraHealth::probing();
    const bool rtsp = !usesChamberImage();
    if (rtsp && _rtspPortOpen == false)
        return {CameraIssueKind::liveviewOff, QStringLiteral("LAN Liveview off"),
                QStringLiteral(
                    "The bridge cannot reach camera port 322 on %1. X2D / X1 / H2 printers only open this "
                    "port when LAN Mode Liveview is enabled on the printer.")
                    .arg(_options.host),
                QStringLiteral(
                    "On the printer: Settings \u2192 LAN \u2192 turn on LAN Mode Liveview, then Restart All "
                    "Roredis.")};
    if (_enabled) {
        // A recorded failure with an older frame still counts as OK, because snapshots serve that
        // frame.
        if (!_lastFailure || !_lastJpeg.isEmpty())
            return CameraHealth::ok();
        return {CameraIssueKind::captureFailed, QStringLiteral("Camera capture failed"), *_lastFailure,
                rtsp ? QStringLiteral("Confirm LAN Mode Liveview is on, then check [CAM] logs.")
                     : QStringLiteral("Check the LAN access code and that the printer camera is on.")};
    }
    const QString reason = _disabledReason.value_or(QStringLiteral("camera disabled"));
    if (_ffmpegProblem || reason.contains(QLatin1String("ffmpeg")))
        return {
            CameraIssueKind::ffmpegMissing, QStringLiteral("ffmpeg missing"), reason,
            QStringLiteral("Reinstall Brevant Roredi (release installers include ffmpeg). For local debug "
                           "builds install ffmpeg from your package manager, then Restart All Roredis.")};
    if (reason.contains(QLatin1String("access code")))
        return {
            CameraIssueKind::missingAccessCode, QStringLiteral("Missing access code"), reason,
            QStringLiteral("Edit the printer and enter the LAN access code from the printer screen (Settings "
                           "\u2192 WLAN \u2192 LAN).")};
    if (reason.contains(QLatin1String("model unknown")))
        return {
            CameraIssueKind::modelUnknown, QStringLiteral("Model unknown"), reason,
            QStringLiteral("Set the printer model in the Printers table, or wait for MQTT to report it.")};
    return {CameraIssueKind::other, QStringLiteral("Camera unavailable"), reason,
            QStringLiteral("Check Tools \u2192 Diagnostics for [CAM] lines.")};
}
