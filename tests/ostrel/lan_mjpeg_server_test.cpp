/*
 * Exercises the LAN MJPEG server end to end over real loopback sockets. Each fixture starts a
 * server bound to localhost on a port the system picks, registers feeds with a grab function and a
 * live-stream factory, and talks to it through RawHttpClient or raw sockets. Time comes from a
 * ManualClock installed for the fixture's lifetime, so tests move it with advanceWithEvents and
 * poll for outcomes with waitUntil instead of sleeping. The tests cover routing and status codes,
 * exact headers, the multipart part format, falling back from a live stream to one-second snapshot
 * grabs, feed replacement, the viewer cap, stalled viewers, the choice of address for stream URLs,
 * and the optional status page.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "ostrel/lan_mjpeg_server.h"
#include "support/coro_test.h"
#include "support/raw_http_client.h"

namespace {

// Builds a real, decodable JPEG filled with one colour. shade varies the red and blue channels so
// successive frames differ; for example, shade 20 gives red 20 and blue 200 - 20 = 180.
QByteArray testJpeg(int width, int height, int shade) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(shade % 256, 90, 200 - shade % 128));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

// Substring search over every log entry. Fixtures clear the log first, so only the current test's
// lines can match.
bool logContains(const QString& text) {
    for (const QString& line : appLog().entries())
        if (line.contains(text))
            return true;
    return false;
}

class LanMjpegServerTest : public testing::Test {
protected:
    // Binds to loopback only and starts the server. The port 0 passed in the member initializer
    // lets the system pick a free port, which boundPort then reports. An ASSERT failure here
    // aborts the test before its body runs.
    void SetUp() override {
        appLog().clear();
        server.setListenAddress(QHostAddress::LocalHost);
        runTask(server.start());
        ASSERT_TRUE(server.isListening());
    }

    // A feed whose live stream is `live` (none: a driver without live frames) and whose
    // single grabs give `grabbed` and count themselves.
    void registerCamera(const QString& key, const QStringList& aliases, std::shared_ptr<JpegFrameStream> live,
                        std::optional<QByteArray> grabbed = std::nullopt) {
        // Every call of the factory hands back the same captured stream, or nullptr when live is
        // null, which is the "no live frames" driver case.
        server.registerFeed(key, grabFrom(grabbed), aliases, [live] { return live; });
    }
    // The returned source captures this, so it must not outlive the fixture. Each call bumps
    // grabs, even when it yields nothing.
    LanMjpegServer::FrameSource grabFrom(std::optional<QByteArray> grabbed) {
        return [this, grabbed]() -> QCoro::Task<std::optional<QByteArray>> {
            ++grabs;
            co_return grabbed;
        };
    }

    // A non-200 status is reported together with the target, but the client is still returned. The
    // caller then holds an open viewer connection until it resets the pointer.
    std::unique_ptr<RawHttpClient> viewer(const QByteArray& target) {
        auto client = std::make_unique<RawHttpClient>();
        EXPECT_TRUE(client->connectTo(server.boundPort()));
        client->get(target);
        EXPECT_EQ(client->waitForStatus(), 200) << target.constData();
        return client;
    }
    // Parses what has arrived so far. A body that does not parse fails the expectation and shows
    // its first 200 bytes, then yields an empty list, so waitUntil callers simply keep waiting.
    static QList<QByteArray> frames(RawHttpClient& client) {
        auto parts = parseMjpegParts(client.body(), "ostrelbridgeframe");
        EXPECT_TRUE(parts.has_value()) << client.body().left(200).constData();
        return parts.value_or(QList<QByteArray>());
    }

    // Members are built in declaration order and destroyed in reverse. The clock's scope is
    // therefore in place before the server is constructed and still in place when the server is
    // destroyed.
    ManualClock clock;
    ManualClock::Scope scope{clock};
    LanMjpegServer server{quint16(0)};
    int grabs = 0;
};

// One routing case: the raw request bytes, the expected status, and the exact body received before
// the connection closes.
struct RouteCase {
    const char* name;
    QByteArray request;
    int status;
    QByteArray body;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

class LanMjpegRouteTest : public LanMjpegServerTest, public testing::WithParamInterface<RouteCase> {};

// The feed is registered under BMBU1 and 01P00A, so the 404 cases are contrasted with names that
// do exist. waitForClose shows that each of these answers ends the connection.
TEST_P(LanMjpegRouteTest, AnswersEveryRouteAsSpecified) {
    registerCamera(QStringLiteral("BMBU1"), {QStringLiteral("01P00A")}, JpegFrameStream::create());
    const RouteCase& c = GetParam();
    RawHttpClient client;
    ASSERT_TRUE(client.connectTo(server.boundPort()));
    client.send(c.request);
    EXPECT_EQ(client.waitForStatus(), c.status);
    ASSERT_TRUE(client.waitForClose());
    EXPECT_EQ(client.body(), c.body);
}

// The query string is ignored for /health, and OPTIONS answers 204 on any path. /diagnostics is
// 404 until a provider is set. A feed name must be one non-empty segment after /mjpeg/. A
// percent-encoded slash gets the same bare 404 as a nested name, not the "unknown serial" body.
// Only GET reaches a feed. A request without a Host line gets 400.
INSTANTIATE_TEST_SUITE_P(
    Routes, LanMjpegRouteTest,
    testing::Values(
        RouteCase{"health", "GET /health HTTP/1.1\r\nHost: h\r\n\r\n", 200, "ok\n"},
        RouteCase{"health_with_query", "GET /health?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 200, "ok\n"},
        RouteCase{"options_anywhere", "OPTIONS /whatever HTTP/1.1\r\nHost: h\r\n\r\n", 204, ""},
        RouteCase{"diagnostics_without_provider", "GET /diagnostics HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
        RouteCase{"empty_name", "GET /mjpeg/ HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
        RouteCase{"nested_name", "GET /mjpeg/a/b HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
        RouteCase{"encoded_slash", "GET /mjpeg/BMBU1%2Fx HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
        RouteCase{"unknown_name", "GET /mjpeg/NOPE HTTP/1.1\r\nHost: h\r\n\r\n", 404, "unknown serial"},
        RouteCase{"post_to_feed", "POST /mjpeg/BMBU1 HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
        RouteCase{"other_path", "GET /mjpeg HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
        RouteCase{"malformed", "GET /health HTTP/1.1\r\n\r\n", 400, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every response here carries the wildcard CORS origin, and OPTIONS advertises only GET and
// OPTIONS. The diagnostics JSON is served pretty-printed with a two-space indent and no trailing
// newline.
TEST_F(LanMjpegServerTest, HeadersOfHealthOptionsAndDiagnostics) {
    server.setDiagnosticsProvider([] {
        return Json{{"app", "Brevant Roredi"}, {"printers", Json::array()}};
    });
    RawHttpClient health;
    ASSERT_TRUE(health.connectTo(server.boundPort()));
    health.get("/health");
    ASSERT_TRUE(health.waitForClose());
    EXPECT_TRUE(health.headerLines().contains("Access-Control-Allow-Origin: *"));
    EXPECT_TRUE(health.headerLines().contains("content-type: text/plain; charset=utf-8"));

    RawHttpClient options;
    ASSERT_TRUE(options.connectTo(server.boundPort()));
    options.send("OPTIONS /mjpeg/x HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(options.waitForClose());
    const auto lines = options.headerLines();
    EXPECT_TRUE(lines.contains("Access-Control-Allow-Origin: *"));
    EXPECT_TRUE(lines.contains("Access-Control-Allow-Methods: GET, OPTIONS"));
    EXPECT_TRUE(lines.contains("Access-Control-Allow-Headers: *"));

    RawHttpClient diagnostics;
    ASSERT_TRUE(diagnostics.connectTo(server.boundPort()));
    diagnostics.get("/diagnostics");
    ASSERT_TRUE(diagnostics.waitForClose());
    EXPECT_TRUE(diagnostics.headerLines().contains("content-type: application/json; charset=utf-8"));
    EXPECT_EQ(diagnostics.body(), "{\n  \"app\": \"Brevant Roredi\",\n  \"printers\": []\n}");
}

// The requested name is percent-decoded to X, a newline, then Y. The debug line escapes the
// newline as \x0a and lists every registered name, aliases included.
TEST_F(LanMjpegServerTest, UnknownNameIsLoggedWithTheKnownNamesAndControlBytesEscaped) {
    registerCamera(QStringLiteral("BMBU1"), {QStringLiteral("01P00A")}, JpegFrameStream::create());
    RawHttpClient client;
    ASSERT_TRUE(client.connectTo(server.boundPort()));
    client.get("/mjpeg/X%0AY");
    ASSERT_TRUE(client.waitForClose());
    EXPECT_TRUE(logContains(
        QStringLiteral("[DEBUG] LAN MJPEG 404 unknown serial=\"X\\x0aY\" (known: 01P00A, BMBU1)")));
}

// Registration trims names and drops blank and repeated aliases: " BMBU1 " becomes BMBU1, " "
// disappears, and the duplicate BMBU1 is named only once in the log line. %30 decodes to 0, so the
// second viewer reaches the same feed by its alias.
TEST_F(LanMjpegServerTest, StreamHasTheExactHeadersAndPartFormatUnderEveryName) {
    auto live = JpegFrameStream::create();
    registerCamera(QStringLiteral(" BMBU1 "),
                   {QStringLiteral("01P00A"), QStringLiteral(" "), QStringLiteral("BMBU1")}, live);
    EXPECT_TRUE(logContains(QStringLiteral("[CAM] LAN MJPEG feed registered for BMBU1 / 01P00A")));
    auto byCloud = viewer("/mjpeg/BMBU1");
    auto byLan = viewer("/mjpeg/01P%30%30A"); // percent-decoded
    EXPECT_EQ(byCloud->headerLines(),
              (QList<QByteArray>{"connection: close", "cache-control: no-cache, no-store, must-revalidate",
                                 "pragma: no-cache", "Access-Control-Allow-Origin: *",
                                 "content-type: multipart/x-mixed-replace; boundary=ostrelbridgeframe"}));
    ASSERT_TRUE(waitUntil([&] { return server.feed("BMBU1")->viewerCount() == 2; }));
    // Both names resolve to one feed object, which is why its viewer count above reached 2.
    EXPECT_EQ(server.feed("BMBU1"), server.feed("01P00A"));

    live->addFrame("JPEG-ONE");
    // One part is the boundary line, the content type, the exact payload length (8 for JPEG-ONE),
    // a blank line, the payload and a closing CRLF. Because the body equals exactly this, nothing
    // else, such as a final boundary, is sent while the stream stays open.
    const QByteArray part =
        "--ostrelbridgeframe\r\nContent-Type: image/jpeg\r\nContent-Length: 8\r\n\r\nJPEG-ONE\r\n";
    // The target is the header block up to and including its blank line (+4 covers "\r\n\r\n")
    // plus exactly one part, so the body can then be compared byte for byte.
    ASSERT_TRUE(byLan->waitForBytes(byLan->received().indexOf("\r\n\r\n") + 4 + part.size()));
    EXPECT_EQ(byLan->body(), part);
    ASSERT_TRUE(waitUntil([&] { return frames(*byCloud).size() == 1; }));
    EXPECT_EQ(frames(*byCloud).front(), "JPEG-ONE");
}

// The feed keeps its most recent frame and writes it to a new viewer at once, without waiting for
// the live stream's next frame.
TEST_F(LanMjpegServerTest, NewViewerGetsTheLastFrameAtOnce) {
    auto live = JpegFrameStream::create();
    registerCamera(QStringLiteral("BMBU1"), {}, live);
    auto first = viewer("/mjpeg/BMBU1");
    ASSERT_TRUE(waitUntil([&] { return live->hasSubscribers(); }));
    live->addFrame("LATEST");
    ASSERT_TRUE(waitUntil([&] { return frames(*first).size() == 1; }));

    auto second = viewer("/mjpeg/BMBU1");
    ASSERT_TRUE(waitUntil([&] { return frames(*second).size() == 1; }));
    EXPECT_EQ(frames(*second).front(), "LATEST");
}

// A null live stream counts as ended immediately. The feed then grabs once per virtual second:
// 3000 ms advanced in 250 ms steps gives exactly three grabs, each delivered as a frame, and no
// grab happens before time moves.
TEST_F(LanMjpegServerTest, DriverWithoutLiveStreamFallsBackToOneSecondGrabs) {
    registerCamera(QStringLiteral("BMBU1"), {}, nullptr, QByteArray("GRABBED"));
    auto client = viewer("/mjpeg/BMBU1");
    ASSERT_TRUE(waitUntil([] { return logContains(QStringLiteral("stream ended")); }));
    EXPECT_TRUE(logContains(
        QStringLiteral("[CAM] LAN MJPEG BMBU1: stream ended — falling back to snapshot polling")));
    EXPECT_EQ(grabs, 0);
    advanceWithEvents(clock, Duration(3000), Duration(250));
    EXPECT_EQ(grabs, 3);
    ASSERT_TRUE(waitUntil([&] { return frames(*client).size() == 3; }));
    EXPECT_EQ(frames(*client).back(), "GRABBED");

    // The last viewer leaving stops the grabs; a new viewer starts the live source again.
    client.reset();
    ASSERT_TRUE(waitUntil([&] { return server.feed("BMBU1")->viewerCount() == 0; }));
    EXPECT_TRUE(logContains(QStringLiteral("LAN MJPEG viewer left BMBU1 (0 remain)")));
    advanceWithEvents(clock, Duration(3000), Duration(250));
    EXPECT_EQ(grabs, 3);
    EXPECT_FALSE(server.feed("BMBU1")->polling());
}

// A grab that yields nothing still counts as a tick. Over 30 virtual seconds of one-second ticks,
// the "no JPEG" line appears only for the first and the thirtieth empty tick, the latter carrying
// the running count.
TEST_F(LanMjpegServerTest, EmptyGrabsAreCountedAndLoggedSparsely) {
    registerCamera(QStringLiteral("BMBU1"), {}, nullptr, std::nullopt);
    auto client = viewer("/mjpeg/BMBU1");
    ASSERT_TRUE(waitUntil([&] { return server.feed("BMBU1")->polling(); }));
    advanceWithEvents(clock, Duration(30000), Duration(500));
    int lines = 0;
    for (const QString& line : appLog().entries())
        if (line.contains(QStringLiteral("LAN MJPEG no JPEG from printer for BMBU1")))
            ++lines;
    EXPECT_EQ(lines, 2); // the first and the 30th
    EXPECT_TRUE(logContains(QStringLiteral("(emptyTicks=30)")));
}

// Feed B's stream error switches it to polling at once and drops its live subscription. Feed A's
// silent stream keeps its subscription until 15 s pass without a frame: at 14.9 s A is not
// polling, at 15.1 s it is, and one more second yields A's first grab.
TEST_F(LanMjpegServerTest, SilentLiveStreamFallsBackAfterFifteenSecondsAndAFailingOneAtOnce) {
    auto silent = JpegFrameStream::create();
    registerCamera(QStringLiteral("A"), {}, silent, QByteArray("A-GRAB"));
    auto failing = JpegFrameStream::create();
    registerCamera(QStringLiteral("B"), {}, failing, QByteArray("B-GRAB"));
    auto a = viewer("/mjpeg/A");
    auto b = viewer("/mjpeg/B");
    ASSERT_TRUE(waitUntil([&] { return silent->hasSubscribers() && failing->hasSubscribers(); }));

    failing->addError("camera went away");
    EXPECT_TRUE(logContains(QStringLiteral("LAN MJPEG B: stream error — falling back to snapshot polling")));
    EXPECT_FALSE(failing->hasSubscribers());

    advanceWithEvents(clock, Duration(14900), Duration(500));
    EXPECT_FALSE(server.feed("A")->polling());
    advanceWithEvents(clock, Duration(200));
    EXPECT_TRUE(logContains(
        QStringLiteral("LAN MJPEG A: no stream frame in 15s — falling back to snapshot polling")));
    EXPECT_FALSE(silent->hasSubscribers());
    advanceWithEvents(clock, Duration(1000));
    ASSERT_TRUE(waitUntil([&] { return !frames(*a).isEmpty(); }));
    EXPECT_EQ(frames(*a).back(), "A-GRAB");
}

TEST_F(LanMjpegServerTest, ANewViewerGivesThePollingFeedAnotherTryAtTheLiveStream) {
    std::shared_ptr<JpegFrameStream> current = JpegFrameStream::create();
    int opened = 0;
    // The factory captures current by reference and counts its calls, so assigning a new stream to
    // current stands for the camera coming back.
    server.registerFeed(QStringLiteral("BMBU1"), grabFrom(QByteArray("GRABBED")), {}, [&] {
        ++opened;
        return current;
    });
    auto first = viewer("/mjpeg/BMBU1");
    ASSERT_TRUE(waitUntil([&] { return current->hasSubscribers(); }));
    // The error switches the feed to polling synchronously. Two virtual seconds then give two
    // grabs.
    current->addError("camera busy");
    ASSERT_TRUE(server.feed("BMBU1")->polling());
    advanceWithEvents(clock, Duration(2000), Duration(250));
    EXPECT_EQ(grabs, 2);

    current = JpegFrameStream::create(); // the camera is back
    // A new viewer makes the polling feed open the live source again (opened goes to 2), but grabs
    // continue until that stream delivers a frame.
    auto second = viewer("/mjpeg/BMBU1");
    ASSERT_TRUE(waitUntil([&] { return current->hasSubscribers(); }));
    EXPECT_EQ(opened, 2);
    EXPECT_TRUE(server.feed("BMBU1")->polling()) << "grabs go on until the stream delivers";
    const QByteArray live = testJpeg(64, 48, 7);
    current->addFrame(live);
    // The first live frame ends polling and reaches both viewers. For 20 s afterwards no grab
    // happens and the feed stays subscribed to the live stream.
    EXPECT_FALSE(server.feed("BMBU1")->polling());
    ASSERT_TRUE(waitUntil([&] { return frames(*first).contains(live) && frames(*second).contains(live); }));
    const int grabsBefore = grabs;
    advanceWithEvents(clock, Duration(20000), Duration(500));
    EXPECT_EQ(grabs, grabsBefore);
    EXPECT_TRUE(server.feed("BMBU1")->liveSubscribed());
}

// NEW takes alias LAN1 from OLD. This removes OLD under every name, including EXTRA and OLD
// itself, and closes OLD's viewer. Afterwards only NEW's names are listed.
TEST_F(LanMjpegServerTest, ReplacingAFeedRemovesItUnderAllItsNamesAndClosesItsViewers) {
    registerCamera(QStringLiteral("OLD"), {QStringLiteral("LAN1"), QStringLiteral("EXTRA")},
                   JpegFrameStream::create());
    auto oldViewer = viewer("/mjpeg/EXTRA");
    ASSERT_TRUE(waitUntil([&] { return server.feed("OLD")->viewerCount() == 1; }));

    registerCamera(QStringLiteral("NEW"), {QStringLiteral("LAN1")}, JpegFrameStream::create());
    EXPECT_EQ(server.feedNames(), (QStringList{"LAN1", "NEW"}));
    EXPECT_TRUE(oldViewer->waitForClose());
    RawHttpClient old;
    ASSERT_TRUE(old.connectTo(server.boundPort()));
    old.get("/mjpeg/OLD");
    EXPECT_EQ(old.waitForStatus(), 404);

    // Unregistering trims the key just as registration does.
    server.unregisterFeed(QStringLiteral(" NEW "));
    EXPECT_TRUE(server.feedNames().isEmpty());
    EXPECT_TRUE(logContains(QStringLiteral("[CAM] LAN MJPEG feed unregistered for NEW")));
}

// Exactly maxViewersPerFeed viewers are accepted. The next one is refused with 503 instead of a
// stream.
TEST_F(LanMjpegServerTest, ViewersBeyondTheFeedCapGet503) {
    registerCamera(QStringLiteral("BMBU1"), {}, JpegFrameStream::create());
    std::vector<std::unique_ptr<RawHttpClient>> viewers;
    for (int i = 0; i < LanMjpegServer::maxViewersPerFeed; ++i)
        viewers.push_back(viewer("/mjpeg/BMBU1"));
    ASSERT_TRUE(
        waitUntil([&] { return server.feed("BMBU1")->viewerCount() == LanMjpegServer::maxViewersPerFeed; }));
    RawHttpClient extra;
    ASSERT_TRUE(extra.connectTo(server.boundPort()));
    extra.get("/mjpeg/BMBU1");
    EXPECT_EQ(extra.waitForStatus(), 503);
}

// A viewer that stops reading fills its socket; once a frame has waited five seconds it is
// dropped, while a viewer that reads keeps receiving the newest frames all along.
TEST_F(LanMjpegServerTest, StalledViewerIsDroppedWithinFiveSecondsWhileAFastOneKeepsReceiving) {
    auto live = JpegFrameStream::create();
    registerCamera(QStringLiteral("BMBU1"), {}, live);
    auto fast = viewer("/mjpeg/BMBU1");

    // The stalled viewer is a raw socket with a 4 KB receive buffer that never reads, so the
    // server's writes to it back up after very little data.
    const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(stalled, 0);
    const int small = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.boundPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const QByteArray request = "GET /mjpeg/BMBU1 HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(::write(stalled, request.constData(), request.size()), request.size());
    ASSERT_TRUE(waitUntil([&] { return server.feed("BMBU1")->viewerCount() == 2; }));

    // Each frame is 512 KB, made distinct by a numeric suffix. processEvents between frames gives
    // the server a chance to write to both sockets.
    const QByteArray big(512 * 1024, 'x');
    int pushed = 0;
    auto pushFrames = [&](int count) {
        for (int i = 0; i < count; ++i) {
            live->addFrame(big + QByteArray::number(pushed++));
            processEvents(5);
        }
    };
    // The newest frame always reaches the fast viewer (older ones may be skipped, never queued).
    const auto fastHasNewest = [&] {
        return fast->body().endsWith(big + QByteArray::number(pushed - 1) + "\r\n");
    };
    pushFrames(30); // 15 MB: far more than the stalled socket's buffers hold
    ASSERT_TRUE(waitUntil(fastHasNewest));
    EXPECT_EQ(server.feed("BMBU1")->viewerCount(), 2);
    // Each virtual second adds three frames while the fast viewer keeps up. The loop stops early
    // once the stalled viewer has been dropped, and five seconds are its limit.
    for (int second = 0; second < 5 && server.feed("BMBU1")->viewerCount() == 2; ++second) {
        advanceWithEvents(clock, Duration(1000), Duration(250));
        pushFrames(3);
        ASSERT_TRUE(waitUntil(fastHasNewest)) << "second " << second;
    }
    EXPECT_EQ(server.feed("BMBU1")->viewerCount(), 1);
    EXPECT_TRUE(logContains(QStringLiteral("LAN MJPEG viewer dropped BMBU1 (1 remain)")));
    pushFrames(3);
    ASSERT_TRUE(waitUntil(fastHasNewest));
    EXPECT_TRUE(parseMjpegParts(fast->body(), "ostrelbridgeframe").has_value());
    ::close(stalled);
}

// Runs the ffmpeg command-line tool, found by name on the PATH, as a real client. It reads the
// stream in mpjpeg format and writes five frames as numbered PNG files.
TEST_F(LanMjpegServerTest, RealClientDecodesTheStream) {
    auto live = JpegFrameStream::create();
    registerCamera(QStringLiteral("BMBU1"), {}, live);
    QTemporaryDir dir;
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                  QStringLiteral("-f"), QStringLiteral("mpjpeg"), QStringLiteral("-i"),
                  QStringLiteral("http://127.0.0.1:%1/mjpeg/BMBU1").arg(server.boundPort()),
                  QStringLiteral("-frames:v"), QStringLiteral("5"), QStringLiteral("-f"),
                  QStringLiteral("image2"), dir.filePath(QStringLiteral("frame%d.png"))});
    ASSERT_TRUE(ffmpeg.waitForStarted());
    int shade = 0;
    // Each poll pushes a fresh 320x240 frame of a new shade until ffmpeg exits, for at most 20 s.
    // The result is not asserted here because the state check below prints ffmpeg's output on
    // failure.
    waitUntil(
        [&] {
            live->addFrame(testJpeg(320, 240, shade += 20));
            processEvents(30);
            return ffmpeg.state() == QProcess::NotRunning;
        },
        20000);
    ASSERT_EQ(ffmpeg.state(), QProcess::NotRunning) << ffmpeg.readAll().constData();
    EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAll().constData();
    const QStringList written = QDir(dir.path()).entryList({QStringLiteral("frame*.png")});
    ASSERT_EQ(written.size(), 5);
    // The last file written still has the source frame's size, so the JPEG data survived the
    // multipart framing.
    QImage decoded(dir.filePath(QStringLiteral("frame5.png")));
    EXPECT_EQ(decoded.size(), QSize(320, 240));
}

// The summary names the loopback URL pattern and the number of feeds. A feed registered with an
// alias counts as one printer, in the singular.
TEST_F(LanMjpegServerTest, StatusSummaryAndStreamUrl) {
    EXPECT_EQ(
        server.statusSummary(),
        QStringLiteral("LAN camera stream: http://127.0.0.1:%1/mjpeg/<serial> (0 printers; Ostrel BMBU… or "
                       "Bambu LAN serial)")
            .arg(server.boundPort()));
    registerCamera(QStringLiteral("BMBU1"), {QStringLiteral("LAN1")}, nullptr);
    EXPECT_TRUE(server.statusSummary().contains(QStringLiteral("(1 printer;")));

    server.setInterfaceLister([] {
        return QList<QHostAddress>{QHostAddress("127.0.0.1"), QHostAddress("10.0.0.5"),
                                   QHostAddress("192.168.1.20")};
    });
    EXPECT_EQ(runTask(server.streamUrlFor(QStringLiteral(" BMBU1 "), QStringLiteral("192.168.1.50"))),
              QStringLiteral("http://192.168.1.20:%1/mjpeg/BMBU1").arg(server.boundPort()));
    EXPECT_EQ(runTask(server.streamUrlFor(QStringLiteral("LAN2"), QStringLiteral("192.168.1.50"))),
              std::nullopt);
    EXPECT_EQ(runTask(server.streamUrlFor(QString(), QStringLiteral("192.168.1.50"))), std::nullopt);

    // After stop the summary reads "stopped", and boundPort reports defaultPort rather than the
    // port the system had picked.
    server.stop();
    EXPECT_EQ(server.statusSummary(), QStringLiteral("LAN camera stream: stopped"));
    EXPECT_EQ(server.boundPort(), LanMjpegServer::defaultPort);
}

// One address-choice case: the local interface addresses, the printer's host, and the address
// expected, or none.
struct AddressCase {
    const char* name;
    QStringList local;
    QString printer;
    std::optional<QString> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << c.name;
}

class LanAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(LanAddressTest, PicksTheAddressFacingThePrinter) {
    QList<QHostAddress> addresses;
    for (const QString& a : GetParam().local)
        addresses.append(QHostAddress(a));
    EXPECT_EQ(LanMjpegServer::chooseLanAddress(addresses, GetParam().printer), GetParam().expected);
}

// A local address sharing the printer's /24 wins. Otherwise the first private address in list
// order is chosen: 172.20.x counts as private, 172.32.x does not. With no private address, the
// first other non-loopback IPv4 address is used. A host-name printer cannot match a /24. Loopback
// is never chosen, even for a printer on 127.x, and a list holding only loopback and IPv6 gives no
// address.
INSTANTIATE_TEST_SUITE_P(
    Addresses, LanAddressTest,
    testing::Values(
        AddressCase{"same_24", {"10.0.0.5", "192.168.1.20"}, "192.168.1.50", "192.168.1.20"},
        AddressCase{
            "no_same_24_first_private", {"8.8.4.4", "172.20.1.2", "10.0.0.5"}, "192.168.7.1", "172.20.1.2"},
        AddressCase{"host_name_printer", {"8.8.4.4", "192.168.1.20"}, "printer.local", "192.168.1.20"},
        AddressCase{"172_outside_private", {"172.32.0.1", "8.8.4.4"}, "", "172.32.0.1"},
        AddressCase{"only_loopback_and_v6", {"127.0.0.1", "fe80::1"}, "192.168.1.50", std::nullopt},
        AddressCase{"loopback_never_same_24", {"127.0.0.1", "10.1.1.1"}, "127.0.0.9", "10.1.1.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A lister that throws yields no address and a warning carrying the error's message; the exception
// does not escape.
TEST(LanAddressListingTest, ListingFailureGivesNothingAndWarns) {
    appLog().clear();
    auto failing = []() -> QList<QHostAddress> { throw RorediError(QStringLiteral("no permission")); };
    EXPECT_EQ(runTask(LanMjpegServer::resolveRorediLanIp(QStringLiteral("192.168.1.50"), failing)),
              std::nullopt);
    EXPECT_TRUE(logContains(QStringLiteral("[WARN] LAN MJPEG: could not list interfaces: no permission")));
}

// A second server asked for the first one's port cannot bind. start throws RorediError, logs an
// error naming the port, and leaves that server not listening.
TEST(LanMjpegServerStartTest, BindFailureIsLoggedAndRaised) {
    LanMjpegServer first(quint16(0));
    first.setListenAddress(QHostAddress::LocalHost);
    runTask(first.start());
    LanMjpegServer second(first.boundPort());
    second.setListenAddress(QHostAddress::LocalHost);
    appLog().clear();
    EXPECT_THROW(runTask(second.start()), RorediError);
    EXPECT_TRUE(
        logContains(QStringLiteral("[ERROR] LAN MJPEG server failed to bind :%1: ").arg(first.boundPort())));
    EXPECT_FALSE(second.isListening());
}

} // namespace

// With a provider set, the page's four paths answer GET and HEAD. Other methods, and HEAD on a
// feed path, get 404 with no body. Every file served carries nosniff and a restrictive content
// security policy.
TEST_F(LanMjpegServerTest, StatusPageIsReadOnlyAndLocked) {
    server.setStatusProvider([] { return Json{{"printers", Json::array()}}; });
    struct Case {
        QByteArray request;
        int status;
        QByteArray contentType; // empty: no content-type expected
        bool body;
    };
    const QList<Case> cases{
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 200, "text/html; charset=utf-8", true},
        {"GET /status.js HTTP/1.1\r\nHost: h\r\n\r\n", 200, "text/javascript; charset=utf-8", true},
        {"GET /status.css HTTP/1.1\r\nHost: h\r\n\r\n", 200, "text/css; charset=utf-8", true},
        {"GET /api/status HTTP/1.1\r\nHost: h\r\n\r\n", 200, "application/json; charset=utf-8", true},
        {"HEAD /api/status HTTP/1.1\r\nHost: h\r\n\r\n", 200, "application/json; charset=utf-8", false},
        {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", 200, "text/html; charset=utf-8", false},
        {"POST /api/status HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 404, "", false},
        {"PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 404, "", false},
        {"DELETE /api/status HTTP/1.1\r\nHost: h\r\n\r\n", 404, "", false},
        {"HEAD /mjpeg/x HTTP/1.1\r\nHost: h\r\n\r\n", 404, "", false},
    };
    for (const Case& c : cases) {
        // Failures inside the loop are labelled with the request line, the text before the first
        // CR.
        SCOPED_TRACE(c.request.left(c.request.indexOf('\r')).constData());
        RawHttpClient client;
        ASSERT_TRUE(client.connectTo(server.boundPort()));
        client.send(c.request);
        ASSERT_TRUE(client.waitForClose());
        EXPECT_EQ(client.waitForStatus(), c.status);
        const auto lines = client.headerLines();
        if (c.contentType.isEmpty()) {
            EXPECT_TRUE(client.body().isEmpty());
            continue;
        }
        EXPECT_TRUE(lines.contains("content-type: " + c.contentType));
        EXPECT_TRUE(lines.contains("x-content-type-options: nosniff"));
        EXPECT_TRUE(
            lines.contains("content-security-policy: default-src 'none'; script-src 'self'; style-src "
                           "'self'; img-src 'self'; connect-src 'self'; base-uri 'none'; form-action "
                           "'none'; frame-ancestors 'none'"));
        // A HEAD answer announces the length GET would send, and sends nothing.
        qsizetype length = -1;
        // Header names arrive in lower case, and 16 is the length of "content-length: ", so
        // mid(16) is the number itself.
        for (const QByteArray& line : lines)
            if (line.startsWith("content-length: "))
                length = line.mid(16).toLongLong();
        EXPECT_GT(length, 0);
        EXPECT_EQ(client.body().size(), c.body ? length : 0);
    }
    // The page's script refers only to its own server.
    RawHttpClient script;
    ASSERT_TRUE(script.connectTo(server.boundPort()));
    script.get("/status.js");
    ASSERT_TRUE(script.waitForClose());
    EXPECT_FALSE(script.body().contains("http://"));
    EXPECT_FALSE(script.body().contains("https://"));
    EXPECT_FALSE(script.body().contains("innerHTML"));
}

TEST_F(LanMjpegServerTest, NoStatusPageWithoutAProvider) {
    // Without setStatusProvider, all three page paths fall through to 404.
    for (const QByteArray target : {"/", "/api/status", "/status.js"}) {
        RawHttpClient client;
        ASSERT_TRUE(client.connectTo(server.boundPort()));
        client.get(target);
        ASSERT_TRUE(client.waitForClose());
        EXPECT_EQ(client.waitForStatus(), 404) << target.constData();
    }
}
