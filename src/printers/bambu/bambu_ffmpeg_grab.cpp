/*
 * Runs ffmpeg once per grab to save a single RTSP frame as a JPEG in the per-user frame folder,
 * reads it back and deletes the file. run() starts the process and waits on a one-shot that fires
 * on exit or failed start, bounded by `limit`. It then turns the outcome into either JPEG bytes or
 * a CamFailure. abort() and the destructor stop a running process, and a lifetime guard lets run()
 * return quietly when the grab is destroyed mid-wait. rtspSocketTimeoutFlag keeps one help-text
 * probe per ffmpeg path in a process-wide table shared by all callers.
 */
#include "printers/bambu/bambu_ffmpeg_grab.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>

#include "core/one_shot.h"
#include "core/safe_file_name.h"
#include "platform/child_process.h"
#include "printers/camera_frame_file.h"

#include <utility>
#include <vector>

namespace {

// Appended to every ffmpeg exit failure detail.
QString livePrompt() {
    return QStringLiteral(" \u2014 enable LAN Mode Liveview on the printer if this persists");
}

} // namespace

BambuFfmpegGrab::BambuFfmpegGrab(QString ffmpeg, QString url, QString timeoutFlag, Target target,
                                 std::function<QString(QString)> redact)
    : _ffmpeg(std::move(ffmpeg)), _url(std::move(url)), _timeoutFlag(std::move(timeoutFlag)),
      _target(std::move(target)), _redact(std::move(redact)) {}

BambuFfmpegGrab::~BambuFfmpegGrab() {
    // Signals are cut before the kill so the exit no longer reaches the finished handler. The wait
    // is capped at 3 s so destruction cannot block for long.
    if (_process && _process->state() != QProcess::NotRunning) {
        QObject::disconnect(_process.get(), nullptr, nullptr, nullptr);
        _process->kill();
        _process->waitForFinished(3000); // reaped, never left behind
    }
    // Completes the wait a suspended run() may be parked on, so it wakes instead of sitting out
    // the full limit.
    if (_finished)
        _finished->complete();
}

// 8000000 is in microseconds, as ffmpeg's RTSP socket time-out option expects, so the socket gives
// up after 8 s, inside the 10 s `limit`. "-y" overwrites the output, "-an" drops audio, and
// "-frames:v 1" stops after one picture.
QStringList BambuFfmpegGrab::arguments(const QString& url, const QString& timeoutFlag,
                                       const QString& output) {
    // As the live view: no probing beyond the first frame, and the probed packets are decoded
    // (so the first key frame is the picture).
    return {QStringLiteral("-hide_banner"),
            QStringLiteral("-loglevel"),
            QStringLiteral("warning"),
            QStringLiteral("-y"),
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
            QStringLiteral("-frames:v"),
            QStringLiteral("1"),
            QStringLiteral("-q:v"),
            QStringLiteral("5"),
            output};
}

QCoro::Task<QString> BambuFfmpegGrab::rtspSocketTimeoutFlag(QString ffmpeg) {
    // One answer per ffmpeg for the whole process; callers that come while it is being found
    // wait for the same run.
    struct Probe {
        std::optional<QString> flag;
        std::vector<std::shared_ptr<OneShot<void>>> waiters;
    };
    // Keyed by ffmpeg path. The entry is created before the first await, so a second caller
    // arriving during the help run finds it and waits rather than starting another run.
    static QHash<QString, std::shared_ptr<Probe>> probes;
    std::shared_ptr<Probe>& slot = probes[ffmpeg];
    if (slot) {
        // A shared copy is taken because the QHash reference can be invalidated by other inserts
        // while this coroutine is suspended.
        const std::shared_ptr<Probe> probe = slot;
        if (!probe->flag) {
            auto ready = std::make_shared<OneShot<void>>();
            probe->waiters.push_back(ready);
            co_await ready->wait();
        }
        // Waiters read the flag after being woken; the fallback only covers an unset flag.
        co_return probe->flag.value_or(QStringLiteral("timeout"));
    }
    slot = std::make_shared<Probe>();
    // Same reason as above: the reference into `probes` must not be used across the co_await.
    const std::shared_ptr<Probe> probe = slot;
    QString flag = QStringLiteral("timeout");
    ChildProcess::Request request;
    request.program = ffmpeg;
    request.arguments = {QStringLiteral("-hide_banner"), QStringLiteral("-h"),
                         QStringLiteral("demuxer=rtsp")};
    request.limit = Duration(10000);
    try {
        const ChildProcess::Result result = co_await ChildProcess::run(request);
        // The trailing space keeps the match to the option name itself. Either output stream
        // counts, since ffmpeg's help may go to either.
        if (result.standardOutput.contains("-stimeout ") || result.standardError.contains("-stimeout "))
            flag = QStringLiteral("stimeout");
    } catch (const std::exception&) {
        // "timeout" then.
    }
    // The flag is stored before the waiters are woken, so each one reads the real answer.
    // std::exchange empties the list so no waiter is completed twice.
    probe->flag = flag;
    for (const auto& waiter : std::exchange(probe->waiters, {}))
        waiter->complete();
    co_return flag;
}

bool BambuFfmpegGrab::running() const {
    return _process && _process->state() != QProcess::NotRunning;
}

qint64 BambuFfmpegGrab::processId() const {
    // Zero when no process exists.
    return _process ? _process->processId() : 0;
}

void BambuFfmpegGrab::abort() {
    if (!running())
        return;
    _process->terminate();
    QProcess* process = _process.get();
    // The raw pointer stays valid for the timer's life because run() resets _killTimer before
    // _process. Member destruction also drops _killTimer before _process.
    _killTimer = appClock().singleShot(grace, [process] {
        if (process->state() != QProcess::NotRunning)
            process->kill();
    });
}

