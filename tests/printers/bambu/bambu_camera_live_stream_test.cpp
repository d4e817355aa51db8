#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "core/one_shot.h"
#include "platform/child_process_pipe.h"
#include "printers/bambu/bambu_camera_live_stream.h"
#include "printers/bambu/bambu_printer_adapter.h"
#include "support/coro_test.h"
#include "support/scoped_path.h"

// The live view's loop in virtual time, with an ffmpeg on PATH that writes what the test asks
// for: every run leaves a file ffmpeg.<n>.run (the live runs only, not the option check).

namespace {

const QString kCode = QStringLiteral("l00pc0de");

QByteArray jpeg(char fill) {
    return QByteArray("\xff\xd8", 2) + QByteArray(200, fill) + QByteArray("\xff\xd9", 2);
}

class BambuCameraLiveLoopTest : public testing::Test {
protected:
    void SetUp() override {
        appLog().clear();
        appLog().setConsoleEnabled(false);
        writeFfmpeg("exit 1\n");
    }
    void TearDown() override {
        stream.reset();
        EXPECT_TRUE(waitUntil([] { return ChildProcessPipe::liveCount() == 0; }));
    }

    // The fake ffmpeg: answers the option check at once, runs `live` for a live run.
    void writeFfmpeg(const QByteArray& live) {
        const QByteArray folder = QFile::encodeName(path.folder());
        path.addScript(QStringLiteral("ffmpeg"), "#!/bin/sh\n"
                                                 "case \"$*\" in *demuxer=rtsp*) exit 0;; esac\n"
                                                 "n=$(ls " +
                                                     folder +
                                                     " | grep -c '\\.run$')\n"
                                                     ": > " +
                                                     folder + "/ffmpeg.$n.run\n" + live);
    }
    int runs() const { return QDir(path.folder()).entryList({QStringLiteral("*.run")}, QDir::Files).size(); }

    void startStream() {
        BambuCameraLiveStream::Options options;
        // A printer address of its own: the camera line of an address outlives the test.
        static int printers = 0;
        options.host = QStringLiteral("127.0.9.%1").arg(++printers);
        options.rtspPort = 1; // nothing listens: the fake ffmpeg never connects anyway
        options.accessCode = kCode;
        options.logLabel = [] { return QStringLiteral("01P00A000000009"); };
        options.model = [] { return std::optional<QString>(QStringLiteral("X1C")); };
        options.chamberImage = [] { return false; };
        options.onFrame = [this](const QByteArray& frame) { noted.append(frame); };
        options.paused = [this] { return pauseGate != nullptr; };
        options.waitWhilePaused = [this] { return waitForResume(pauseGate); };
        stream = std::make_unique<BambuCameraLiveStream>(std::move(options));
        frames = stream->streamFrames();
    }
    static QCoro::Task<bool> waitForResume(std::shared_ptr<OneShot<void>> gate) {
        if (!gate)
            co_return false;
        co_await gate->wait();
        co_return true;
    }

    // Advances virtual time to `at` (from the test's start), letting the fake ffmpeg run.
    void advanceTo(Duration at) {
        advanceWithEvents(clock, at - elapsed, Duration(100));
        elapsed = at;
    }

    ManualClock clock;
    ManualClock::Scope scope{clock};
    ScopedPath path{{QStringLiteral("sh"), QStringLiteral("ls"), QStringLiteral("grep"),
                     QStringLiteral("printf"), QStringLiteral("sleep"), QStringLiteral("cat")}};
    std::unique_ptr<BambuCameraLiveStream> stream;
    std::shared_ptr<JpegFrameStream> frames;
    std::shared_ptr<OneShot<void>> pauseGate;
    QList<QByteArray> noted;
    Duration elapsed{0};
};

} // namespace

TEST_F(BambuCameraLiveLoopTest, RunsWithoutFramesArePausedThreeSixTwelveSeconds) {
    startStream();
    auto viewer = frames->subscribe([](const QByteArray&) {});
    // Each failed run: the next one 3, 6, 12, 24 s after it ended. Virtual time stands still
    // while a run's ffmpeg is running, so each pause starts where the run was seen to end.
    const Duration starts[] = {Duration(0), Duration(3000), Duration(9000), Duration(21000), Duration(45000)};
    for (int i = 0; i < 5; ++i) {
        advanceTo(starts[i]);
        ASSERT_TRUE(waitUntil([&] { return runs() == i + 1 && !stream->streamProcess(); })) << i;
        if (i + 1 < 5) {
            advanceTo(starts[i + 1] - Duration(200));
            processEvents(100);
            EXPECT_EQ(runs(), i + 1) << "too early at " << (starts[i + 1] - Duration(200)).count() << " ms";
        }
    }
    EXPECT_TRUE(noted.isEmpty());
}

