#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/lifetime.h"
#include "printers/jpeg_frame_stream.h"

class ChildProcessPipe;

// The live view of a Bambu printer's camera for the LAN MJPEG server: one broadcast stream of
// JPEG frames per printer. The first viewer starts a camera connection; it ends five seconds
// after the last viewer left (a viewer back within that time finds it still running).
//
// RTSPS printers (X1, P2 class): ffmpeg turns the stream into MJPEG on its standard output. It
// reads the printer through a BambuRtspTlsProxy with a one-time URL, so the access code never
// appears in its arguments. A run that delivered frames is followed by the next after 1 s; a run
// without frames by a pause of 3, 6, 12 … up to 60 s. Chamber-image printers (port 6000): frames
// come over the chamber connection; failed runs pause 4, 8, 16, up to 30 s.
//
// Every connection holds the printer's BambuCameraLine ("live view") for the whole run. While an
// upload pause is in force (interrupt() ends the running connection) the loops wait and resume
// by themselves. When a stream that was delivering frames dies while viewers still want it, the
// frame stream carries an error, so a viewer can fall back to snapshots.
//
// ffmpeg is stopped with the live view (SIGTERM, SIGKILL after a grace period) and reaped; it
// never outlives dispose().
class BambuCameraLiveStream {
public:
    struct Options {
        QString host;
        QString accessCode;
        // The printer's name in log lines.
        std::function<QString()> logLabel;
        std::function<std::optional<QString>()> model;
        // Chamber-image service (else RTSPS).
        std::function<bool()> chamberImage;
        // The live view starts (its first viewer came): a snapshot holding the camera line may end.
        std::function<void()> onStarting;
        // Every frame, before the viewers get it (the capture keeps it as its last frame).
        std::function<void(const QByteArray&)> onFrame;
        // The upload pause: whether one is in force, and a wait for its end.
        std::function<bool()> paused;
        std::function<QCoro::Task<bool>()> waitWhilePaused;
        quint16 rtspPort = 322;
        quint16 chamberPort = 6000;
    };

    static constexpr Duration linger = Duration(5000);
    static constexpr Duration restartAfterFrames = Duration(1000);
    static constexpr Duration rtspFirstPause = Duration(3000);
    static constexpr Duration rtspMaxPause = Duration(60000);
    static constexpr Duration chamberFirstPause = Duration(2000);
    static constexpr Duration chamberMaxPause = Duration(30000);
    static constexpr Duration chamberReadWait = Duration(15000);
    static constexpr Duration stopGrace = Duration(2000);

    explicit BambuCameraLiveStream(Options options);
    ~BambuCameraLiveStream();
    BambuCameraLiveStream(const BambuCameraLiveStream&) = delete;
    BambuCameraLiveStream& operator=(const BambuCameraLiveStream&) = delete;

    // The printer's frame stream (the same one until dispose()); subscribing starts the live view.
    std::shared_ptr<JpegFrameStream> streamFrames();
    // The live view is wanted (it has viewers or lingers).
    bool streaming() const { return _streaming; }
    // Ends the running connection for an upload pause; the loop waits for the pause to end.
    void interrupt();
    // A running live view ends its connection and starts again, choosing the camera kind afresh
    // (the model changed); the viewers stay. Nothing when no live view runs.
    void reconnect();
    // Final: stops the live view and closes the frame stream.
    void dispose();

    int generation() const { return _generation; }
    // The ffmpeg of the running RTSPS run, if any (tests).
    std::shared_ptr<ChildProcessPipe> streamProcess() const { return _streamProcess; }

    // The ffmpeg arguments of a live run reading `url`.
    static QStringList ffmpegArguments(const QString& url, const QString& timeoutFlag);

private:
    void _start();
    void _stop();
    void _onLastViewerLeft();
    bool _mayRun(int generation) const;
    bool _paused() const;
    QString _prefix() const;
    void _deliver(const QByteArray& jpeg);
    using Run = QCoro::Task<int> (BambuCameraLiveStream::*)(int generation);
    QCoro::Task<std::optional<int>> _heldRun(int generation, Run run);
    QCoro::Task<void> _rtspLoop(int generation);
    QCoro::Task<int> _rtspRun(int generation);
    QCoro::Task<void> _chamberLoop(int generation);
    QCoro::Task<int> _chamberRun(int generation);

    Options _options;
    std::shared_ptr<JpegFrameStream> _frames;
    bool _streaming = false;
    int _generation = 0;
    bool _disposed = false;
    Timer _stopTimer;
    std::shared_ptr<ChildProcessPipe> _streamProcess;
    std::function<void()> _closeLiveReader;
    std::optional<QString> _ffmpegPath;
    Lifetime _lifetime;
};
