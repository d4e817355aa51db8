/*
 * Tests a one-frame camera grab that runs ffmpeg as a child process against an RTSP URL. A shell
 * script named ffmpeg, placed on PATH by ScopedPath, stands in for the real program. Each test
 * builds that script from a body, runs BambuFfmpegGrab::run as a coroutine task, and checks
 * several things: the returned jpeg or failure, the arguments the script recorded, and that no
 * frame file is left in CameraFrameFile::directory(). The timeout and abort tests install a
 * ManualClock, so their limits pass by advancing that clock. A positive processId() marks that the
 * child has started.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

#include "core/manual_clock.h"
#include "printers/bambu/bambu_ffmpeg_grab.h"
#include "printers/camera_frame_file.h"
#include "support/coro_test.h"
#include "support/pending_task.h"
#include "support/scoped_path.h"

namespace {

// The redactor given to every grab replaces this text, so failure details must show the
// placeholder in its place.
const QString kSecret = QStringLiteral("s3cr3tC0");

// Signal 0 only probes for existence, so false means the process was reaped or never existed;
// non-positive pids are excluded because kill would then address process groups.
bool processAlive(qint64 pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// A fake ffmpeg on PATH: it records its arguments, then does what the test's script body says
// with the output file in "$out".
class BambuFfmpegGrabTest : public testing::Test {
protected:
    void SetUp() override {
        QFile jpeg(work.filePath(QStringLiteral("frame.jpg")));
        ASSERT_TRUE(jpeg.open(QIODevice::WriteOnly));
        // 404 bytes in all: a two-byte head, 400 filler bytes and a two-byte tail; the success
        // test compares the grabbed bytes with exactly these.
        frame = QByteArray("\xFF\xD8", 2) + QByteArray(400, 'j') + QByteArray("\xFF\xD9", 2);
        jpeg.write(frame);
    }

    QString fakeFfmpeg(const QByteArray& body) {
        const QByteArray args = QFile::encodeName(work.filePath(QStringLiteral("args")));
        // The loop writes each argument to the args file on its own line and leaves the last one
        // in $out, which is the output path the grab passes; the body then runs with that variable
        // set.
        return path.addScript(QStringLiteral("ffmpeg"), "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\" >> '" +
                                                            args + "'; out=$a; done\n" + body + "\n");
    }

    // The "x1" and "proxy" values of the target reappear in the expected frame-file prefix and in
    // the failure details.
    std::unique_ptr<BambuFfmpegGrab> grab(const QString& ffmpeg) {
        return std::make_unique<BambuFfmpegGrab>(
            ffmpeg, QStringLiteral("rtsp://127.0.0.1:40000/t0k3n/streaming/live/1"),
            QStringLiteral("timeout"),
            BambuFfmpegGrab::Target{QStringLiteral("10.0.0.5"), 322, QStringLiteral("x1"),
                                    QStringLiteral("X1C"), QStringLiteral("proxy")},
            [](QString text) { return text.replace(kSecret, QStringLiteral("<access-code>")); });
    }

    QStringList recordedArguments() {
        QFile f(work.filePath(QStringLiteral("args")));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        // SkipEmptyParts drops the empty piece after the final newline; if the script never ran,
        // the list is empty.
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QStringList framesLeft() {
        // Only files with this grab's prefix count, so frames from other sources do not disturb
        // the check.
        return QDir(*CameraFrameFile::directory())
            .entryList({QStringLiteral("ostrel_cam_rtsp_x1_*")}, QDir::Files);
    }

    QTemporaryDir work;
    ScopedPath path;
    QByteArray frame;
};

TEST_F(BambuFfmpegGrabTest, GrabsOneFrameIntoAPrivateFileAndRemovesIt) {
    const QString ffmpeg = fakeFfmpeg(
        "/bin/cp '" + QFile::encodeName(work.filePath(QStringLiteral("frame.jpg"))) + "' \"$out\"");
    const auto result = runTask(grab(ffmpeg)->run());
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(result.jpeg, frame);
    const QStringList args = recordedArguments();
    ASSERT_FALSE(args.isEmpty());
    const QString output = args.last();
    // Only the arguments before the output path are compared, each list being cut at the same
    // length, so the temporary output name never has to be predicted.
    EXPECT_EQ(args.mid(0, args.size() - 1),
              BambuFfmpegGrab::arguments(QStringLiteral("rtsp://127.0.0.1:40000/t0k3n/streaming/live/1"),
                                         QStringLiteral("timeout"), QString())
                  .mid(0, args.size() - 1));
    EXPECT_TRUE(
        output.startsWith(*CameraFrameFile::directory() + QStringLiteral("/ostrel_cam_rtsp_x1_proxy_")));
    // The grab deletes its temporary file after reading it, so the path the script saw no longer
    // exists.
    EXPECT_FALSE(QFile::exists(output));
    EXPECT_TRUE(framesLeft().isEmpty());
}

TEST_F(BambuFfmpegGrabTest, FailuresOfTheRun) {
    struct Case {
        const char* name;
        QByteArray body;
        QString kind;
        QString detailStart;
        QString detailEnd;
    };
    // In the first case, stderr holds the URL line, a blank line and three more; the expected
    // detail keeps the URL line with the secret replaced, "two" and "three" joined by " | ", and
    // drops the blank line and "four". An exit code of 0 with no file is still an RTSP failure,
    // and a 2-byte file is reported as "no image" with its size.
    const Case cases[] = {
        {"exit code",
         "echo 'rtsp://bblp:s3cr3tC0@x: 401 Unauthorized' >&2\necho >&2\necho two >&2\necho three >&2\n"
         "echo four >&2\nexit 1",
         QStringLiteral("RTSP failed"), QStringLiteral("ffmpeg (proxy) exit 1 in "),
         QStringLiteral(
             "ms: rtsp://bblp:<access-code>@x: 401 Unauthorized | two | three \u2014 enable LAN Mode "
             "Liveview on the printer if this persists")},
        {"no file", "exit 0", QStringLiteral("RTSP failed"), QStringLiteral("ffmpeg (proxy) exit 0 in "),
         QStringLiteral(" \u2014 enable LAN Mode Liveview on the printer if this persists")},
        {"tiny file", "printf 'ab' > \"$out\"", QStringLiteral("no image"),
         QStringLiteral("RTSP (proxy) JPEG too small (2B) in "), QStringLiteral("ms")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = runTask(grab(fakeFfmpeg(c.body))->run());
        ASSERT_TRUE(result.failure);
        EXPECT_EQ(result.failure->kind, c.kind);
        EXPECT_TRUE(result.failure->detail.startsWith(c.detailStart)) << result.failure->detail.toStdString();
        EXPECT_TRUE(result.failure->detail.endsWith(c.detailEnd)) << result.failure->detail.toStdString();
        EXPECT_TRUE(result.jpeg.isEmpty());
    }
    // Failed runs leave no frame file behind either.
    EXPECT_TRUE(framesLeft().isEmpty());
}

TEST_F(BambuFfmpegGrabTest, AHungFfmpegIsKilledAndReapedAfterTenSeconds) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    // exec makes sleep replace the shell under the same pid, so killing processId() ends the
    // sleeping program itself.
    auto g = grab(fakeFfmpeg("exec /bin/sleep 60"));
    auto task = startTask(g->run());
    ASSERT_TRUE(waitUntil([&] { return g->processId() > 0; }));
    const qint64 pid = g->processId();
    // 9.9 s on the manual clock is still inside the limit; the next 0.2 s crosses the ten seconds.
    advanceWithEvents(manual, Duration(9900));
    EXPECT_FALSE(task.done());
    advanceWithEvents(manual, Duration(200));
    ASSERT_TRUE(waitUntil([&] { return task.done(); }));
    ASSERT_TRUE(task.value().failure);
    EXPECT_EQ(task.value().failure->kind, QStringLiteral("no answer"));
    EXPECT_TRUE(task.value().failure->detail.startsWith(QStringLiteral("RTSP (proxy) timed out after ")));
    // The child was killed and reaped, not merely left behind.
    EXPECT_FALSE(processAlive(pid));
}

TEST_F(BambuFfmpegGrabTest, AbortStopsFfmpegAndKillsItAfterTheGrace) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    // A program that ignores the polite request.
    auto g = grab(fakeFfmpeg("trap '' TERM\nwhile :; do /bin/sleep 1; done"));
    auto task = startTask(g->run());
    ASSERT_TRUE(waitUntil([&] { return g->processId() > 0; }));
    const qint64 pid = g->processId();
    // Gives the shell time to set its trap before abort is called.
    processEvents(200);
    g->abort();
    processEvents(300);
    // Real time passes here but the manual clock does not, so the grace period has not run out and
    // the child lives on.
    EXPECT_FALSE(task.done());
    EXPECT_TRUE(processAlive(pid));
    // Advancing by exactly the grace period is enough for the kill.
    advanceWithEvents(manual, BambuFfmpegGrab::grace);
    ASSERT_TRUE(waitUntil([&] { return task.done(); }));
    EXPECT_FALSE(processAlive(pid));
}

TEST_F(BambuFfmpegGrabTest, DestroyingARunningGrabKillsAndReapsFfmpeg) {
    auto g = grab(fakeFfmpeg("exec /bin/sleep 60"));
    auto task = startTask(g->run());
    ASSERT_TRUE(waitUntil([&] { return g->processId() > 0; }));
    const qint64 pid = g->processId();
    // Destruction kills and reaps at once: the pid is gone right after reset, and the orphaned
    // task still completes.
    g.reset();
    EXPECT_FALSE(processAlive(pid));
    ASSERT_TRUE(waitUntil([&] { return task.done(); }));
    EXPECT_TRUE(framesLeft().isEmpty());
}

} // namespace
