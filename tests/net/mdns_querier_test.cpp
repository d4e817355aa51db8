#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QUdpSocket>

#include "net/mdns_querier.h"
#include "support/coro_test.h"

namespace {

using namespace std::chrono_literals;

// Builds a record with only name, type and TTL set; callers fill in the type-specific fields.
DnsRecord record(const QString& name, DnsType type, quint32 ttl) {
    DnsRecord r;
    r.name = name;
    r.type = quint16(type);
    r.ttl = ttl;
    return r;
}

// A responder on a loopback address that answers every query for the service with the PTR in the
// answer section and SRV, A and TXT as additional records, and records what was asked.
class LoopbackResponder {
public:
    LoopbackResponder() {
        EXPECT_TRUE(socket.bind(QHostAddress("127.0.0.1"), 0));
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket.receiveDatagram();
                const auto query = DnsMessage::parse(datagram.data());
                // Datagrams that do not parse as DNS are dropped without being recorded.
                if (!query)
                    continue;
                for (const DnsQuestion& question : query->questions)
                    asked << question.name + "/" + QString::number(question.type);
                // A skipped query is still recorded in asked, so tests can count repeated
                // questions.
                if (ignoreFirst > 0) {
                    --ignoreFirst;
                    continue;
                }
                // The reply goes back to the sender's address and port, which is the querier's own
                // socket.
                if (!silent)
                    socket.writeDatagram(DnsMessage::reply(answer), datagram.senderAddress(),
                                         datagram.senderPort());
            }
        });
        // The chain PTR, SRV, A lets one reply satisfy all three lookups of the first test; their
        // type numbers appear there as 12, 33 and 1.
        DnsRecord ptr = record("_bambu-tunnel._tcp.local", DnsType::ptr, 120);
        ptr.target = "X1._bambu-tunnel._tcp.local";
        DnsRecord srv = record(ptr.target, DnsType::srv, 120);
        srv.port = 990;
        srv.target = "x1.local";
        DnsRecord a = record("x1.local", DnsType::a, 120);
        a.address = QHostAddress("127.0.0.9");
        answer = {ptr, srv, a};
    }

    MdnsQuerier::Options options() const {
        MdnsQuerier::Options o;
        o.destination = QHostAddress("127.0.0.1");
        o.destinationPort = socket.localPort();
        o.bindAddress = QHostAddress("127.0.0.1");
        // Port 0 lets the system pick a free port for the querier.
        o.bindPort = 0;
        return o;
    }

    QUdpSocket socket;
    QList<DnsRecord> answer;
    QStringList asked;
    bool silent = false;
    int ignoreFirst = 0; // queries left unanswered before answering
};

TEST(MdnsQuerierTest, DeliversAnswersAndServesLaterLookupsFromThem) {
    LoopbackResponder responder;
    MdnsQuerier querier(responder.options());
    ASSERT_TRUE(querier.start());
    QStringList seen;
    // recordReceived fires for every record of a reply, additional ones included, in the order
    // they were sent.
    QObject::connect(&querier, &MdnsQuerier::recordReceived,
                     [&](const DnsRecord& r) { seen << r.name + "/" + QString::number(r.type); });

    const auto ptr = runTask(querier.lookup("_bambu-tunnel._tcp.local", DnsType::ptr, 2s));
    ASSERT_TRUE(ptr);
    EXPECT_EQ(ptr->target, "X1._bambu-tunnel._tcp.local");
    EXPECT_EQ(seen,
              (QStringList{"_bambu-tunnel._tcp.local/12", "X1._bambu-tunnel._tcp.local/33", "x1.local/1"}));

    // SRV and A came along as additional records: no second question goes out.
    const auto srv = runTask(querier.lookup("x1._BAMBU-tunnel._tcp.local.", DnsType::srv, 2s));
    ASSERT_TRUE(srv);
    EXPECT_EQ(srv->port, 990);
    const auto a = runTask(querier.lookup(srv->target, DnsType::a, 2s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->address, QHostAddress("127.0.0.9"));
    // Only the PTR question ever reached the responder.
    EXPECT_EQ(responder.asked, (QStringList{"_bambu-tunnel._tcp.local/12"}));
}

TEST(MdnsQuerierTest, LookupEndsWithNoneOnSilenceOrStop) {
    LoopbackResponder responder;
    responder.silent = true;
    MdnsQuerier querier(responder.options());
    ASSERT_TRUE(querier.start());
    EXPECT_FALSE(runTask(querier.lookup("x1.local", DnsType::a, 200ms)));

    bool done = false;
    // Starts holding a value, so EXPECT_FALSE below proves that stop made the lookup resume with
    // none.
    std::optional<DnsRecord> result{DnsRecord{}};
    auto waiting = [&]() -> QCoro::Task<void> {
        result = co_await querier.lookup("x1.local", DnsType::a, 60s);
        done = true;
    };
    auto task = waiting();
    // Runs pending events so the lookup is in flight before stop is called.
    processEvents();
    querier.stop();
    EXPECT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(result);
}

TEST(MdnsQuerierTest, AsksAgainWhileUnanswered) {
    LoopbackResponder responder;
    responder.ignoreFirst = 1;
    MdnsQuerier querier(responder.options());
    ASSERT_TRUE(querier.start());
    // The first question goes unanswered; the lookup only succeeds because the querier asks again
    // within 3 s, which leaves two identical entries in asked.
    const auto a = runTask(querier.lookup("x1.local", DnsType::a, 3s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->address.toString(), "127.0.0.9");
    EXPECT_EQ(responder.asked, (QStringList{"x1.local/1", "x1.local/1"}));
}

TEST(MdnsQuerierTest, IgnoresGarbageAndGoodbyes) {
    LoopbackResponder responder;
    MdnsQuerier querier(responder.options());
    ASSERT_TRUE(querier.start());
    QUdpSocket stranger;
    // A datagram from another socket, sent straight to the querier's port, must neither break it
    // nor satisfy the lookup.
    stranger.writeDatagram(QByteArray("\0\0\x84\0\0\0\xff\xff", 8) + QByteArray(4, '\0'),
                           QHostAddress("127.0.0.1"), querier.localPort());
    // A record with TTL 0 is a goodbye; it is the responder's only answer, so the lookup must run
    // out its 300 ms and end with nothing.
    DnsRecord goodbye = record("x1.local", DnsType::a, 0);
    goodbye.address = QHostAddress("127.0.0.9");
    responder.answer = {goodbye};
    responder.silent = false;
    EXPECT_FALSE(runTask(querier.lookup("x1.local", DnsType::a, 300ms)));
}

} // namespace
