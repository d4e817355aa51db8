#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/lifetime.h"
#include "core/outcome_log.h"
#include "printers/bambu/bambu_camera_failure.h"
#include "printers/camera_health.h"

class BambuChamberConnection;
class BambuFfmpegGrab;
template <typename T> class OneShot;

// JPEG frames from a Bambu Lab printer's camera, one capture per adapter. The model decides the
// path (BambuCameraModel): the chamber-image service on port 6000, or RTSPS on port 322 read with
// ffmpeg (found on PATH). Every camera connection queues on the printer's BambuCameraLine (the
// printer admits one at a time); ffmpeg grabs also share BambuCameraCaptureSemaphore.
//
// A snapshot never raises for a camera failure: the failure is recorded (back-off of 5, 10, 20,
// 40, then 60 s between grabs, an OutcomeLog, the health record) and the last good frame is
// served instead. Frames are handed over as files in the private per-user frame folder
// (CameraFrameFile); the caller reads and deletes them. The access code never reaches a log line,
// a file name or a program's argument list.
//
// Files: bambu_camera_capture.cpp (snapshots, back-off, pause, dispose),
// bambu_camera_capture_probe.cpp (model, probe, port check, health).
class BambuCameraCapture {
public:
    struct Options {
        QString host;
        QString accessCode;
        QString printerId;
        std::optional<QString> model;
        // The printer's name in log lines (its cloud serial, else "pending").
        std::function<QString()> logLabel;
        // The health changed: the adapter publishes a new runtime state.
        std::function<void()> onHealthChanged;
        // Whether the live view runs: snapshots are then served from its frames.
        std::function<bool()> liveViewRunning;
        // Where the chamber-image service listens (tests); the real one is port 6000.
        quint16 chamberPort = 6000;
    };

    static constexpr Duration snapshotReadWait = Duration(12000);
    static constexpr Duration grabLimit = Duration(22000);
    static constexpr Duration lineWait = Duration(10000);
    static constexpr Duration recentGrab = Duration(3000);
    static constexpr Duration ffmpegReprobeAfter = Duration(20000);
    static constexpr Duration portCheckTimeout = Duration(3000);
    static constexpr int minFrameBytes = 100;

    explicit BambuCameraCapture(Options options);
    ~BambuCameraCapture();
    BambuCameraCapture(const BambuCameraCapture&) = delete;
    BambuCameraCapture& operator=(const BambuCameraCapture&) = delete;

    // Takes a new model (from MQTT or the printer record) and probes again; whether the camera is
    // usable.
    QCoro::Task<bool> updateModel(std::optional<QString> model);
    // Checks model, access code and (for RTSP) ffmpeg; only once unless `force`. Whether usable.
    QCoro::Task<bool> probe(bool force);
    // One current frame as a JPEG file (read and delete it), or none. Raises only when the file
    // cannot be written.
    QCoro::Task<std::optional<QString>> captureFrame();

    CameraHealth health() const;
    bool usesChamberImage() const;

    // While a Pause lives, no camera connection is open: the running grab is aborted, snapshots
    // serve the last frame, and waitWhilePaused() holds new connections back.
    class Pause {
    public:
        Pause() = default;
        Pause(Pause&& other) noexcept
            : _capture(std::exchange(other._capture, nullptr)), _alive(other._alive) {}
        Pause& operator=(Pause&&) noexcept;
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;
        ~Pause() { end(); }
        void end();

    private:
        friend class BambuCameraCapture;
        Pause(BambuCameraCapture* capture, Lifetime::Guard alive) : _capture(capture), _alive(alive) {}
        BambuCameraCapture* _capture = nullptr;
        Lifetime::Guard _alive;
    };
    // Pauses the camera for a print-file upload until the returned Pause ends.
    [[nodiscard]] Pause pauseForUpload();
    bool paused() const { return _pauseCount > 0; }
    // Waits until no pause is in force; true when it had to wait.
    QCoro::Task<bool> waitWhilePaused();

    // A frame of the live view: it becomes the last frame (and proves an RTSP port open).
    void noteLiveFrame(const QByteArray& jpeg);
    // The live view is starting: a running snapshot grab ends at once (not a failure; it serves
    // the last frame), so the live view gets the camera line sooner.
    void yieldToLiveView();

    // Final: aborts the running grab; later snapshots give none.
    void dispose();

    // State, for the adapter and tests.
    bool enabled() const { return _enabled; }
    bool probed() const { return _probed; }
    std::optional<QString> model() const { return _model; }
    std::optional<QString> lastFailure() const { return _lastFailure; }
    int consecutiveFailures() const { return _consecutiveFailures; }
    // Monotonic reading before which no new grab starts.
    std::optional<Duration> nextAttemptAt() const { return _nextAttemptAt; }
    const QByteArray& lastJpeg() const { return _lastJpeg; }

    // Every occurrence of the access code replaced by "<access-code>".
    QString redact(QString text) const;
    // A CAM line / DEBUG line, both starting with the log label.
    void camLog(const QString& text) const;
    void debugLog(const QString& text) const;

private:
    QCoro::Task<bool> _probeRtsp();
    QCoro::Task<void> _probeRtspPort(quint16 port);
    void _setDisabled(const QString& reason);
    void _publishHealth();
    QString _directUrlRedacted() const;
    std::optional<QString> _fileFromLastJpeg();
    void _recordFailure(const CamFailure& failure);
    QCoro::Task<QByteArray> _grabOnce();
    QCoro::Task<QByteArray> _grabUnguarded();
    QCoro::Task<QByteArray> _captureChamberImage();
    QCoro::Task<QByteArray> _captureRtspFrame();
    // One ffmpeg grab from `url` (which carries no secret); failures land in _currentFailure.
    QCoro::Task<QByteArray> _runFfmpegGrab(QString url, QString mode);
    void _abortActiveGrab();
    void _endPause();
    OutcomeLog& _grabLog();
    QString _label() const;

    Options _options;
    std::optional<QString> _model;
    bool _enabled = true;
    bool _probed = false;
    bool _grabbing = false;
    bool _yielded = false; // the running grab was ended for the live view
    std::optional<QString> _ffmpegPath;
    QByteArray _lastJpeg;
    std::optional<QString> _disabledReason;
    std::optional<Duration> _probedAt;
    bool _ffmpegProblem = false;
    std::optional<bool> _rtspPortOpen;
    std::optional<QString> _lastFailure;
    std::optional<QString> _timeoutFlag;
    std::optional<Duration> _lastRtspOkLogAt;
    std::shared_ptr<BambuChamberConnection> _activeGrabSocket;
    std::shared_ptr<BambuFfmpegGrab> _activeGrabProcess;
    bool _disposed = false;
    int _pauseCount = 0;
    std::vector<std::shared_ptr<OneShot<void>>> _pauseWaiters;
    std::optional<CamFailure> _currentFailure;
    int _consecutiveFailures = 0;
    std::optional<Duration> _nextAttemptAt;
    std::optional<Duration> _lastGrabAt;
    std::unique_ptr<OutcomeLog> _log;
    // Ended by dispose(): grabs still running then touch nothing.
    Lifetime _lifetime;
};
