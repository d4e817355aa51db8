/*
 * Drives BambuCameraCapture against fake camera services on loopback: a chamber-image service
 * (normal, silent or with broken frames), an RTSP server, a listener that never answers, and ports
 * with nothing listening. Each test builds a capture through makeCapture, runs captureFrame as a
 * task, waits for it, and then checks the returned frame file, the health, the failure text and
 * count, and the events the fake service recorded. Tests that install a ManualClock scope drive
 * back-off, cool-down and read timeouts in virtual time. The fixture clears the app log before
 * each test and fails any test whose log contains the access code.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "printers/bambu/bambu_camera_capture.h"
#include "printers/bambu/bambu_camera_line.h"
#include "printers/bambu/bambu_chamber_connection.h"
#include "printers/camera_frame_file.h"
#include "support/bambu_rtsp_camera.h"
#include "support/coro_test.h"
#include "support/fake_chamber_camera.h"
#include "support/mosquitto_broker.h"
#include "support/pending_task.h"
#include "support/scoped_path.h"

namespace {

// The access code given to the fakes and captures; TearDown fails the test if any log entry
// contains it.
const QString kCode = QStringLiteral("c0de5ecr");

// Returns the bytes of a captured frame file and deletes the file, so frames do not pile up in the
// shared frame folder; gives an empty array when there is no path or the file cannot be opened.
QByteArray readAndRemove(const std::optional<QString>& file) {
    if (!file)
        return {};
    QFile f(*file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = f.readAll();
    f.remove();
    return bytes;
}

// Accepts only more than 100 bytes that begin with the JPEG start marker and end with the JPEG end
// marker.
bool isJpeg(const QByteArray& bytes) {
    return bytes.size() > 100 && bytes.startsWith("\xFF\xD8") && bytes.endsWith("\xFF\xD9");
}

TEST(BambuChamberConnectionTest, LoginBlockCarriesUserAndCodeInFixedFields) {
    // The expected block is 80 bytes: 4 + 4 + 8 bytes of header, the user name padded to 32 bytes
    // (4 + 28), then the code padded to 32 bytes (8 + 24).
    QByteArray expected;
    expected.append("\x40\x00\x00\x00", 4);
    expected.append("\x00\x30\x00\x00", 4);
    expected.append(8, '\0');
    expected.append("bblp");
    expected.append(28, '\0');
    expected.append("12345678");
    expected.append(24, '\0');
    EXPECT_EQ(BambuChamberConnection::authPayload(QStringLiteral("12345678")), expected);
    // At most 32 characters of the code, one byte each.
    const QByteArray longCode = BambuChamberConnection::authPayload(QString(40, QLatin1Char('x')));
    // A 40-character code still gives 80 bytes: the code field starts at 48 (4 + 4 + 8 + 32) and
    // holds only its first 32 characters.
    EXPECT_EQ(longCode.size(), 80);
    EXPECT_EQ(longCode.mid(48), QByteArray(32, 'x'));
}

class BambuCameraCaptureTest : public testing::Test {
protected:
    void SetUp() override {
        appLog().clear();
        appLog().setConsoleEnabled(false);
    }
    // Checks every log entry for the access code and then turns console logging back on for later
    // tests.
    void TearDown() override {
        for (const QString& line : appLog().entries())
            EXPECT_FALSE(line.contains(kCode)) << line.toStdString();
        appLog().setConsoleEnabled(true);
    }

    // Starts a fake chamber camera that expects kCode; the scenario strings are passed to it as
    // its mode options.
    std::unique_ptr<FakeChamberCamera> startCamera(QStringList scenario = {}) {
        FakeChamberCamera::Options options;
        options.accessCode = kCode;
        options.scenario = std::move(scenario);
        auto camera = std::make_unique<FakeChamberCamera>(options);
        camera->start();
        return camera;
    }

    std::unique_ptr<BambuCameraCapture> makeCapture(const QString& host, std::optional<QString> model,
                                                    QString code = kCode) {
        BambuCameraCapture::Options options;
        options.host = host;
        options.accessCode = std::move(code);
        options.printerId = QStringLiteral("printer-1");
        options.model = std::move(model);
        options.logLabel = [] { return QStringLiteral("01P00A000000001"); };
        // Counts every health change the capture reports into healthChanges.
        options.onHealthChanged = [this] { ++healthChanges; };
        return std::make_unique<BambuCameraCapture>(options);
    }

    // Returns the frame file path, or nullopt when the grab failed; waits up to 20 s of real time
    // for the task.
    std::optional<QString> capture(BambuCameraCapture& camera) {
        auto task = startTask(camera.captureFrame());
        EXPECT_TRUE(waitUntil([&] { return task.done(); }, 20000));
        return task.value();
    }

    int healthChanges = 0;
};

// One snapshot against each kind of chamber-image service.
TEST_F(BambuCameraCaptureTest, SnapshotOutcomesOfTheChamberService) {
    struct Case {
        const char* name;
        QStringList scenario; // empty with startService false: nothing listens on the port
        bool startService;
        QString code;
        std::optional<QString> failure; // the start of lastFailure; none: a frame
    };
    // Each case gets a fresh service and capture, so every case should see exactly one login, and
    // at most one failure.
    const Case cases[] = {
        {"frames", {}, true, kCode, std::nullopt},
        {"wrong code closes", {}, true, QStringLiteral("wrong123"), QStringLiteral("closed by printer: ")},
        {"size 0", {"--mode", "size0"}, true, kCode, QStringLiteral("bad frame: frame header gave size 0")},
        {"over 8 MiB",
         {"--mode", "oversized", "--size", "9000000"},
         true,
         kCode,
         QStringLiteral("bad frame: frame header gave size 9000000")},
        {"not a JPEG", {"--mode", "not-jpeg"}, true, kCode, QStringLiteral("bad frame: frame is not a JPEG")},
        {"port closed", {}, false, kCode, QStringLiteral("refused: printer refused the camera connection")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeChamberCamera> service;
        QString host;
        if (c.startService) {
            service = startCamera(c.scenario);
            host = service->address();
        } else {
            // Nothing listens on this address, so the connection on the chamber port is refused.
            host = MosquittoBroker::freeLoopbackAddress(6000);
        }
        auto camera = makeCapture(host, QStringLiteral("P1S"), c.code);
        const QByteArray jpeg = readAndRemove(capture(*camera));
        if (!c.failure) {
            EXPECT_TRUE(isJpeg(jpeg));
            EXPECT_EQ(camera->lastJpeg(), jpeg);
            EXPECT_EQ(camera->health(), CameraHealth::ok());
            EXPECT_EQ(camera->consecutiveFailures(), 0);
        } else {
            EXPECT_TRUE(jpeg.isEmpty());
            ASSERT_TRUE(camera->lastFailure());
            EXPECT_TRUE(camera->lastFailure()->startsWith(*c.failure))
                << camera->lastFailure()->toStdString();
            const CameraHealth health = camera->health();
            EXPECT_EQ(health.kind, CameraIssueKind::captureFailed);
            EXPECT_EQ(health.detail, *camera->lastFailure());
            EXPECT_EQ(camera->consecutiveFailures(), 1);
        }
        // Each case must log in once with the 80-byte block, and the service reports the login as
        // ok only when the capture used kCode.
        if (service) {
            const std::vector<Json> events = service->events();
            int logins = 0;
            for (const Json& e : events)
                if (e.value("event", "") == "login") {
                    ++logins;
                    EXPECT_EQ(e.value("ok", false), c.code == kCode);
                    EXPECT_EQ(e.value("size", 0), 80);
                }
            EXPECT_EQ(logins, 1);
        }
    }
}

TEST_F(BambuCameraCaptureTest, FramesGoToThePrivateFolderUnderFreshNames) {
    auto service = startCamera();
    auto camera = makeCapture(service->address(), QStringLiteral("A1"));
    // The first capture connects to the service and writes the frame to a file.
    const std::optional<QString> first = capture(*camera);
    ASSERT_TRUE(first);
    // Asked again within 3 s: the same frame from memory, no second connection.
    const std::optional<QString> second = capture(*camera);
    ASSERT_TRUE(second);
    // The cached frame is written again under a new file name, so each caller can delete its own
    // file.
    EXPECT_NE(*first, *second);
    const auto folder = CameraFrameFile::directory();
    ASSERT_TRUE(folder);
    EXPECT_EQ(QFileInfo(*first).absolutePath(), QFileInfo(*folder).absoluteFilePath());
    // Frame files must not be readable by group or others.
    EXPECT_EQ(QFileInfo(*first).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    EXPECT_EQ(readAndRemove(first), readAndRemove(second));
    EXPECT_EQ(service->count(QStringLiteral("connect")), 1);
}

TEST_F(BambuCameraCaptureTest, FailuresBackOffFiveTenTwentySecondsInVirtualTime) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    auto service = startCamera();
    auto camera = makeCapture(service->address(), QStringLiteral("P1S"), QStringLiteral("wrong123"));
    QStringList log;
    // Each attempt runs one grab, then logs the failure count, the connects seen by the service
    // and the seconds until the next allowed attempt, rounded to the nearest second (-1 ms when
    // there is none, shown as 0).
    const auto attempt = [&](const QString& when) {
        // Grabs are at least 5 s apart: none waits for the line's cool-down.
        auto task = startTask(camera->captureFrame());
        ASSERT_TRUE(waitUntil([&] { return task.done(); }, 10000));
        EXPECT_FALSE(task.value()) << when.toStdString();
        const qint64 next =
            camera->nextAttemptAt() ? (camera->nextAttemptAt()->count() - manual.monotonicMs()) : -1;
        log << QStringLiteral("%1: failures=%2 connects=%3 next=%4s")
                   .arg(when)
                   .arg(camera->consecutiveFailures())
                   .arg(service->count(QStringLiteral("connect")))
                   .arg((next + 500) / 1000);
    };
    // Trace: the first failure sets a 5 s wait; the immediate retry stays inside it and makes no
    // connection; at 5 s the second failure doubles the wait to 10 s; at 9 s the 10 s wait has 1 s
    // left; at 10 s the third failure doubles it again to 20 s.
    attempt(QStringLiteral("first"));
    attempt(QStringLiteral("at once"));
    advanceWithEvents(manual, Duration(5000));
    attempt(QStringLiteral("after 5 s"));
    advanceWithEvents(manual, Duration(9000));
    attempt(QStringLiteral("after 9 s"));
    advanceWithEvents(manual, Duration(1000));
    attempt(QStringLiteral("after 10 s"));
    EXPECT_EQ(
        log,
        (QStringList{"first: failures=1 connects=1 next=5s", "at once: failures=1 connects=1 next=5s",
                     "after 5 s: failures=2 connects=2 next=10s", "after 9 s: failures=2 connects=2 next=1s",
                     "after 10 s: failures=3 connects=3 next=20s"}));
    // Three failures in a row still log the failing state only once.
    EXPECT_EQ(appLog().entries().filter(QStringLiteral("camera FAILING: closed by printer")).size(), 1);
}

TEST_F(BambuCameraCaptureTest, NoConnectionWhileAFileUploads) {
    auto service = startCamera();
    auto camera = makeCapture(service->address(), QStringLiteral("P1S"));
    {
        // While the pause object lives, no grab may open a connection; with no frame cached yet,
        // the grab returns nothing.
        BambuCameraCapture::Pause pause = camera->pauseForUpload();
        EXPECT_FALSE(capture(*camera)); // nothing cached yet
    }
    EXPECT_EQ(service->count(QStringLiteral("connect")), 0);
    const QByteArray first = readAndRemove(capture(*camera));
    ASSERT_TRUE(isJpeg(first));
    {
        BambuCameraCapture::Pause pause = camera->pauseForUpload();
        // After 3.1 s the frame is no longer recent, so without the pause the next capture would
        // connect again; the cached frame is returned instead.
        processEvents(3100); // past the recent-frame window: only the pause keeps the camera shut
        EXPECT_EQ(readAndRemove(capture(*camera)), first);
    }
    EXPECT_EQ(service->count(QStringLiteral("connect")), 1);
    EXPECT_EQ(camera->consecutiveFailures(), 0);
}

TEST_F(BambuCameraCaptureTest, AnUploadEndsARunningGrabWithoutAFailure) {
    // The silent service accepts the login but never sends a frame, so the grab stays open until
    // something ends it.
    auto service = startCamera({"--mode", "silent"});
    auto camera = makeCapture(service->address(), QStringLiteral("P1S"));
    auto task = startTask(camera->captureFrame());
    ASSERT_TRUE(service->waitForEvent(QStringLiteral("login")));
    // Kept on the heap so the pause can be ended on purpose, by the reset further down.
    auto pause = std::make_unique<BambuCameraCapture::Pause>(camera->pauseForUpload());
    ASSERT_TRUE(waitUntil([&] { return task.done(); }, 3000));
    EXPECT_FALSE(task.value());
    EXPECT_TRUE(service->waitForEvent(QStringLiteral("closed")));
    // A grab ended by an upload is not counted as a failure and leaves no failure text.
    EXPECT_EQ(camera->consecutiveFailures(), 0);
    EXPECT_EQ(camera->lastFailure(), std::nullopt);
    // Waiters are released when the upload ends.
    auto waiting = startTask(camera->waitWhilePaused());
    processEvents();
    EXPECT_FALSE(waiting.done());
    pause.reset();
    ASSERT_TRUE(waitUntil([&] { return waiting.done(); }));
    EXPECT_TRUE(waiting.value());
}

TEST_F(BambuCameraCaptureTest, AStartingLiveViewEndsARunningSnapshotWithoutAFailure) {
    auto service = startCamera({"--mode", "silent"});
    auto camera = makeCapture(service->address(), QStringLiteral("P1S"));
    auto task = startTask(camera->captureFrame());
    ASSERT_TRUE(service->waitForEvent(QStringLiteral("login")));
    // Ending the snapshot for live view must not wait out the 12 s read timeout, must not start a
    // back-off and must free the camera line for this address.
    camera->yieldToLiveView();
    ASSERT_TRUE(waitUntil([&] { return task.done(); }, 3000)) << "not after the 12 s read wait";
    EXPECT_FALSE(task.value());
    EXPECT_TRUE(service->waitForEvent(QStringLiteral("closed")));
    EXPECT_EQ(camera->consecutiveFailures(), 0);
    EXPECT_EQ(camera->nextAttemptAt(), std::nullopt) << "no back-off";
    EXPECT_FALSE(BambuCameraLine::shared().holder(service->address())) << "the line is free";
}

TEST_F(BambuCameraCaptureTest, ASilentCameraIsNoImageAfterTwelveSeconds) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    auto service = startCamera({"--mode", "silent"});
    auto camera = makeCapture(service->address(), QStringLiteral("P1S"));
    auto task = startTask(camera->captureFrame());
    ASSERT_TRUE(service->waitForEvent(QStringLiteral("login")));
    // 11.9 s after the login the grab is still waiting; 0.2 s later it is past 12 s and ends with
    // the no-image failure.
    advanceWithEvents(manual, Duration(11900));
    EXPECT_FALSE(task.done());
    advanceWithEvents(manual, Duration(200));
    ASSERT_TRUE(waitUntil([&] { return task.done(); }));
    EXPECT_FALSE(task.value());
    ASSERT_TRUE(camera->lastFailure());
    EXPECT_TRUE(
        camera->lastFailure()->startsWith(QStringLiteral("no image: connected but no frame arrived")));
}

TEST_F(BambuCameraCaptureTest, DisposeEndsARunningGrab) {
    auto service = startCamera({"--mode", "silent"});
    auto camera = makeCapture(service->address(), QStringLiteral("P1S"));
    auto task = startTask(camera->captureFrame());
    ASSERT_TRUE(service->waitForEvent(QStringLiteral("login")));
    // Disposing closes the open connection and ends the pending grab without a frame.
    camera->dispose();
    ASSERT_TRUE(waitUntil([&] { return task.done(); }, 3000));
    EXPECT_FALSE(task.value());
    EXPECT_TRUE(service->waitForEvent(QStringLiteral("closed")));
    // Grabs after dispose return nothing and open no second connection.
    EXPECT_FALSE(capture(*camera));
    EXPECT_EQ(service->count(QStringLiteral("connect")), 1);
}

// The health of the states that need no camera at all.
TEST_F(BambuCameraCaptureTest, HealthOfModelCodeAndFfmpegProblems) {
    // A loopback address with nothing listening on the RTSP port 322.
    const QString closed = MosquittoBroker::freeLoopbackAddress(322);
    QTcpServer rtsp; // an open camera port that never answers
    // Listens on 322 but never answers, so the port check sees an open port.
    ASSERT_TRUE(rtsp.listen(QHostAddress(MosquittoBroker::freeLoopbackAddress(322)), 322));
    const QString open = rtsp.serverAddress().toString();
    struct Case {
        const char* name;
        std::optional<QString> model;
        QString code;
        bool ffmpegOnPath;
        bool portOpen;
        CameraIssueKind kind;
        QString detail;
    };
    const Case cases[] = {
        {"no model", std::nullopt, kCode, true, true, CameraIssueKind::modelUnknown,
         QStringLiteral("printer model unknown (waiting for MQTT)")},
        {"chamber without code", QStringLiteral("P1S"), QString(), true, true,
         CameraIssueKind::missingAccessCode, QStringLiteral("missing LAN access code (chamber)")},
        {"RTSP without code", QStringLiteral("X1C"), QString(), true, true,
         CameraIssueKind::missingAccessCode, QStringLiteral("missing LAN access code (RTSP)")},
        {"RTSP without ffmpeg", QStringLiteral("H2D"), kCode, false, true, CameraIssueKind::ffmpegMissing,
         QString()},
        {"RTSP ready", QStringLiteral("X2D"), kCode, true, true, CameraIssueKind::none, QString()},
        {"RTSP port closed", QStringLiteral("X1C"), kCode, true, false, CameraIssueKind::liveviewOff,
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts a fake ffmpeg on PATH only for the cases that need one.
        ScopedPath path(c.ffmpegOnPath ? QStringList{QStringLiteral("ffmpeg")} : QStringList{});
        appLog().clear();
        auto camera = makeCapture(c.portOpen ? open : closed, c.model, c.code);
        // Before a probe, every capture reports the probing state.
        EXPECT_EQ(camera->health(), CameraHealth::probing());
        const bool usable = runTask(camera->probe(false));
        // The port check of an RTSP printer with a code runs on after the probe.
        const bool rtspWithCode = c.model && c.model != QStringLiteral("P1S") && !c.code.isEmpty();
        const auto logged = [](const QString& text) { return !appLog().entries().filter(text).isEmpty(); };
        if (rtspWithCode) {
            EXPECT_TRUE(waitUntil([&] { return logged(QStringLiteral("RTSP port ")); }));
            EXPECT_TRUE(logged(QStringLiteral("rtsps://bblp:<access-code>@")));
        }
        const CameraHealth health = camera->health();
        EXPECT_EQ(health.kind, c.kind);
        if (!c.detail.isEmpty()) {
            EXPECT_EQ(health.detail, c.detail);
        }
        // Every problem state carries a hint for the user; only a ready camera has none.
        EXPECT_EQ(health.hint.isEmpty(), c.kind == CameraIssueKind::none);
        // The probe reports the camera as usable when it is ready, and also when only live view is
        // off.
        EXPECT_EQ(usable, c.kind == CameraIssueKind::none || c.kind == CameraIssueKind::liveviewOff);
    }
}

TEST_F(BambuCameraCaptureTest, AMissingFfmpegIsLookedForAgainAfterTwentySeconds) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    // PATH without ffmpeg.
    ScopedPath path;
    auto camera = makeCapture(MosquittoBroker::freeLoopbackAddress(322), QStringLiteral("X1C"));
    EXPECT_FALSE(runTask(camera->captureFrame()));
    EXPECT_EQ(camera->health().kind, CameraIssueKind::ffmpegMissing);
    const auto lookups = [] {
        return appLog().entries().filter(QStringLiteral("ffmpeg lookup failed")).size();
    };
    // Trace: the lookup at 0 s fails and is logged; at 15 s the capture fails without looking
    // again; at 21 s, past 20 s, it looks and logs a second time.
    EXPECT_EQ(lookups(), 1);
    manual.advance(Duration(15000));
    EXPECT_FALSE(runTask(camera->captureFrame()));
    EXPECT_EQ(lookups(), 1);
    manual.advance(Duration(6000));
    EXPECT_FALSE(runTask(camera->captureFrame()));
    EXPECT_EQ(lookups(), 2);
}

// An X1C: the snapshot is one ffmpeg grab through the local TLS proxy; ffmpeg's arguments never
// carry the access code, the printer sees authorised requests, and no ffmpeg is left afterwards.
TEST_F(BambuCameraCaptureTest, RtspSnapshotThroughTheProxyWithoutTheCodeInArguments) {
    BambuRtspCamera::Options options;
    options.accessCode = kCode;
    BambuRtspCamera rtsp(options);
    rtsp.start();
    // A wrapper ffmpeg on PATH that records its arguments and runs the real one.
    ScopedPath path;
    QTemporaryDir work;
    const QByteArray args = QFile::encodeName(work.filePath(QStringLiteral("args")));
    // The script appends each argument on its own line to the args file and then runs the system
    // ffmpeg with the same arguments.
    path.addScript(QStringLiteral("ffmpeg"),
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + args + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
    auto camera = makeCapture(rtsp.address(), QStringLiteral("X1C"));
    const QByteArray jpeg = readAndRemove(capture(*camera));
    EXPECT_TRUE(isJpeg(jpeg)) << camera->lastFailure().value_or(QString()).toStdString()
                              << rtsp.errors().toStdString();
    EXPECT_EQ(camera->health(), CameraHealth::ok());
    QFile recorded(QString::fromLocal8Bit(args));
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    const QByteArray all = recorded.readAll();
    // ffmpeg is pointed at a plain rtsp URL on loopback, the local proxy, and never sees the code.
    EXPECT_FALSE(all.contains(kCode.toUtf8()));
    EXPECT_TRUE(all.contains("rtsp://127.0.0.1:"));
    // At least one request reaching the RTSP server must carry the authorisation.
    bool authorised = false;
    for (const Json& request : rtsp.requests())
        authorised = authorised || request.value("authorized", false);
    EXPECT_TRUE(authorised);
    // Temporary files of the RTSP grab must be removed from the frame folder once the grab ends.
    const QString leftovers = QDir(*CameraFrameFile::directory())
                                  .entryList({QStringLiteral("ostrel_cam_rtsp_*")}, QDir::Files)
                                  .join(QLatin1Char(' '));
    EXPECT_TRUE(leftovers.isEmpty()) << leftovers.toStdString();
}

} // namespace
