#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/lifetime.h"
#include "printers/bambu/bambu_camera_failure.h"

template <typename T> class OneShot;

// One ffmpeg run that grabs a single frame of an RTSP stream into a fresh file in the private
// per-user frame folder, then reads it back. The URL it is given must carry no secret: it appears
// in ffmpeg's argument list (the access code stays with the local TLS proxy).
//
// ffmpeg never outlives its grab: after `limit` it is killed; abort() asks it to stop and kills it
// after `grace`; destroying the grab kills and reaps it.
class BambuFfmpegGrab {
public:
    struct Target {
        QString host;
        quint16 port = 322;
        QString printerId;
        QString model;
        QString mode; // "direct" or "proxy"
    };
    struct Result {
        QByteArray jpeg;
        std::optional<CamFailure> failure;
    };

    static constexpr Duration limit = Duration(10000);
    static constexpr Duration grace = Duration(2000);
    static constexpr qsizetype maxFrameBytes = 8 * 1024 * 1024;

    // `redact` takes secrets out of texts that are kept (ffmpeg's error output).
    BambuFfmpegGrab(QString ffmpeg, QString url, QString timeoutFlag, Target target,
                    std::function<QString(QString)> redact);
    ~BambuFfmpegGrab();
    BambuFfmpegGrab(const BambuFfmpegGrab&) = delete;
    BambuFfmpegGrab& operator=(const BambuFfmpegGrab&) = delete;

    // The argument list ffmpeg runs with for `url` and `output`.
    static QStringList arguments(const QString& url, const QString& timeoutFlag, const QString& output);
    // The name of ffmpeg's RTSP socket time-out option: "stimeout" when its help mentions it,
    // else "timeout". Asked once per ffmpeg path for the whole process (concurrent callers share
    // the one run), so a camera probe can ask early and a live view starts without it.
    static QCoro::Task<QString> rtspSocketTimeoutFlag(QString ffmpeg);

    // Runs ffmpeg once; a failure comes back as a result, never raised.
    QCoro::Task<Result> run();
    // Stops a running ffmpeg: terminate, then kill after `grace`.
    void abort();
    bool running() const;
    qint64 processId() const;

private:
    QString _ffmpeg;
    QString _url;
    QString _timeoutFlag;
    Target _target;
    std::function<QString(QString)> _redact;
    std::unique_ptr<QProcess> _process;
    std::shared_ptr<OneShot<void>> _finished;
    Timer _killTimer;
    Lifetime _lifetime;
};
