/*
 * Tests MqttConnection against a real mosquitto broker started per test, and against plain TCP
 * servers or a forwarder process that stall, delay or refuse the connection. connectToBroker is a
 * coroutine: tests either run it to the end with runTask or start it with captureVoid and watch
 * its done flag and stored exception while driving events or the manual clock. Inbox and
 * QSignalSpy collect messages and acknowledgements, and waitUntil polls for them. The cases cover
 * both QoS levels in both directions, TLS bursts, refused logins and certificates, loss of the
 * broker, time-outs, protocol level bytes and tearing down a connection mid-connect.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include "core/manual_clock.h"
#include "net/mqtt_connection.h"
#include "support/coro_test.h"
#include "support/mosquitto_broker.h"
#include "support/source_root.h"

namespace {

struct Received {
    QString topic;
    QByteArray payload;
};

// Collects the messages of a connection.
class Inbox {
public:
    // Appends in signal order, so tests can check the order in which messages arrived.
    explicit Inbox(MqttConnection& c) {
        QObject::connect(&c, &MqttConnection::messageReceived, [this](const QString& t, const QByteArray& p) {
            items.push_back({t, p});
        });
    }
    std::vector<Received> items;
};

// Each connection to one broker gets its own client id here, since a broker drops an older session
// whose client id is reused.
MqttConnectOptions optionsFor(const MosquittoBroker& broker, const QString& clientId) {
    MqttConnectOptions o;
    o.host = broker.address();
    o.port = broker.port();
    o.clientId = clientId;
    o.keepAlive = std::chrono::seconds(30);
    return o;
}

// Connects, subscribes to `topic` and waits for the SUBACK.
void connectAndSubscribe(MqttConnection& c, const MqttConnectOptions& o, const QString& topic) {
    runTask(c.connectToBroker(o));
    QSignalSpy subacks(&c, &MqttConnection::subscribed);
    // subscribe returns a positive message id, and the subscribed signal carries the same id back
    // with the SUBACK.
    const int mid = c.subscribe(topic, 1);
    ASSERT_GT(mid, 0);
    ASSERT_TRUE(waitUntil([&] { return subacks.count() == 1; }));
    EXPECT_EQ(subacks.at(0).at(0).toInt(), mid);
}

} // namespace

TEST(MqttConnection, PlainBrokerCarriesQos0AndQos1BothWays) {
    MosquittoBroker broker({});
    broker.start();
    MqttConnection a, b;
    Inbox inboxA(a);
    connectAndSubscribe(a, optionsFor(broker, QStringLiteral("a")), QStringLiteral("t/a"));
    runTask(b.connectToBroker(optionsFor(broker, QStringLiteral("b"))));
    EXPECT_TRUE(a.isConnected());
    EXPECT_EQ(a.connackCode(), 0);

    QSignalSpy acks(&b, &MqttConnection::published);
    // The QoS 1 publish gets a message id; the QoS 0 publish is counted by published too, as the
    // wait for two acks shows.
    const int mid = b.publish(QStringLiteral("t/a"), "one", 1);
    ASSERT_GT(mid, 0);
    b.publish(QStringLiteral("t/a"), "two", 0);
    ASSERT_TRUE(waitUntil([&] { return inboxA.items.size() == 2 && acks.count() == 2; }))
        << inboxA.items.size() << " " << acks.count();
    // The two published signals may come in either order, so the id is accepted in either place.
    EXPECT_TRUE(acks.at(0).at(0).toInt() == mid || acks.at(1).at(0).toInt() == mid);
    // Both messages arrive on t/a in the order they were published.
    EXPECT_EQ(inboxA.items[0].topic, QStringLiteral("t/a"));
    EXPECT_EQ(inboxA.items[0].payload, QByteArray("one"));
    EXPECT_EQ(inboxA.items[1].payload, QByteArray("two"));
}

// Over TLS many packets can sit decrypted in the TLS buffer with nothing left on the socket; a
// burst and a large message must still arrive complete and without waiting for more traffic.
TEST(MqttConnection, TlsWithAnyCertificateDeliversBurstsAndLargeMessages) {
    // The broker requires TLS and the user bblp; acceptAnyCertificate lets the client accept the
    // broker's certificate.
    MosquittoBroker broker({.address = {}, .port = 0, .tls = true, .users = {{"bblp", "code1234"}}});
    broker.start();
    auto o = optionsFor(broker, QStringLiteral("r"));
    o.tls = true;
    o.acceptAnyCertificate = true;
    o.username = QStringLiteral("bblp");
    o.password = QStringLiteral("code1234");
    MqttConnection receiver, sender;
    Inbox inbox(receiver);
    connectAndSubscribe(receiver, o, QStringLiteral("burst/#"));
    o.clientId = QStringLiteral("s");
    runTask(sender.connectToBroker(o));

    // 300 KiB at QoS 1 after 300 small QoS 0 messages; the wait ends when all 301 are in, with up
    // to 10 s allowed.
    const QByteArray large(300 * 1024, 'x');
    for (int i = 0; i < 300; ++i)
        sender.publish(QStringLiteral("burst/%1").arg(i), QByteArray::number(i), 0);
    sender.publish(QStringLiteral("burst/large"), large, 1);
    ASSERT_TRUE(waitUntil([&] { return inbox.items.size() == 301; }, 10000)) << inbox.items.size();
    // Order must survive the burst: item i holds payload i.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(inbox.items[i].payload, QByteArray::number(i));
    EXPECT_EQ(inbox.items[300].payload, large);
}

TEST(MqttConnection, RefusalsAndFailedHandshakesFailTheConnect) {
    MosquittoBroker broker({.address = {}, .port = 0, .tls = true, .users = {{"bblp", "right"}}});
    broker.start();
    struct Case {
        const char* name;
        bool acceptAny;
        QString password;
        std::optional<int> connack;
    };
    // A wrong password must fail with CONNACK code 5, while a failed certificate check gets no
    // CONNACK at all, hence nullopt.
    const std::vector<Case> cases{
        {"wrong password", true, QStringLiteral("wrong"), 5},
        // A self-signed certificate fails verification: the handshake fails without any
        // callback from libmosquitto, and the connect must still end.
        {"certificate checked", false, QStringLiteral("right"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = optionsFor(broker, QStringLiteral("x"));
        o.tls = true;
        o.acceptAnyCertificate = c.acceptAny;
        o.username = QStringLiteral("bblp");
        o.password = c.password;
        MqttConnection conn;
        // Either way connectToBroker must throw MqttConnectError; reaching the next line counts as
        // a failure.
        try {
            runTask(conn.connectToBroker(o));
            ADD_FAILURE() << "connected";
        } catch (const MqttConnectError& e) {
            EXPECT_EQ(e.connackCode(), c.connack) << e.message().toStdString();
        }
        EXPECT_FALSE(conn.isConnected());
    }
}

TEST(MqttConnection, LostConnectionIsReportedButOwnDisconnectIsNot) {
    MosquittoBroker broker({});
    broker.start();
    MqttConnection mine, other;
    QSignalSpy mineLost(&mine, &MqttConnection::connectionLost);
    QSignalSpy otherLost(&other, &MqttConnection::connectionLost);
    runTask(mine.connectToBroker(optionsFor(broker, QStringLiteral("mine"))));
    runTask(other.connectToBroker(optionsFor(broker, QStringLiteral("other"))));

    // After our own disconnect, publish is refused with -1 and connectionLost must stay silent.
    mine.disconnectFromBroker();
    EXPECT_FALSE(mine.isConnected());
    EXPECT_EQ(mine.publish(QStringLiteral("t"), "x", 0), -1);
    // Killing the broker is the loss that other must report.
    broker.kill();
    ASSERT_TRUE(waitUntil([&] { return otherLost.count() == 1; }));
    EXPECT_FALSE(other.isConnected());
    // Gives a late connectionLost for mine 50 ms to show up before counting.
    processEvents(50);
    EXPECT_EQ(mineLost.count(), 0);
    EXPECT_EQ(otherLost.count(), 1);
}

// A silent peer (here: a TCP server that never answers) ends the attempt by our own time-out,
// measured on the project clock. The CONNECT packet carries the chosen protocol level.
TEST(MqttConnection, ProtocolLevelIsExplicitAndSilentPeerTimesOut) {
    struct Case {
        MqttProtocolLevel level;
        QByteArray name;
        // Expected protocol name and level byte in the CONNECT packet for each level.
        char levelByte;
    };
    for (const Case& c :
         {Case{MqttProtocolLevel::v31, "MQIsdp", 3}, Case{MqttProtocolLevel::v311, "MQTT", 4}}) {
        SCOPED_TRACE(c.name.toStdString());
        ManualClock clock;
        ManualClock::Scope scope(clock);
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QByteArray received;
        QTcpSocket* peer = nullptr;
        QObject::connect(&server, &QTcpServer::newConnection, [&] {
            peer = server.nextPendingConnection();
            // Parents the accepted socket to the server so it is deleted with it.
            peer->setParent(&server);
            QObject::connect(peer, &QTcpSocket::readyRead, [&] { received += peer->readAll(); });
        });

        MqttConnection conn;
        MqttConnectOptions o;
        o.host = QStringLiteral("127.0.0.1");
        o.port = server.serverPort();
        o.clientId = QStringLiteral("level");
        o.protocol = c.level;
        o.connectTimeout = Duration(8000);
        std::exception_ptr error;
        bool done = false;
        // Starts the connect without waiting; error and done are filled in when the coroutine
        // ends.
        coro_test_detail::captureVoid(conn.connectToBroker(o), &error, &done);
        ASSERT_TRUE(waitUntil([&] { return received.size() > 10; }));
        // Fixed header, remaining length, then the protocol name and level.
        const int nameLength = (static_cast<uchar>(received[2]) << 8) | static_cast<uchar>(received[3]);
        EXPECT_EQ(received.mid(4, nameLength), c.name);
        EXPECT_EQ(received[4 + nameLength], c.levelByte);

        // 7900 ms is short of the 8000 ms limit, so the connect must still be waiting; 200 ms more
        // brings it to 8100 and it must fail.
        clock.advance(Duration(7900));
        processEvents(20);
        EXPECT_FALSE(done);
        clock.advance(Duration(200));
        ASSERT_TRUE(waitUntil([&] { return done; }));
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const MqttConnectError& e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("timed out"))) << e.message().toStdString();
            // A time-out carries no CONNACK code.
            EXPECT_FALSE(e.connackCode());
        }
    }
}

// The server accepts but never speaks, so the connect waits for CONNACK until disconnectFromBroker
// ends it with an error.
TEST(MqttConnection, DisconnectWhileConnectingFailsThePendingConnect) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    MqttConnection conn;
    MqttConnectOptions o;
    o.host = QStringLiteral("127.0.0.1");
    o.port = server.serverPort();
    std::exception_ptr error;
    bool done = false;
    coro_test_detail::captureVoid(conn.connectToBroker(o), &error, &done);
    processEvents(20);
    conn.disconnectFromBroker();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_TRUE(error);
}

TEST(MqttConnection, RefusedTcpConnectFailsAtOnce) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls);
        MqttConnection conn;
        MqttConnectOptions o;
        o.host = QStringLiteral("127.0.0.1");
        // No broker listens on this port; the connect must fail within 3 s, with or without TLS.
        o.port = MosquittoBroker::freePort(o.host);
        o.tls = tls;
        o.acceptAnyCertificate = true;
        std::exception_ptr error;
        bool done = false;
        coro_test_detail::captureVoid(conn.connectToBroker(o), &error, &done);
        ASSERT_TRUE(waitUntil([&] { return done; }, 3000));
        EXPECT_TRUE(error);
    }
}

// On a real network the TCP connect is still pending when libmosquitto returns; the connection
// must come up once the peer answers. A forwarder with a full listen queue delays the handshake.
TEST(MqttConnection, PendingTcpConnectCompletesLater) {
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls);
        MosquittoBroker broker({.address = {}, .port = 0, .tls = tls, .users = {}});
        broker.start();
        QProcess forwarder;
        // The script is given the broker port and a 0.5 s delay, and prints on its first line the
        // port the client should use.
        const QString script = sourceRoot() + QStringLiteral("/tests/peers/slow-accept/slow_accept.py");
        forwarder.start(QStringLiteral("/usr/bin/python3"),
                        {script, QStringLiteral("--target"), QString::number(broker.port()),
                         QStringLiteral("--delay"), QStringLiteral("0.5")});
        ASSERT_TRUE(forwarder.waitForReadyRead(5000));
        const quint16 port = forwarder.readLine().trimmed().toUShort();
        ASSERT_NE(port, 0);

        MqttConnection conn;
        MqttConnectOptions o = optionsFor(broker, QStringLiteral("slow"));
        o.port = port;
        o.tls = tls;
        o.acceptAnyCertificate = true;
        std::exception_ptr error;
        bool done = false;
        coro_test_detail::captureVoid(conn.connectToBroker(o), &error, &done);
        // Up to 8 s for the delayed connection to come up; the connect must then succeed.
        ASSERT_TRUE(waitUntil([&] { return done; }, 8000));
        EXPECT_FALSE(error);
        EXPECT_TRUE(conn.isConnected());
        // Stops the forwarder before the next pass starts its own.
        forwarder.kill();
        forwarder.waitForFinished();
    }
}

// Destroying a connection while its connect waits fails the connect at once and leaves nothing
// on the clock: the attempt's time limit goes with it.
TEST(MqttConnection, DestroyedWhileConnectingLeavesNothingBehind) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS handshake" : "CONNACK");
        ManualClock clock;
        ManualClock::Scope scope(clock);
        QTcpServer server; // accepts, never answers
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        auto conn = std::make_unique<MqttConnection>();
        MqttConnectOptions o;
        o.host = QStringLiteral("127.0.0.1");
        o.port = server.serverPort();
        o.tls = tls;
        o.acceptAnyCertificate = true;
        o.connectTimeout = Duration(10000);
        std::exception_ptr error;
        bool done = false;
        coro_test_detail::captureVoid(conn->connectToBroker(o), &error, &done);
        // Waits until the TCP connection is accepted, so the attempt is stuck in the TLS handshake
        // or waiting for CONNACK when it is destroyed.
        ASSERT_TRUE(waitUntil([&] { return server.hasPendingConnections(); }));
        processEvents(50);
        ASSERT_FALSE(done);
        // Destroying the connection must end the connect with the closed-while-connecting error
        // within 2 s of real waiting, with the clock still short of the 10 s limit.
        conn.reset();
        ASSERT_TRUE(waitUntil([&] { return done; }, 2000));
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const MqttConnectError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("MQTT connection closed while connecting"));
        }
        // No timer may remain on the clock after destruction, and advancing 60 s afterwards must
        // fire nothing.
        EXPECT_EQ(clock.pendingTimers(), 0);
        clock.advance(std::chrono::seconds(60));
        processEvents(20);
    }
}
