/*
 * Tests SocketIoClient in two settings. Against FakeOstrelCloud it covers the handshake, events in
 * both directions, a refused namespace and the reported disconnect reasons. RawServer is a
 * QWebSocketServer inside the test that writes Engine.IO and Socket.IO frames by hand, with a
 * ManualClock for the heartbeat and the connect timeout. Recorder keeps every callback so tests
 * can compare counts and order. Raw-server tests all follow the same sequence: open, wait for the
 * client's "40" namespace connect, answer "40{sid}", wait for the connect callback, then act.
 */
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "net/socket_io_client.h"
#include "support/coro_test.h"
#include "support/fake_ostrel_cloud.h"

namespace {

// What the client reported through its callbacks.
struct Recorder {
    int connects = 0;
    QStringList connectErrors;
    QStringList disconnects;
    QList<std::pair<QString, Json>> events;

    // The lambdas capture this, so a Recorder must outlive the client it is given to; each test
    // declares the Recorder before the client for that reason.
    SocketIoClient::Handlers handlers() {
        return {[this] { ++connects; }, [this](const QString& e) { connectErrors << e; },
                [this](const QString& r) { disconnects << r; },
                [this](const QString& n, const Json& p) {
                    events.append({n, p});
                }};
    }
};

class SocketIoAgainstServer : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        ASSERT_TRUE(cloud.start(&error)) << error.toStdString();
    }

    std::unique_ptr<SocketIoClient> openClient(Recorder& rec) {
        auto client = std::make_unique<SocketIoClient>(QUrl(cloud.url()));
        client->setHandlers(rec.handlers());
        client->open();
        return client;
    }

    FakeOstrelCloud cloud;
};

TEST_F(SocketIoAgainstServer, ConnectsReceivesAndSendsEvents) {
    Recorder rec;
    auto client = openClient(rec);
    // The welcome event may come after the connect callback, so the wait needs both.
    ASSERT_TRUE(waitUntil([&] { return rec.connects == 1 && !rec.events.isEmpty(); }));
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(rec.events[0].first, "welcome");
    EXPECT_TRUE(rec.events[0].second["challenge"].is_string());

    // Non-ASCII text checks that UTF-8 survives the round trip to the server's recorded payload.
    EXPECT_TRUE(client->emitEvent("status", Json{{"serialNumber", "S1"}, {"status", 3}, {"text", "é ✓"}}));
    ASSERT_TRUE(cloud.waitForEvents("status"));
    const Json got = cloud.events("status")[0]["payload"];
    EXPECT_EQ(got["status"], 3);
    EXPECT_EQ(got["text"], "é ✓");

    // Events with a non-object argument and without arguments reach the handler as they are.
    cloud.emitTo("print", Json::array({1, 2}));
    // A null Json sends the event with no argument; it reaches the handler as a null payload.
    cloud.emitTo("resume", Json());
    ASSERT_TRUE(waitUntil([&] { return rec.events.size() >= 3; }));
    EXPECT_EQ(rec.events[1].first, "print");
    EXPECT_TRUE(rec.events[1].second.is_array());
    EXPECT_EQ(rec.events[2].first, "resume");
    EXPECT_TRUE(rec.events[2].second.is_null());
    EXPECT_TRUE(rec.connectErrors.isEmpty());
}

TEST_F(SocketIoAgainstServer, RefusedNamespaceIsAConnectErrorWithTheServersMessage) {
    cloud.configure(Json{{"connect", "reject"}, {"connectMessage", "account locked"}});
    Recorder rec;
    auto client = openClient(rec);
    ASSERT_TRUE(waitUntil([&] { return !rec.connectErrors.isEmpty(); }));
    EXPECT_EQ(rec.connectErrors, QStringList{"account locked"});
    EXPECT_EQ(rec.connects, 0);
    EXPECT_FALSE(client->connected());
}

