/*
 * Tests the snapshot uploader against a fake cloud service. A real OstrelCloudHub connects to the
 * fake at setup, and TestHost writes frames to files and gets upload targets from the hub or from
 * a fixed answer. The uploader ticks on a virtual clock: it waits out a per-serial stagger, then
 * captures a frame, shrinks it, requests or reuses an upload target, and posts the frame as a
 * form. Tests drive ticks through tickAfter and inspect what the fake received. Covered are the
 * form's shape, target reuse until near expiry, clamping of expires, idle and printing slots,
 * failure reasons, start and stop, frame cleanup and timelapse uploads.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <limits>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "ostrel/jpeg_compress.h"
#include "ostrel/ostrel_camera_uploader.h"
#include "ostrel/ostrel_cloud_hub.h"
#include "support/coro_test.h"
#include "support/fake_ostrel_cloud.h"
#include "support/pending_task.h"

namespace {

// Seeded noise (seed 7) makes the same image on every run, and noise compresses poorly, so the
// JPEG's size follows its dimensions and quality.
QByteArray jpeg(int width, int height, int quality) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x + random.bounded(90)) % 256, (y + random.bounded(90)) % 256, 128));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return bytes;
}

// Counts matching log entries so tests can demand that a line appears exactly once.
int logCount(const QString& text) {
    int n = 0;
    for (const QString& line : appLog().entries())
        if (line.contains(text))
            ++n;
    return n;
}

// The client side of the uploader: frames written to files, upload targets from a real hub
// connected to the fake cloud.
class TestHost : public OstrelCameraUploaderHost {
public:
    // Tests clear serial to stand for a printer without a cloud serial, which the uploader skips.
    QString effectiveCloudSerial() const override { return serial; }
    QString lanSerial() const override { return QStringLiteral("01P00A"); }

    // Counts the capture, optionally sleeps on the app clock, then writes the frame to a file
    // numbered by capture. With no frame it returns nothing. With deleteBeforeReturn it removes
    // the file before handing back its path, standing for a frame that vanished.
    QCoro::Task<std::optional<QString>> captureFrame() override {
        ++captures;
        if (captureDelay.count() > 0)
            co_await appClock().sleep(captureDelay);
        if (!frame)
            co_return std::nullopt;
        const QString path = dir.filePath(QStringLiteral("frame%1.jpg").arg(captures));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(*frame);
        file.close();
        written << path;
        if (deleteBeforeReturn)
            QFile::remove(path);
        co_return path;
    }

    QCoro::Task<std::optional<Json>> requestUploadUrl(QString jobId, QString type) override {
        // A fixed target bypasses the hub, so a test can give the uploader any answer, including
        // one the fake cloud would never send.
        if (fixedTarget) {
            std::optional<Json> copy = fixedTarget;
            co_return copy;
        }
        const std::optional<Json> answer = co_await hub->requestUploadUrl(jobId, serial, type);
        co_return answer;
    }

    // Every written frame is expected to be deleted whatever the outcome, so any surviving file
    // fails the test.
    bool anyFrameLeft() const {
        for (const QString& path : written)
            if (QFile::exists(path))
                return true;
        return false;
    }

    QString serial = QStringLiteral("OC5");
    OstrelCloudHub* hub = nullptr;
    QTemporaryDir dir;
    std::optional<QByteArray> frame;
    bool deleteBeforeReturn = false;
    std::optional<Json> fixedTarget;
    Duration captureDelay{0};
    int captures = 0;
    QStringList written;
};

class OstrelCameraUploaderTest : public testing::Test {
protected:
    // The hub must finish connecting to the fake before the uploader exists. The host starts with
    // a small valid frame.
    void SetUp() override {
        appLog().clear();
        QString error;
        ASSERT_TRUE(cloud.start(&error)) << error.toStdString();
        hub = std::make_unique<OstrelCloudHub>(Credentials{"me@example.org", "1234"}, nullptr, cloud.url());
        auto connected = startTask(hub->ensureConnected());
        ASSERT_TRUE(waitUntil([&] { return connected.done(); }));
        ASSERT_FALSE(connected.failed()) << connected.errorText().toStdString();
        host.hub = hub.get();
        host.frame = smallFrame;
        uploader = std::make_unique<OstrelCameraUploader>(host);
    }
    void TearDown() override { uploader.reset(); }

    // Virtual time moves only in tickAfter, so a success or failure stamped with exactly the
    // current time marks the tick that just fell due.
    bool tickFinishedNow() const {
        const QDateTime now = clock.now();
        return uploader->lastUploadAt() == now || uploader->lastFailureAt() == now;
    }
    // Moves virtual time by `step` and waits for the tick that falls due there.
    void tickAfter(Duration step) {
        clock.advance(step);
        ASSERT_TRUE(waitUntil([&] { return tickFinishedNow(); }, 10000)) << "no tick finished";
    }
    Duration stagger(Duration period) const {
        // staggerSeconds depends on the serial and the period, and the first tick comes that long
        // after start. For example, advancing by one millisecond less than it produces no capture.
        return Duration(OstrelCameraUploader::staggerSeconds(host.serial, period) * 1000);
    }
    QList<Json> getUrls() const { return cloud.events(QStringLiteral("getUrl")); }
    // The peer reports on its own pipe, which may lag behind the socket: wait for `expected`
    // requests (briefly), then give the count.
    qsizetype settledGetUrls(qsizetype expected) {
        waitUntil([&] { return getUrls().size() >= expected; }, 3000);
        return getUrls().size();
    }

    // The clock's scope is declared before every member that runs ticks, so it is in place before
    // they exist and outlives them.
    ManualClock clock;
    ManualClock::Scope scope{clock};
    FakeOstrelCloud cloud;
    std::unique_ptr<OstrelCloudHub> hub;
    TestHost host;
    std::unique_ptr<OstrelCameraUploader> uploader;
    const QByteArray smallFrame = jpeg(160, 120, 80);
};

// The 1280x720, quality-95 frame is over JpegCompress::limit. The posted file is at most the limit
// yet still over 1000 bytes, so it was recompressed rather than cut short. Form fields keep the
// order key, policy, x-token, and the frame file is deleted afterwards.
TEST_F(OstrelCameraUploaderTest, UploadsAShrunkFrameAsAFormAfterTheStagger) {
    const QByteArray big = jpeg(1280, 720, 95);
    ASSERT_GT(big.size(), JpegCompress::limit);
    host.frame = big;
    uploader->start(true, QString(), false);
    clock.advance(stagger(OstrelCameraUploader::idlePeriod) - Duration(1));
    processEvents(20);
    EXPECT_EQ(host.captures, 0);
    tickAfter(Duration(1));

    ASSERT_TRUE(waitUntil([&] { return cloud.uploads().size() == 1; }));
    const Json upload = cloud.uploads().front();
    EXPECT_EQ(upload["fieldOrder"], Json::array({"key", "policy", "x-token"}));
    EXPECT_EQ(upload["fields"]["policy"], "test-policy");
    EXPECT_EQ(upload["file"]["name"], "file");
    EXPECT_EQ(upload["file"]["contentType"], "image/jpeg");
    EXPECT_LE(upload["file"]["size"].get<qint64>(), JpegCompress::limit);
    EXPECT_GT(upload["file"]["size"].get<qint64>(), 1000);
    ASSERT_EQ(settledGetUrls(1), 1);
    EXPECT_EQ(getUrls().front()["payload"],
              (Json{{"serialNumber", "OC5"}, {"method", "post"}, {"type", "idle"}}));
    EXPECT_FALSE(host.anyFrameLeft());
    EXPECT_FALSE(uploader->lastFailure());
}

// With expires 600, a target is reused while it is less than 570 s old. The first tick requests
// one, the next 18 ticks up to 540 s need none, and the tick at 570 s asks again. The 20 ticks
// give 20 uploads.
TEST_F(OstrelCameraUploaderTest, TargetIsReusedUntilThirtySecondsBeforeItExpires) {
    cloud.configure({{"expires", "600"}});
    uploader->start(true, QString(), false);
    tickAfter(stagger(OstrelCameraUploader::idlePeriod));
    for (int k = 1; k <= 18; ++k) // up to 540 s after the first request
        tickAfter(OstrelCameraUploader::idlePeriod);
    EXPECT_EQ(settledGetUrls(1), 1);
    tickAfter(OstrelCameraUploader::idlePeriod); // 570 s: expired for our purposes
    EXPECT_EQ(settledGetUrls(2), 2);
    EXPECT_FALSE(uploader->lastFailure());
    ASSERT_TRUE(waitUntil([&] { return cloud.uploads().size() == 20; })) << cloud.uploads().size();
}

// expiresSeconds accepts numbers or numeric strings, trimmed and with the fraction truncated.
// Missing, null, non-numeric, "inf" and "nan" strings, and non-objects fall back to
// defaultExpiresSeconds. Every other value is clamped into 0..maxExpiresSeconds, including values
// beyond the qint64 range in either direction.
TEST(OstrelCameraUploaderRules, ExpiresIsHeldToZeroUpToADay) {
    const qint64 fallback = OstrelCameraUploader::defaultExpiresSeconds;
    const qint64 day = OstrelCameraUploader::maxExpiresSeconds;
    const std::vector<std::pair<Json, qint64>> cases = {
        {Json{{"expires", 600}}, 600},
        {Json{{"expires", "600"}}, 600},
        {Json{{"expires", " 90.9 "}}, 90},
        {Json{{"expires", 120.5}}, 120},
        {Json::object(), fallback},
        {Json{{"expires", nullptr}}, fallback},
        {Json{{"expires", "soon"}}, fallback},
        {Json{{"expires", -5}}, 0},
        {Json{{"expires", "-9223372036854775808"}}, 0},
        {Json{{"expires", std::numeric_limits<qint64>::min()}}, 0},
        {Json{{"expires", std::numeric_limits<qint64>::max()}}, day},
        {Json{{"expires", std::numeric_limits<quint64>::max()}}, day},
        {Json{{"expires", 1e300}}, day},
        {Json{{"expires", -1e300}}, 0},
        {Json{{"expires", "1e30"}}, day},
        {Json{{"expires", "inf"}}, fallback},
        {Json{{"expires", "nan"}}, fallback},
        {Json::array(), fallback},
    };
    for (const auto& [response, expected] : cases)
        EXPECT_EQ(OstrelCameraUploader::expiresSeconds(response), expected) << response.dump();
}

TEST_F(OstrelCameraUploaderTest, SwitchingSlotsRequestsANewTargetAndChangesTheCadence) {
    uploader->start(true, QString(), false);
    tickAfter(stagger(OstrelCameraUploader::idlePeriod));
    ASSERT_EQ(settledGetUrls(1), 1);

    // Printing with a job id switches to the printing slot. This requests a new target of type
    // printing that carries jobId, and the next tick comes after the stagger for printingPeriod.
    // The printing tick after that reuses the target.
    uploader->setPrinting(true, QStringLiteral("J1"));
    tickAfter(stagger(OstrelCameraUploader::printingPeriod));
    ASSERT_EQ(settledGetUrls(2), 2);
    EXPECT_EQ(getUrls().back()["payload"],
              (Json{{"serialNumber", "OC5"}, {"method", "post"}, {"type", "printing"}, {"jobId", "J1"}}));
    tickAfter(OstrelCameraUploader::printingPeriod);
    EXPECT_EQ(settledGetUrls(2), 2);

    // A print started at the printer: the idle slot, and one explanatory line.
    uploader->setPrinting(true, QString());
    tickAfter(stagger(OstrelCameraUploader::printingPeriod));
    tickAfter(OstrelCameraUploader::printingPeriod);
    EXPECT_EQ(settledGetUrls(3), 3);
    EXPECT_EQ(getUrls().back()["payload"]["type"], "idle");
    EXPECT_EQ(logCount(QStringLiteral(
                  "[UPLOAD] OC5 printing without a cloud job id (started at the printer or before "
                  "this session) — snapshots go to the idle slot")),
              1);
    ASSERT_TRUE(waitUntil([&] { return cloud.uploads().size() == 5; }));
}

// setup adjusts the fake or the host before start. failure is the expected prefix of lastFailure.
// getUrlRequests is how many target requests should reach the fake.
struct FailureCase {
    const char* name;
    std::function<void(FakeOstrelCloud&, TestHost&)> setup;
    QString failure;
    int getUrlRequests;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class UploaderFailureTest : public OstrelCameraUploaderTest,
                            public testing::WithParamInterface<FailureCase> {};

// After one failing tick the failure is stamped with the current time and there is still no
// success. The frame is gone and "FAILING" is logged once, and the next tick still captures.
TEST_P(UploaderFailureTest, FailureIsRecordedWithItsReasonAndTheFrameIsDeleted) {
    GetParam().setup(cloud, host);
    uploader->start(true, QString(), false);
    tickAfter(stagger(OstrelCameraUploader::idlePeriod));
    ASSERT_TRUE(uploader->lastFailure());
    EXPECT_TRUE(uploader->lastFailure()->startsWith(GetParam().failure))
        << uploader->lastFailure()->toStdString();
    EXPECT_EQ(uploader->lastFailureAt(), clock.now());
    EXPECT_FALSE(uploader->lastUploadAt());
    // The peer reports what it received on its own pipe: give that a moment.
    waitUntil([&] { return getUrls().size() >= GetParam().getUrlRequests; }, 3000);
    processEvents(20);
    EXPECT_EQ(getUrls().size(), GetParam().getUrlRequests);
    EXPECT_FALSE(host.anyFrameLeft());
    EXPECT_EQ(logCount(QStringLiteral("[UPLOAD] OC5 snapshot upload FAILING: ")), 1);

    // The cadence goes on.
    tickAfter(OstrelCameraUploader::idlePeriod);
    EXPECT_EQ(host.captures, 2);
}

// Problems with the frame, and a target that is not http(s), fail without a target request
// reaching the fake. A refused target request and an HTTP 403 each make one request, and the 403
// reason includes the response body.
INSTANTIATE_TEST_SUITE_P(
    Reasons, UploaderFailureTest,
    testing::Values(
        FailureCase{"no_frame", [](FakeOstrelCloud&, TestHost& h) { h.frame.reset(); },
                    "fail idle no frame from camera", 0},
        FailureCase{"file_gone", [](FakeOstrelCloud&, TestHost& h) { h.deleteBeforeReturn = true; },
                    "fail idle no frame from camera", 0},
        FailureCase{"frame_too_small", [](FakeOstrelCloud&, TestHost& h) { h.frame = QByteArray(60, 'x'); },
                    "fail idle frame too small: 60 bytes", 0},
        FailureCase{"image_too_large",
                    [](FakeOstrelCloud&, TestHost& h) { h.frame = QByteArray(200000, 'g'); },
                    "fail idle image too large: 200000 bytes", 0},
        FailureCase{"no_upload_url",
                    [](FakeOstrelCloud& c, TestHost&) {
                        c.configure({{"getUrl", "reject"}});
                    },
                    "fail idle Ostrel did not issue an upload URL", 1},
        FailureCase{"http_403",
                    [](FakeOstrelCloud& c, TestHost&) {
                        c.configure({{"uploadStatus", 403}, {"uploadBody", "AccessDenied"}});
                    },
                    "fail idle upload error: HTTP 403: AccessDenied", 1},
        FailureCase{
            "not_http",
            [](FakeOstrelCloud&, TestHost& h) {
                h.fixedTarget = Json{{"status", "SUCCESS"}, {"url", "file:///etc/passwd"}, {"fields", {}}};
            },
            "fail idle upload error: upload target is not an http(s) URL", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The log line gives the reason, the slot and the byte count, and notes that no upload has
// succeeded yet.
TEST_F(OstrelCameraUploaderTest, FrameTooSmallIsLoggedWithItsSlotAndByteCount) {
    host.frame = QByteArray(60, 'x');
    uploader->start(true, QString(), false);
    tickAfter(stagger(OstrelCameraUploader::idlePeriod));
    EXPECT_EQ(logCount(QStringLiteral("[UPLOAD] OC5 snapshot upload FAILING: frame too small — idle — 60 "
                                      "bytes (last success: none yet)")),
              1);
}

// With no camera the uploader does not run. A stop before the stagger ends cancels the first tick.
// A later start ticks once after a fresh stagger.
TEST_F(OstrelCameraUploaderTest, NoCameraOrAStopMeansNoTicksUntilTheCameraComes) {
    uploader->start(false, QString(), false);
    advanceWithEvents(clock, Duration(65000), Duration(5000));
    EXPECT_EQ(host.captures, 0);
    EXPECT_FALSE(uploader->running());

    uploader->start(true, QString(), false);
    uploader->stop(); // before the stagger ends
    advanceWithEvents(clock, Duration(65000), Duration(5000));
    EXPECT_EQ(host.captures, 0);

    uploader->start(true, QString(), false);
    tickAfter(stagger(OstrelCameraUploader::idlePeriod));
    EXPECT_EQ(host.captures, 1);
}

// With no cloud serial, the label falls back to the LAN serial. Over 95 s nothing is grabbed and
// no failure is recorded.
TEST_F(OstrelCameraUploaderTest, UnregisteredPrinterIsSkippedWithoutGrabbing) {
    host.serial.clear();
    uploader->start(true, QString(), false);
    EXPECT_EQ(uploader->label(), QStringLiteral("01P00A"));
    advanceWithEvents(clock, Duration(95000), Duration(5000));
    EXPECT_EQ(host.captures, 0);
    EXPECT_FALSE(uploader->lastFailure());
}

// The uploader is destroyed while a capture sleeps. When the capture returns 5 s later, its frame
// file is still removed.
TEST_F(OstrelCameraUploaderTest, FrameIsDeletedEvenWhenTheUploaderIsGoneBeforeTheGrabReturns) {
    host.captureDelay = Duration(5000);
    uploader->start(true, QString(), false);
    clock.advance(stagger(OstrelCameraUploader::idlePeriod));
    ASSERT_EQ(host.captures, 1);
    uploader.reset();
    clock.advance(Duration(5000));
    processEvents(20);
    ASSERT_EQ(host.written.size(), 1);
    EXPECT_FALSE(host.anyFrameLeft());
}

// A timelapse is posted as video/mp4 with its file name and size, to the timelapse slot with
// jobId, and its success is logged with the byte count. An HTTP error from the post propagates as
// RorediError carrying the status and body. A refused target request is only logged as FAILED and
// does not throw.
TEST_F(OstrelCameraUploaderTest, TimelapseIsPostedAsVideoAndFailuresAreReported) {
    const QString video = host.dir.filePath(QStringLiteral("job.mp4"));
    {
        QFile file(video);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(300000, 'v'));
    }
    runTask(uploader->uploadTimelapse(video, QStringLiteral("J9")));
    ASSERT_EQ(cloud.uploads().size(), 1);
    EXPECT_EQ(cloud.uploads().front()["file"]["contentType"], "video/mp4");
    EXPECT_EQ(cloud.uploads().front()["file"]["filename"], "job.mp4");
    EXPECT_EQ(cloud.uploads().front()["file"]["size"], 300000);
    EXPECT_EQ(getUrls().back()["payload"],
              (Json{{"serialNumber", "OC5"}, {"method", "post"}, {"type", "timelapse"}, {"jobId", "J9"}}));
    EXPECT_EQ(logCount(QStringLiteral("[UPLOAD] OC5 timelapse uploaded (300000 bytes)")), 1);

    cloud.configure({{"uploadStatus", 500}, {"uploadBody", "nope"}});
    try {
        runTask(uploader->uploadTimelapse(video, QStringLiteral("J9")));
        ADD_FAILURE() << "a failing post must raise";
    } catch (const RorediError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("HTTP 500: nope"));
    }

    cloud.configure({{"getUrl", "reject"}});
    runTask(uploader->uploadTimelapse(video, QStringLiteral("J9")));
    EXPECT_EQ(
        logCount(QStringLiteral("[UPLOAD] OC5 timelapse upload FAILED: Ostrel did not issue an upload URL")),
        1);
}

} // namespace