TEST_F(BambuCameraLiveLoopTest, FramesReachViewersAndTheCaptureAndTheViewLingersFiveSeconds) {
    const QByteArray a = jpeg('a');
    const QByteArray b = jpeg('b');
    // One run: two frames (split across writes, with noise before), then it stays until stopped.
    writeFfmpeg("printf 'noise\\377\\330'; printf '" + QByteArray(200, 'a') +
                "\\377\\331\\377'; sleep 0.1; printf '\\330" + QByteArray(200, 'b') +
                "\\377\\331'; exec sleep 60\n");
    startStream();
    QList<QByteArray> seen;
    auto viewer = frames->subscribe([&](const QByteArray& f) { seen.append(f); });
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (QList<QByteArray>{a, b}));
    EXPECT_EQ(noted, seen);
    ASSERT_TRUE(stream->streamProcess());
    const qint64 pid = stream->streamProcess()->processId();

    // The viewer leaves and another comes 4 s later: the same run goes on.
    viewer.cancel();
    advanceTo(Duration(4000));
    auto next = frames->subscribe([](const QByteArray&) {});
    advanceTo(Duration(12000));
    ASSERT_TRUE(stream->streamProcess());
    EXPECT_EQ(stream->streamProcess()->processId(), pid);
    EXPECT_EQ(runs(), 1);

    // Five seconds after the last viewer the run ends, ffmpeg asked to stop and reaped.
    next.cancel();
    advanceTo(Duration(16900));
    EXPECT_TRUE(stream->streaming());
    advanceTo(Duration(17100));
    EXPECT_FALSE(stream->streaming());
    EXPECT_TRUE(waitUntil([] { return ChildProcessPipe::liveCount() == 0; }));
    EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(pid)));
    EXPECT_EQ(runs(), 1);
}

TEST_F(BambuCameraLiveLoopTest, AnUploadPauseEndsTheRunAndTheViewResumesAfterIt) {
    writeFfmpeg("printf '\\377\\330xx\\377\\331'; exec sleep 60\n");
    startStream();
    QList<QByteArray> seen;
    bool failed = false;
    auto viewer = frames->subscribe([&](const QByteArray& f) { seen.append(f); },
                                    [&](const QString&) { failed = true; });
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 1; }));

    pauseGate = std::make_shared<OneShot<void>>();
    stream->interrupt();
    ASSERT_TRUE(waitUntil([] { return ChildProcessPipe::liveCount() == 0; }));
    advanceTo(Duration(30000));
    EXPECT_EQ(runs(), 1) << "no camera connection during the upload";
    EXPECT_FALSE(failed) << "a pause is no failure of the stream";

    auto gate = std::exchange(pauseGate, nullptr);
    gate->complete();
    advanceTo(Duration(30500));
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(runs(), 2);
}

TEST_F(BambuCameraLiveLoopTest, AStreamThatDiesWhileWatchedTellsItsViewers) {
    writeFfmpeg("printf '\\377\\330xx\\377\\331'; exit 1\n");
    startStream();
    QStringList errors;
    auto viewer = frames->subscribe([](const QByteArray&) {}, [&](const QString& e) { errors.append(e); });
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors, QStringList{QStringLiteral("live stream ended")});
    EXPECT_TRUE(viewer.isActive()) << "the stream itself goes on";
}

TEST(BambuAdapterLiveView, EveryModelGetsOneLiveStreamThatEndsWithTheAdapter) {
    for (const std::optional<QString>& model :
         {std::optional<QString>(QStringLiteral("X1C")), std::optional<QString>(QStringLiteral("P1S")),
          std::optional<QString>()}) {
        SCOPED_TRACE(model.value_or(QStringLiteral("(none)")).toStdString());
        PrinterConfig config;
        config.id = QStringLiteral("p1");
        config.lanSerial = QStringLiteral("01S00A000000001");
        config.ipAddress = QStringLiteral("127.0.0.1");
        config.accessCredential = kCode;
        config.model = model;
        std::shared_ptr<JpegFrameStream> live;
        {
            BambuPrinterAdapter adapter(config);
            live = adapter.liveCameraStream();
            ASSERT_TRUE(live);
            EXPECT_EQ(adapter.liveCameraStream(), live);
        }
        EXPECT_TRUE(live->isClosed()) << "the live view ends with the adapter";
    }
}