QCoro::Task<BambuFfmpegGrab::Result> BambuFfmpegGrab::run() {
    // Taken before any suspension. After the wait it tells whether this grab still exists.
    auto alive = _lifetime.guard();
    const std::optional<QString> folder = CameraFrameFile::directory();
    if (!folder)
        co_return Result{{},
                         CamFailure{QStringLiteral("RTSP failed"),
                                    QStringLiteral("(%1) no private folder for frames").arg(_target.mode)}};
    // The printer id is sanitized for use in a file name; if nothing survives, "printer" stands
    // in.
    QString id = safeFileName(_target.printerId);
    if (id.isEmpty())
        id = QStringLiteral("printer");
    // The random 64-bit value is printed as 16 zero-padded hex digits, keeping concurrent grabs
    // for the same printer and mode on separate files.
    const QString output =
        QDir(*folder).filePath(QStringLiteral("ostrel_cam_rtsp_%1_%2_%3.jpg")
                                   .arg(id, _target.mode)
                                   .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0')));

    _process = std::make_unique<QProcess>();
    // Only standard output is discarded; standard error is kept for the failure text.
    _process->setStandardOutputFile(QProcess::nullDevice());
    auto finished = std::make_shared<OneShot<void>>();
    _finished = finished;
    auto startFailed = std::make_shared<bool>(false);
    // The process object is the connection context, so the connection dies with the process.
    QObject::connect(_process.get(), &QProcess::finished, _process.get(),
                     [finished] { finished->complete(); });
    QObject::connect(_process.get(), &QProcess::errorOccurred, _process.get(),
                     [finished, startFailed](QProcess::ProcessError error) {
                         // Only FailedToStart completes here, because a process that never started
                         // emits no finished signal. Crashes still end with finished.
                         if (error == QProcess::FailedToStart) {
                             *startFailed = true;
                             finished->complete();
                         }
                     });
    QElapsedTimer took;
    took.start();
    _process->start(_ffmpeg, arguments(_url, _timeoutFlag, output));
    // Closing stdin gives ffmpeg end of input instead of a pipe left open.
    _process->closeWriteChannel();
    bool timedOut = false;
    try {
        // Raises TimeoutError once `limit` (10 s) passes without exit or failed start.
        co_await finished->wait(limit, QString());
    } catch (const TimeoutError&) {
        timedOut = true;
    }
    // The grab was destroyed while waiting. Only the output file is removed; no member is touched.
    if (!alive) {
        QFile::remove(output);
        co_return Result{};
    }
    const qint64 ms = took.elapsed();
    Result result;
    if (timedOut) {
        // Disconnected first so the killed process's finished signal does not complete the
        // one-shot again.
        QObject::disconnect(_process.get(), nullptr, nullptr, nullptr);
        _process->kill();
        _process->waitForFinished(3000);
        result.failure =
            CamFailure{QStringLiteral("no answer"),
                       QStringLiteral("RTSP (%1) timed out after %2ms on port %3 (enable Settings "
                                      "\u2192 LAN Mode Liveview on X2D/X1/H2)")
                           .arg(_target.mode)
                           .arg(ms)
                           .arg(_target.port)};
    } else if (*startFailed) {
        result.failure =
            CamFailure{QStringLiteral("RTSP failed"),
                       _redact(QStringLiteral("(%1) %2").arg(_target.mode, _process->errorString()))};
    } else {
        const bool crashed = _process->exitStatus() != QProcess::NormalExit;
        // A crash reports exit code -1, since exitCode() is meaningless after an abnormal exit.
        const int code = crashed ? -1 : _process->exitCode();
        QFile file(output);
        // A zero exit without a file also fails. At most the first three non-blank standard error
        // lines are kept, each passed through `_redact` and joined with " | ".
        if (code != 0 || !file.exists()) {
            QStringList lines;
            for (const QString& line :
                 QString::fromUtf8(_process->readAllStandardError()).split(QLatin1Char('\n'))) {
                if (!line.trimmed().isEmpty())
                    lines << _redact(line.trimmed());
                if (lines.size() == 3)
                    break;
            }
            result.failure = CamFailure{
                QStringLiteral("RTSP failed"),
                QStringLiteral("ffmpeg (%1) exit %2 in %3ms").arg(_target.mode).arg(code).arg(ms) +
                    (lines.isEmpty() ? QString() : QStringLiteral(": ") + lines.join(QStringLiteral(" | "))) +
                    livePrompt()};
        } else if (file.size() > maxFrameBytes) {
            result.failure = CamFailure{QStringLiteral("bad frame"),
                                        QStringLiteral("RTSP (%1) JPEG of %2B is over the 8 MiB limit")
                                            .arg(_target.mode)
                                            .arg(file.size())};
        } else if (!file.open(QIODevice::ReadOnly)) {
            result.failure = CamFailure{QStringLiteral("RTSP failed"),
                                        QStringLiteral("(%1) %2").arg(_target.mode, file.errorString())};
        } else {
            result.jpeg = file.readAll();
            file.close();
            // Under 100 bytes counts as no picture. The whole result is replaced, which also drops
            // the bytes read.
            if (result.jpeg.size() < 100)
                result = Result{{},
                                CamFailure{QStringLiteral("no image"),
                                           QStringLiteral("RTSP (%1) JPEG too small (%2B) in %3ms")
                                               .arg(_target.mode)
                                               .arg(result.jpeg.size())
                                               .arg(ms)}};
        }
    }
    // Every path that reaches here deletes the frame file. The kill timer is dropped before the
    // process it points at.
    QFile::remove(output);
    _killTimer.reset();
    _process.reset();
    co_return result;
}