TEST_F(SocketIoAgainstServer, ServerDisconnectAndClosedTransportAreReportedOnce) {
    // Both ways of losing the connection run in turn on fresh clients: "server" must be reported
    // as "io server disconnect", "close" as "transport close".
    for (const char* mode : {"server", "close"}) {
        Recorder rec;
        auto client = openClient(rec);
        ASSERT_TRUE(waitUntil([&] { return rec.connects == 1; }));
        cloud.drop(mode);
        ASSERT_TRUE(waitUntil([&] { return !rec.disconnects.isEmpty(); })) << mode;
        // Extra event processing after the first report would let a second, duplicate report show
        // up in disconnects.
        processEvents(50);
        EXPECT_EQ(rec.disconnects, QStringList{QString::fromLatin1(mode) == "server" ? "io server disconnect"
                                                                                     : "transport close"})
            << mode;
        EXPECT_FALSE(client->connected());
        // Once disconnected, emitEvent refuses and returns false instead of queueing.
        EXPECT_FALSE(client->emitEvent("status", Json::object()));
    }
}

TEST_F(SocketIoAgainstServer, CloseIsQuietAndTheServerSeesTheClientLeave) {
    Recorder rec;
    auto client = openClient(rec);
    ASSERT_TRUE(waitUntil([&] { return rec.connects == 1; }));
    // A client's own close gives no disconnect or connect-error callback, yet the server must
    // record the namespace leave.
    client->close();
    ASSERT_TRUE(cloud.waitForRecord([](const Json& r) { return r["type"] == "disconnected"; }));
    processEvents(50);
    EXPECT_TRUE(rec.disconnects.isEmpty());
    EXPECT_TRUE(rec.connectErrors.isEmpty());
    const QList<Json>& records = cloud.records();
    auto it = std::find_if(records.begin(), records.end(),
                           [](const Json& r) { return r["type"] == "disconnected"; });
    // waitForRecord already found such a record, so it is not end() here.
    EXPECT_EQ((*it)["reason"], "client namespace disconnect");
}

TEST(SocketIoClient, NothingListeningIsAConnectError) {
    QTcpServer probe; // a port that was free a moment ago
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    // Closing the probe leaves a port that should refuse the connection, which must give exactly
    // one connect error.
    probe.close();
    Recorder rec;
    SocketIoClient client(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    client.setHandlers(rec.handlers());
    client.open();
    ASSERT_TRUE(waitUntil([&] { return !rec.connectErrors.isEmpty(); }));
    EXPECT_EQ(rec.connectErrors.size(), 1);
    EXPECT_EQ(rec.connects, 0);
}

TEST(SocketIoClient, EndpointFollowsTheBaseUrl) {
    // https maps to wss and http to ws, with the path /socket.io/ and query
    // EIO=4&transport=websocket. An explicit port is kept and a trailing slash is not doubled; any
    // other scheme or an unparsable base gives an empty URL.
    const std::vector<std::pair<QString, QString>> cases = {
        {"https://printers.example.org", "wss://printers.example.org/socket.io/?EIO=4&transport=websocket"},
        {"https://printers.example.org:8443/",
         "wss://printers.example.org:8443/socket.io/?EIO=4&transport=websocket"},
        {"http://127.0.0.1:3000", "ws://127.0.0.1:3000/socket.io/?EIO=4&transport=websocket"},
        {"ftp://127.0.0.1", ""},
        {"not a url", ""},
    };
    for (const auto& [base, expected] : cases)
        EXPECT_EQ(SocketIoClient::endpointFor(QUrl(base)).toString(), expected) << base.toStdString();
}

// A hand-written Engine.IO server in the test process, to send what a real server never would.
class RawServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        // Each new connection replaces peer; the QPointer becomes null if the socket is destroyed
        // with its parent server.
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            peer = server.nextPendingConnection();
            peer->setParent(&server);
            QObject::connect(peer, &QWebSocket::textMessageReceived,
                             [this](const QString& t) { received << t; });
            // The open packet goes out as soon as the WebSocket opens; an empty openPacket
            // withholds it so Engine.IO never opens.
            if (!openPacket.isEmpty())
                peer->sendTextMessage(openPacket);
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())); }
    void send(const QString& frame) { peer->sendTextMessage(frame); }

    ManualClock manual;
    ManualClock::Scope scope{manual};
    QWebSocketServer server{QStringLiteral("raw"), QWebSocketServer::NonSecureMode};
    QPointer<QWebSocket> peer;
    // The defaults used here give a silence allowance of 1000 + 500 = 1500 ms.
    QString openPacket =
        R"(0{"sid":"x","upgrades":[],"pingInterval":1000,"pingTimeout":500,"maxPayload":1000000})";
    QStringList received;
};

