/*
 * Runs the Bambu camera live view end to end against real processes: a simulated RTSPS camera, the
 * live stream that runs ffmpeg through its proxy, and a LAN MJPEG server read by a raw HTTP
 * viewer. The fixture puts a wrapper script named ffmpeg first on PATH; it records each run's
 * arguments to a file and then runs the real ffmpeg. The tests use those files to count runs and
 * inspect arguments. Each feed pairs a counted snapshot source with the stream's live frames, so
 * the tests can tell live delivery from snapshot fallback. TearDown requires every child process
 * to be reaped.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRegularExpression>

#include "core/app_logger.h"
#include "ostrel/lan_mjpeg_server.h"
#include "platform/child_process_pipe.h"
#include "printers/bambu/bambu_camera_live_stream.h"
#include "printers/bambu/bambu_printer_adapter.h"
#include "support/bambu_rtsp_camera.h"
#include "support/coro_test.h"
#include "support/fake_chamber_camera.h"
#include "support/raw_http_client.h"
#include "support/scoped_path.h"

// The Bambu RTSPS live view end to end: the simulated printer camera (GStreamer behind TLS), the
// bridge's RTSP TLS proxy, the real ffmpeg and the LAN MJPEG server with a real viewer.

namespace {

// The camera's access code; tests check that it never appears in any ffmpeg argument or log line.
const QString kCode = QStringLiteral("L1ve5ecr");

// Looks the process up under /proc, so this only works on Linux; a pid of zero or less counts as
// absent.
bool processExists(qint64 pid) {
    return pid > 0 && QFile::exists(QStringLiteral("/proc/%1").arg(pid));
}

class BambuLiveViewTest : public testing::Test {
protected:
    void SetUp() override {
        appLog().clear();
        appLog().setConsoleEnabled(false);
        // ffmpeg on PATH records its arguments, then runs the real one.
        path.addScript(QStringLiteral("ffmpeg"),
                       "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                           QFile::encodeName(path.folder()) +
                           "/ffmpeg.$$.argv\nexec /usr/bin/ffmpeg \"$@\"\n");
        // The simulated camera only accepts this access code, and it must be started before the
        // stream is configured so its address is known.
        BambuRtspCamera::Options options;
        options.accessCode = kCode;
        camera = std::make_unique<BambuRtspCamera>(options);
        camera->start();

        BambuCameraLiveStream::Options live;
        live.host = camera->address();
        live.accessCode = kCode;
        live.logLabel = [] { return QStringLiteral("01P00A000000001"); };
        live.model = [] { return std::optional<QString>(QStringLiteral("X1C")); };
        live.chamberImage = [] { return false; };
        // Counts the frames the stream itself reports, separately from what the viewer receives.
        live.onFrame = [this](const QByteArray&) { ++framesNoted; };
        stream = std::make_unique<BambuCameraLiveStream>(live);

        // Port 0 lets the system choose a free port; viewers read the actual port back through
        // boundPort.
        server.setListenAddress(QHostAddress::LocalHost);
        runTask(server.start());
        // Each snapshot call increments the counter and returns a fixed body the tests can search
        // for in the viewer's data, so a fallback to polling becomes visible; live frames come
        // from the stream.
        server.registerFeed(
            QStringLiteral("01P00A000000001"),
            [this]() -> QCoro::Task<std::optional<QByteArray>> {
                ++snapshots;
                co_return QByteArray("\xff\xd8snapshot\xff\xd9");
            },
            {}, [this] { return stream->streamFrames(); });
    }

    // The server stops before the stream is destroyed. The wait then fails the test if any ffmpeg
    // child outlives the stream by more than five seconds.
    void TearDown() override {
        server.stop();
        stream.reset();
        EXPECT_TRUE(waitUntil([] { return ChildProcessPipe::liveCount() == 0; }, 5000));
    }

    // Opens a viewer on the feed's MJPEG path and requires the 200 answer before returning it.
    std::unique_ptr<RawHttpClient> viewer() {
        auto client = std::make_unique<RawHttpClient>();
        EXPECT_TRUE(client->connectTo(server.boundPort()));
        client->get("/mjpeg/01P00A000000001");
        EXPECT_EQ(client->waitForStatus(), 200);
        return client;
    }
    static QList<QByteArray> frames(RawHttpClient& client) {
        // An unparsable or still-partial body gives an empty list, so the waiting loops keep
        // polling until whole parts arrive.
        return parseMjpegParts(client.body(), "ostrelbridgeframe").value_or(QList<QByteArray>());
    }
    // Each ffmpeg run leaves one file named after its shell's pid. Sorting by time, reversed,
    // lists the oldest run first, so last() is the newest one.
    QList<QStringList> ffmpegRuns() const {
        QList<QStringList> runs;
        QDir dir(path.folder());
        for (const QString& name :
             dir.entryList({QStringLiteral("ffmpeg.*.argv")}, QDir::Files, QDir::Time | QDir::Reversed)) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly))
                runs.append(QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts));
        }
        return runs;
    }

    ScopedPath path{{QStringLiteral("openssl"), QStringLiteral("socat")}};
    std::unique_ptr<BambuRtspCamera> camera;
    std::unique_ptr<BambuCameraLiveStream> stream;
    LanMjpegServer server{quint16(0)};
    int snapshots = 0;
    int framesNoted = 0;
};

} // namespace

TEST_F(BambuLiveViewTest, AViewerGetsLiveFramesThroughTheProxyWithoutTheAccessCodeInFfmpegsArguments) {
    QElapsedTimer firstFrame;
    firstFrame.start();
    // The timer starts before the viewer connects, so the measured time covers ffmpeg start-up,
    // the proxy and the first frame.
    auto first = viewer();
    ASSERT_TRUE(waitUntil([&] { return !frames(*first).isEmpty(); }, 20000))
        << camera->errors().toStdString();
    const qint64 firstFrameMs = firstFrame.elapsed();
    // The time to the first frame is stored as a test property for reporting; it is not a
    // pass/fail condition.
    RecordProperty("first_frame_ms", static_cast<int>(firstFrameMs));
    ASSERT_TRUE(waitUntil([&] { return frames(*first).size() >= 5; }, 10000));
    for (const QByteArray& jpeg : frames(*first)) {
        const QImage image = QImage::fromData(jpeg, "JPEG");
        // Every frame must decode as a 320×240 JPEG from the simulated camera.
        EXPECT_EQ(image.size(), QSize(320, 240));
    }
    EXPECT_EQ(snapshots, 0) << "no polling while the live stream delivers";
    EXPECT_GE(framesNoted, 5);

    const QList<QStringList> runs = ffmpegRuns();
    ASSERT_EQ(runs.size(), 2); // the socket time-out option check, then the live run
    const QStringList live = runs.last();
    // ffmpeg takes its input after "-i", which must not be the first argument.
    const qsizetype input = live.indexOf(QStringLiteral("-i"));
    ASSERT_GT(input, 0);
    const QString url = live.value(input + 1);
    // The input URL points to the local proxy under a 32-hex-digit path, so ffmpeg never sees the
    // access code.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^rtsp://127\\.0\\.0\\.1:\\d+/[0-9a-f]{32}/streaming/live/1$"))
            .match(url)
            .hasMatch())
        << url.toStdString();
    // The recorded live run must match exactly what ffmpegArguments builds for this URL and the
    // "timeout" option.
    EXPECT_EQ(live, BambuCameraLiveStream::ffmpegArguments(url, QStringLiteral("timeout")));
    for (const QStringList& run : runs)
        for (const QString& argument : run)
            EXPECT_FALSE(argument.contains(kCode)) << argument.toStdString();

    // A viewer back within five seconds finds the same ffmpeg running.
    const qint64 pid = stream->streamProcess()->processId();
    first.reset();
    // Waits 1.5 s with no viewer, which is shorter than the linger, so ffmpeg should still be
    // running.
    processEvents(1500);
    auto second = viewer();
    ASSERT_TRUE(waitUntil([&] { return frames(*second).size() >= 2; }, 10000));
    ASSERT_TRUE(stream->streamProcess());
    EXPECT_EQ(stream->streamProcess()->processId(), pid);
    // Still two files, meaning the returning viewer caused no new ffmpeg run.
    EXPECT_EQ(ffmpegRuns().size(), 2);

    // Five seconds after the last viewer, ffmpeg is gone and reaped.
    second.reset();
    // Nine seconds covers the five-second linger plus shutdown, and the process must also be gone
    // from /proc, not just from the pipe count.
    EXPECT_TRUE(waitUntil([&] { return ChildProcessPipe::liveCount() == 0; }, 9000));
    EXPECT_FALSE(processExists(pid));
    EXPECT_FALSE(stream->streaming());
    for (const QString& line : appLog().entries())
        EXPECT_FALSE(line.contains(kCode)) << line.toStdString();
    std::printf("[ figures ] first live frame to a new viewer: %lld ms\n",
                static_cast<long long>(firstFrameMs));
}

TEST_F(BambuLiveViewTest, AViewerFallsBackToSnapshotsWhenTheStreamDies) {
    auto client = viewer();
    ASSERT_TRUE(waitUntil([&] { return frames(*client).size() >= 2; }, 20000));
    // Stopping the camera kills the live stream; the viewer must then start receiving the snapshot
    // body.
    camera->stop();
    ASSERT_TRUE(
        waitUntil([&] { return frames(*client).contains(QByteArray("\xff\xd8snapshot\xff\xd9")); }, 10000));
    EXPECT_GE(snapshots, 1);
    // The feed has switched to polling snapshots for its remaining viewer.
    EXPECT_TRUE(server.feed(QStringLiteral("01P00A000000001"))->polling());
    // Nobody watches the live stream any more: it ends after the linger, ffmpeg with it.
    EXPECT_TRUE(waitUntil([&] { return !stream->streaming() && ChildProcessPipe::liveCount() == 0; }, 15000));
}

TEST_F(BambuLiveViewTest, DisposingTheLiveViewLeavesNoFfmpeg) {
    auto client = viewer();
    ASSERT_TRUE(waitUntil([&] { return frames(*client).size() >= 1; }, 20000));
    const qint64 pid = stream->streamProcess()->processId();
    ASSERT_TRUE(processExists(pid));
    // dispose must end ffmpeg within three seconds, without waiting for the viewer-free linger.
    stream->dispose();
    EXPECT_TRUE(waitUntil([&] { return ChildProcessPipe::liveCount() == 0 && !processExists(pid); }, 3000));
    // Its viewers fall back to snapshots.
    EXPECT_TRUE(
        waitUntil([&] { return frames(*client).contains(QByteArray("\xff\xd8snapshot\xff\xd9")); }, 5000));
}

// The chamber-image kind: frames from the printer's port 6000 service straight into the feed.
TEST(BambuChamberLiveViewTest, AViewerGetsChamberFramesAndFallsBackToSnapshotsWhenTheServiceGoes) {
    appLog().clear();
    appLog().setConsoleEnabled(false);
    FakeChamberCamera::Options chamberOptions;
    chamberOptions.accessCode = kCode;
    FakeChamberCamera chamber(chamberOptions);
    chamber.start();

    BambuCameraLiveStream::Options live;
    live.host = chamber.address();
    // The chamber port points the stream at the fake service instead of the printer's default
    // port.
    live.chamberPort = chamber.port();
    live.accessCode = kCode;
    live.logLabel = [] { return QStringLiteral("01S00A000000002"); };
    live.model = [] { return std::optional<QString>(QStringLiteral("P1S")); };
    // Returning true selects the chamber-image kind, so no ffmpeg is involved.
    live.chamberImage = [] { return true; };
    auto stream = std::make_unique<BambuCameraLiveStream>(live);

    LanMjpegServer server{quint16(0)};
    server.setListenAddress(QHostAddress::LocalHost);
    runTask(server.start());
    int snapshots = 0;
    server.registerFeed(
        QStringLiteral("01S00A000000002"),
        [&snapshots]() -> QCoro::Task<std::optional<QByteArray>> {
            ++snapshots;
            co_return QByteArray("\xff\xd8snapshot\xff\xd9");
        },
        {}, [&stream] { return stream->streamFrames(); });

    RawHttpClient client;
    ASSERT_TRUE(client.connectTo(server.boundPort()));
    client.get("/mjpeg/01S00A000000002");
    ASSERT_EQ(client.waitForStatus(), 200);
    const auto frames = [&client] {
        return parseMjpegParts(client.body(), "ostrelbridgeframe").value_or(QList<QByteArray>());
    };
    // Each part must be a whole JPEG, starting with the start marker and ending with the end
    // marker.
    ASSERT_TRUE(waitUntil([&] { return frames().size() >= 3; }, 15000));
    for (const QByteArray& jpeg : frames())
        EXPECT_TRUE(jpeg.startsWith("\xff\xd8") && jpeg.endsWith("\xff\xd9"));
    // The count shows a single camera connection served every frame of the view.
    EXPECT_EQ(chamber.count(QStringLiteral("connect")), 1) << "one camera connection for the whole view";
    EXPECT_EQ(snapshots, 0);

    chamber.stop();
    ASSERT_TRUE(waitUntil([&] { return frames().contains(QByteArray("\xff\xd8snapshot\xff\xd9")); }, 10000));
    EXPECT_TRUE(server.feed(QStringLiteral("01S00A000000002"))->polling());
    // Losing the service must be logged with this message, and no log line may contain the access
    // code.
    EXPECT_FALSE(appLog().entries().filter(QStringLiteral("live view connection closed after")).isEmpty());
    for (const QString& line : appLog().entries())
        EXPECT_FALSE(line.contains(kCode)) << line.toStdString();
    server.stop();
}

// A model the user edits reaches the running adapter at once: the camera takes it and a running
// live view reconnects as the new kind (here from RTSPS to the chamber-image service).
TEST(BambuChamberLiveViewTest, AnEditedModelSwitchesARunningLiveViewToTheNewCameraKind) {
    appLog().clear();
    appLog().setConsoleEnabled(false);
    FakeChamberCamera::Options chamberOptions;
    chamberOptions.accessCode = kCode;
    FakeChamberCamera chamber(chamberOptions);
    chamber.start();

    PrinterConfig config;
    config.id = QStringLiteral("p2");
    config.lanSerial = QStringLiteral("01S00A000000003");
    config.ipAddress = chamber.address();
    config.accessCredential = kCode;
    // X1C starts the adapter on the RTSPS kind, as the assertion below it confirms.
    config.model = QStringLiteral("X1C");
    BambuPrinterAdapter adapter(config);
    std::shared_ptr<JpegFrameStream> live = adapter.liveCameraStream();
    int received = 0;
    // The subscription counts the frames this viewer receives from the adapter's shared live
    // stream.
    auto viewer = live->subscribe([&received](const QByteArray&) { ++received; }, {});
    ASSERT_FALSE(adapter.camera().usesChamberImage());

    // Reprobing with P1S switches the camera to the chamber-image kind while the view is running.
    runTask(adapter.reprobeCamera(QStringLiteral("P1S")));
    EXPECT_EQ(adapter.camera().model(), std::optional<QString>(QStringLiteral("P1S")));
    EXPECT_TRUE(adapter.camera().usesChamberImage());
    ASSERT_TRUE(waitUntil([&] { return received >= 2; }, 15000)) << "chamber frames reach the viewer";
    EXPECT_EQ(chamber.count(QStringLiteral("connect")), 1);
    // The adapter hands out the same stream object after the switch, so existing subscriptions
    // keep receiving frames.
    EXPECT_EQ(adapter.liveCameraStream(), live) << "the viewers keep their stream";

    // The same model again: the running connection stays.
    runTask(adapter.reprobeCamera(QStringLiteral("P1S")));
    // Gives any unwanted reconnect time to show up in the connect count.
    processEvents(300);
    EXPECT_TRUE(adapter.camera().usesChamberImage());
    EXPECT_EQ(chamber.count(QStringLiteral("connect")), 1);
    viewer.cancel();
}
