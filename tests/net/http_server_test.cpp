/*
 * Tests the HTTP server in two layers: the request-head parser on its own, and a live server on a
 * loopback port driven by a raw client. The fixture installs one handler that chooses its
 * behaviour by path, so each test picks what happens through the URL it requests: a normal reply,
 * a stream that takes over the socket, a thrown exception or no reply at all. A manual clock is
 * installed for the fixture's whole lifetime, so the server's head time limit only moves when a
 * test advances it. startServer must be called first; the handler counts the requests that reach
 * it, which lets tests prove that refused requests never got through.
 */
#include <gtest/gtest.h>

#include <QTcpSocket>

#include "core/manual_clock.h"
#include "net/http_server.h"
#include "support/coro_test.h"
#include "support/raw_http_client.h"

namespace {

// valid says whether parse must accept the head; every head in the table ends with its blank line.
struct HeadCase {
    const char* name;
    QByteArray head;
    bool valid;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HeadCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpRequestParseTest : public testing::TestWithParam<HeadCase> {};

TEST_P(HttpRequestParseTest, AcceptsOnlyWellFormedHeads) {
    const HeadCase& c = GetParam();
    const qsizetype length = HttpRequest::headLength(c.head);
    // Each head ends exactly at its blank line, so headLength must report the full size before
    // parse is judged; the ASSERT ends the case if framing already fails.
    ASSERT_EQ(length, c.head.size()) << c.name;
    EXPECT_EQ(HttpRequest::parse(c.head).has_value(), c.valid) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Heads, HttpRequestParseTest,
    testing::Values(HeadCase{"plain", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true},
                    HeadCase{"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n", true},
                    HeadCase{"http 1.0 without host", "GET / HTTP/1.0\r\n\r\n", true},
                    HeadCase{"leading empty line", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
                    HeadCase{"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", true},
                    HeadCase{"1.1 without host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", false},
                    HeadCase{"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false},
                    HeadCase{"http 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", false},
                    HeadCase{"missing version", "GET /\r\nHost: x\r\n\r\n", false},
                    HeadCase{"double space", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", false},
                    HeadCase{"absolute target", "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n", false},
                    HeadCase{"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", false},
                    HeadCase{"folded header", "GET / HTTP/1.1\r\nHost: x\r\n  more\r\n\r\n", false},
                    HeadCase{"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", false},
                    HeadCase{"no colon", "GET / HTTP/1.1\r\nHost: x\r\nGarbage\r\n\r\n", false},
                    HeadCase{"lone carriage return", "GET / HTTP/1.1\r\nHost: x\ry\r\n\r\n", false},
                    HeadCase{"binary junk", QByteArray("\x16\x03\x01\x02\x00\x01\x00\r\n\r\n", 11), false}),
    [](const auto& info) {
        // Same name cleaning as in the response tests, because gtest rejects spaces and dots in
        // parameter names.
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// The path keeps its percent escape undecoded and stops at "?", the query holds the rest, and
// header names are matched in lower case with trimmed values.
TEST(HttpRequestTest, SplitsPathQueryAndLowerCasesHeaderNames) {
    const auto request =
        HttpRequest::parse("GET /mjpeg/A%20B?x=1 HTTP/1.1\r\nHOST: h\r\nX-Thing:  v \r\n\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/mjpeg/A%20B");
    EXPECT_EQ(request->query, "x=1");
    EXPECT_EQ(request->header("host"), "h");
    EXPECT_EQ(request->header("x-thing"), "v");
    // A head without its final empty line, or ending in a lone carriage return, is not complete
    // yet and gives -1.
    EXPECT_EQ(HttpRequest::headLength("GET / HTTP/1.1\r\nHost: x\r\n"), -1);
    EXPECT_EQ(HttpRequest::headLength("GET / HTTP/1.1\r\nHost: x\r\n\r"), -1);
}

class HttpServerTest : public testing::Test {
protected:
    // Creates the server with the given limits, installs the handler and listens; every server
    // test calls this before connecting.
    void startServer(HttpServer::Limits limits = {}) {
        server = std::make_unique<HttpServer>(limits);
        server->setHandler([this](const HttpRequest& request, HttpConnection& connection) {
            ++handled;
            lastPath = request.path;
            if (request.path == "/stream") {
                // takeOver writes a 200 head with no content-length and hands the socket to owner;
                // the handler keeps the pointer in taken so the test can write more and later
                // close it.
                QTcpSocket* socket = connection.takeOver(200, {{"content-type", "text/plain"}}, &owner);
                ASSERT_NE(socket, nullptr);
                socket->write("chunk-1\n");
                taken.append(socket);
                return;
            }
            if (request.path == "/throw")
                throw std::runtime_error("boom");
            // Returning without respond is answered by the server with 500, as
            // HandlerFailureOrSilenceGives500 checks.
            if (request.path == "/silent")
                return;
            connection.respond(200, {{"content-type", "text/plain"}}, "hello " + request.path);
        });
        // Port 0 lets the system choose a free port; port() reads back the one in use.
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
    }
    quint16 port() const { return server->serverPort(); }

    ManualClock clock;
    // Makes clock the project clock for as long as the fixture lives, so server timers only run
    // when a test advances it.
    ManualClock::Scope scope{clock};
    // Parent of taken-over sockets; members are destroyed in reverse order, so the server goes
    // first, then owner with any sockets it still holds, then the clock scope.
    QObject owner;
    std::unique_ptr<HttpServer> server;
    int handled = 0;
    QByteArray lastPath;
    QList<QTcpSocket*> taken;
};

TEST_F(HttpServerTest, AnswersAndClosesAfterEveryResponse) {
    startServer();
    RawHttpClient client;
    ASSERT_TRUE(client.connectTo(port()));
    client.get("/x?y");
    EXPECT_EQ(client.waitForStatus(), 200);
    ASSERT_TRUE(client.waitForClose());
    // Every response carries connection: close and a content-length, here 8 for "hello /x"; the
    // query "?y" is not part of the path.
    EXPECT_EQ(client.received(), "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nconnection: "
                                 "close\r\ncontent-length: 8\r\n\r\nhello /x");
    // The server forgets the connection once its socket has closed.
    EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));
}

TEST_F(HttpServerTest, MalformedHeadGets400AndNeverReachesTheHandler) {
    startServer();
    RawHttpClient client;
    ASSERT_TRUE(client.connectTo(port()));
    // The second header line has no colon, so the head is rejected and the handler is never
    // called.
    client.send("GET / HTTP/1.1\r\nno colon here\r\n\r\n");
    EXPECT_EQ(client.waitForStatus(), 400);
    EXPECT_TRUE(client.waitForClose());
    EXPECT_EQ(handled, 0);
}

TEST_F(HttpServerTest, HandlerFailureOrSilenceGives500) {
    startServer();
    for (const char* path : {"/throw", "/silent"}) {
        RawHttpClient client;
        ASSERT_TRUE(client.connectTo(port()));
        client.get(path);
        EXPECT_EQ(client.waitForStatus(), 500) << path;
        EXPECT_TRUE(client.waitForClose());
    }
}

TEST_F(HttpServerTest, OversizedHeadIsRefusedWithoutBufferingIt) {
    startServer();
    RawHttpClient big;
    ASSERT_TRUE(big.connectTo(port()));
    // 20 KiB of header with no end in sight is refused with 431 before the head completes, and
    // handled stays 0.
    big.send("GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + QByteArray(20 * 1024, 'a'));
    EXPECT_EQ(big.waitForStatus(), 431);
    EXPECT_TRUE(big.waitForClose());
    EXPECT_EQ(handled, 0);

    // A head just under the limit is still served.
    RawHttpClient fits;
    ASSERT_TRUE(fits.connectTo(port()));
    // A 15 KiB header line still fits, so the limit lies between 15 and 20 KiB, and the first
    // refusal left the server working.
    fits.send("GET /ok HTTP/1.1\r\nHost: x\r\nX-Long: " + QByteArray(15 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(fits.waitForStatus(), 200);
}

// Time is only manual here: after 4 seconds of one-byte sends the slow client is still open, and
// 1.1 seconds more, 5.1 s after it connected, close it without any response; the four other
// clients are each served meanwhile, so handled ends at 4.
TEST_F(HttpServerTest, DribblingClientIsCutAfterTheHeadTimeWhileOthersAreServed) {
    startServer();
    RawHttpClient slow;
    ASSERT_TRUE(slow.connectTo(port()));
    slow.send("GET / HT");
    for (int i = 0; i < 4; ++i) {
        advanceWithEvents(clock, Duration(1000));
        slow.send("T"); // one byte a second keeps nothing alive
        RawHttpClient other;
        ASSERT_TRUE(other.connectTo(port()));
        other.get("/other");
        EXPECT_EQ(other.waitForStatus(), 200);
    }
    EXPECT_FALSE(slow.closed());
    advanceWithEvents(clock, Duration(1100));
    EXPECT_TRUE(slow.waitForClose());
    EXPECT_EQ(slow.received(), "");
    EXPECT_EQ(handled, 4);
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapGet503UntilOneCloses) {
    HttpServer::Limits limits;
    // With three idle connections holding every slot, a fourth is answered 503 and closed.
    limits.maxConnections = 3;
    startServer(limits);
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<RawHttpClient>());
        ASSERT_TRUE(idle.back()->connectTo(port()));
    }
    // Waits until the server has accepted all three, otherwise the fourth could be admitted before
    // the cap was full.
    ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == 3; }));
    RawHttpClient refused;
    ASSERT_TRUE(refused.connectTo(port()));
    refused.get("/x");
    EXPECT_EQ(refused.waitForStatus(), 503);
    EXPECT_TRUE(refused.waitForClose());

    // Closing one idle client frees a slot once the server sees the close, after which a new
    // client is served.
    idle.front().reset();
    ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == 2; }));
    RawHttpClient served;
    ASSERT_TRUE(served.connectTo(port()));
    served.get("/x");
    EXPECT_EQ(served.waitForStatus(), 200);
}