TEST_F(RawServer, AnswersPingsAndDeclaresSilenceAPingTimeout) {
    Recorder rec;
    SocketIoClient client(url());
    client.setHandlers(rec.handlers());
    client.open();
    ASSERT_TRUE(waitUntil([&] { return received.contains("40"); }));
    send(R"(40{"sid":"n1"})");
    ASSERT_TRUE(waitUntil([&] { return rec.connects == 1; }));
    send("2");
    // The client must answer the ping "2" with the pong "3".
    ASSERT_TRUE(waitUntil([&] { return received.contains("3"); }));
    // From the ping at virtual time 0 the allowance is 1500 ms: 1400 ms passes quietly, and 200 ms
    // more (1600 ms) ends the connection.
    manual.advance(1400ms); // within pingInterval + pingTimeout of the ping
    processEvents(20);
    EXPECT_TRUE(rec.disconnects.isEmpty());
    manual.advance(200ms);
    EXPECT_EQ(rec.disconnects, QStringList{"ping timeout"});
}

// The server's heartbeat values are held to 100 ms ... 12 h each before they are added, so that
// absurd open packets neither overflow nor end every connection at once.
TEST_F(RawServer, HeartbeatValuesFromTheOpenPacketAreHeldToSaneRanges) {
    struct Case {
        const char* name;
        const char* values;
        Duration silence; // what may pass without a frame, to the millisecond
    };
    // With each value held to 100 ms .. 12 h before adding: the defaults give 25000 + 20000 =
    // 45000 ms, and missing or non-integer values take them too. Two huge positives give 12 h + 12
    // h = 24 h. A huge interval with a negative timeout gives 12 h + 100 ms. Negative and zero
    // give 100 + 100 = 200 ms.
    const std::vector<Case> cases = {
        {"server defaults", R"("pingInterval":25000,"pingTimeout":20000)", 45000ms},
        {"missing values take the defaults", R"("maxPayload":1000000)", 45000ms},
        {"largest signed integers", R"("pingInterval":9223372036854775807,"pingTimeout":9223372036854775807)",
         24h},
        {"beyond signed 64 bits", R"("pingInterval":18446744073709551615,"pingTimeout":-9223372036854775808)",
         12h + 100ms},
        {"negative and zero", R"("pingInterval":-1000,"pingTimeout":0)", 200ms},
        {"not integers", R"("pingInterval":"25000","pingTimeout":1.5e300)", 45000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before open() because the server sends openPacket the moment the client connects.
        openPacket = QStringLiteral(R"(0{"sid":"x","upgrades":[],%1})").arg(QLatin1String(c.values));
        // Cleared so the wait for "40" sees this client's frame, not the previous case's.
        received.clear();
        Recorder rec;
        SocketIoClient client(url());
        client.setHandlers(rec.handlers());
        client.open();
        ASSERT_TRUE(waitUntil([&] { return received.contains("40"); }));
        send(R"(40{"sid":"n1"})");
        ASSERT_TRUE(waitUntil([&] { return rec.connects == 1; }));
        // One millisecond short of the allowance nothing happens; the allowance itself ends the
        // connection.
        manual.advance(c.silence - 1ms);
        processEvents(20);
        EXPECT_TRUE(rec.disconnects.isEmpty());
        manual.advance(1ms);
        EXPECT_EQ(rec.disconnects, QStringList{"ping timeout"});
    }
}

TEST_F(RawServer, MalformedBinaryAndUnaskedPacketsAreIgnored) {
    Recorder rec;
    SocketIoClient client(url());
    client.setHandlers(rec.handlers());
    client.open();
    ASSERT_TRUE(waitUntil([&] { return received.contains("40"); }));
    send(R"(40{"sid":"n1"})");
    ASSERT_TRUE(waitUntil([&] { return rec.connects == 1; }));
    // Each frame here is malformed or not the client's to act on: bad JSON, no or non-string event
    // name, a bare or unknown type, an unrequested ack, a binary placeholder event, another
    // namespace. None may reach a handler or end the connection.
    for (const QString& frame :
         {QString("42not json"), QString("42[]"), QString("42[5,{}]"), QString("4"), QString("x"),
          QString("43[\"late ack\"]"), QString("451-[\"bin\",{\"_placeholder\":true,\"num\":0}]"),
          QString("42/admin,[\"print\",{}]"), QString("6"), QString("4912")})
        send(frame);
    // A binary WebSocket message is ignored as well.
    peer->sendBinaryMessage(QByteArray(16, '\x01'));
    send(R"(4212["print",{"jobId":"J1"}])"); // asks for an ack: delivered, never answered
    send(R"(42["pause",{"type":"filament"}])");
    ASSERT_TRUE(waitUntil([&] { return rec.events.size() >= 2; }));
    // Further processing makes sure nothing from the ignored frames arrives after the two real
    // events.
    processEvents(20);
    ASSERT_EQ(rec.events.size(), 2);
    EXPECT_EQ(rec.events[0].first, "print");
    EXPECT_EQ(rec.events[0].second["jobId"], "J1");
    EXPECT_EQ(rec.events[1].second["type"], "filament");
    EXPECT_TRUE(rec.disconnects.isEmpty());
    EXPECT_TRUE(client.connected());
}

TEST_F(RawServer, OversizedFrameEndsTheConnection) {
    Recorder rec;
    SocketIoClient client(url());
    client.setHandlers(rec.handlers());
    client.open();
    ASSERT_TRUE(waitUntil([&] { return received.contains("40"); }));
    send(R"(40{"sid":"n1"})");
    ASSERT_TRUE(waitUntil([&] { return rec.connects == 1; }));
    // One string longer than maxFrameBytes: the connection must end, with no event delivered.
    send(QStringLiteral("42[\"big\",\"") + QString(SocketIoClient::maxFrameBytes + 10, QLatin1Char('a')) +
         QStringLiteral("\"]"));
    ASSERT_TRUE(waitUntil([&] { return !rec.disconnects.isEmpty(); }));
    EXPECT_TRUE(rec.events.isEmpty());
}

TEST_F(RawServer, AttemptIsBoundedAtTwentySeconds) {
    openPacket.clear(); // the WebSocket opens, Engine.IO never does
    Recorder rec;
    SocketIoClient client(url());
    client.setHandlers(rec.handlers());
    client.open();
    // peer set by newConnection means the WebSocket handshake is done, so the wait measures only
    // the Engine.IO stage.
    ASSERT_TRUE(waitUntil([&] { return peer != nullptr; }));
    // 19999 ms passes without an error; the 20000th ms gives "connect timeout", and no disconnect
    // since the client never connected.
    manual.advance(19999ms);
    processEvents(20);
    EXPECT_TRUE(rec.connectErrors.isEmpty());
    manual.advance(1ms);
    EXPECT_EQ(rec.connectErrors, QStringList{"connect timeout"});
    EXPECT_TRUE(rec.disconnects.isEmpty());
}

} // namespace