// The socket handed out by takeOver counts in connectionCount until it is deleted, and the head
// timer no longer closes it.
TEST_F(HttpServerTest, TakenOverSocketStreamsAndStillCountsAgainstTheCap) {
    startServer();
    RawHttpClient client;
    ASSERT_TRUE(client.connectTo(port()));
    client.get("/stream");
    ASSERT_TRUE(client.waitForBytes(
        QByteArray("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n\r\nchunk-1\n").size()));
    EXPECT_EQ(client.received(), "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n\r\nchunk-1\n");
    ASSERT_EQ(taken.size(), 1);
    // The head timer no longer applies to a taken-over socket.
    advanceWithEvents(clock, Duration(20000), Duration(1000));
    EXPECT_FALSE(client.closed());
    EXPECT_EQ(server->connectionCount(), 1);
    const qsizetype before = client.received().size();
    taken.front()->write("chunk-2\n");
    // 8 is the length of "chunk-2\n"; on failure the socket state and its unwritten byte count are
    // printed.
    EXPECT_TRUE(client.waitForBytes(before + 8))
        << taken.front()->state() << " " << taken.front()->bytesToWrite();
    // Deleting the taken socket closes it, and only then does the server's count fall to 0.
    delete taken.front();
    EXPECT_TRUE(client.waitForClose());
    EXPECT_EQ(server->connectionCount(), 0);
}

} // namespace
