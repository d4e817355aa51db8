#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QUdpSocket>

#include "discovery/bambu_mdns_discovery.h"
#include "support/coro_test.h"

namespace {

using namespace std::chrono_literals;

DnsRecord record(const QString& name, DnsType type) {
    DnsRecord r;
    r.name = name;
    r.type = quint16(type);
    r.ttl = 120;
    return r;
}

// Announces Bambu printers on a loopback address: a PTR question gets every PTR with the
// instances' SRV and A records as additional records; SRV, A and TXT questions get theirs.
class FakeBambuResponder {
public:
    FakeBambuResponder() {
        EXPECT_TRUE(socket.bind(QHostAddress("127.0.0.71"), 0));
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket.receiveDatagram();
                const auto query = DnsMessage::parse(datagram.data());
                if (!query)
                    continue;
                QList<DnsRecord> answer;
                for (const DnsQuestion& q : query->questions) {
                    for (const DnsRecord& r : records) {
                        if (r.name.compare(q.name, Qt::CaseInsensitive) == 0 && r.type == q.type)
                            answer << r;
                    }
                    if (q.type == quint16(DnsType::ptr)) {
                        for (const DnsRecord& r : records) {
                            if (r.type == quint16(DnsType::srv) || r.type == quint16(DnsType::a))
                                answer << r;
                        }
                    }
                }
                if (!answer.isEmpty())
                    socket.writeDatagram(DnsMessage::reply(answer), datagram.senderAddress(),
                                         datagram.senderPort());
            }
        });
    }

    void announce(const QString& instance, const QString& host, const QString& ip, QList<QByteArray> txt) {
        auto ptr = record(BambuMdnsDiscovery::serviceName, DnsType::ptr);
        ptr.target = instance + "." + BambuMdnsDiscovery::serviceName;
        auto srv = record(ptr.target, DnsType::srv);
        srv.target = host;
        srv.port = 990;
        auto a = record(host, DnsType::a);
        a.address = QHostAddress(ip);
        records << ptr << srv << a;
        if (!txt.isEmpty()) {
            auto t = record(ptr.target, DnsType::txt);
            t.texts = std::move(txt);
            records << t;
        }
    }

    MdnsQuerier::Options wire() const {
        MdnsQuerier::Options o;
        o.destination = QHostAddress("127.0.0.71");
        o.destinationPort = socket.localPort();
        o.bindAddress = QHostAddress("127.0.0.1");
        o.bindPort = 0;
        return o;
    }

    QUdpSocket socket;
    QList<DnsRecord> records;
};

TEST(BambuMdnsDiscoveryTest, ResolvesAnnouncedPrintersFromTxtOrInstanceName) {
    FakeBambuResponder responder;
    responder.announce("Shop", "shop.local", "127.0.0.81",
                       {"sn=01P00A111111111", "model=BL-P001", "name=Shop X1", "junk"});
    responder.announce("Bambu-A1-03919A222222222", "a1.local", "127.0.0.82", {});
    responder.announce("Office", "office.local", "127.0.0.83", {"sn=BMBU-cloud"});

    const auto devices = runTask(BambuMdnsDiscovery::discover(3s, {}, responder.wire()));
    QStringList found;
    for (const auto& d : devices)
        found << QStringLiteral("%1 %2 %3 %4").arg(d.serial, d.name, d.ip, d.model.value_or("-"));
    found.sort();
    EXPECT_EQ(found, (QStringList{"01P00A111111111 Shop X1 127.0.0.81 BL-P001",
                                  "03919A222222222 Bambu-A1-03919A222222222 127.0.0.82 -"}));
}

TEST(BambuMdnsDiscoveryTest, LookupAtIpAnswersOnlyForThatAddress) {
    FakeBambuResponder responder;
    responder.announce("Shop", "shop.local", "127.0.0.81", {"sn=01P00A111111111"});
    const auto device = runTask(BambuMdnsDiscovery::lookupAtIp("127.0.0.81", responder.wire()));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->serial, "01P00A111111111");
}

TEST(BambuMdnsDiscoveryTest, SerialFromInstanceName) {
    EXPECT_EQ(BambuMdnsDiscovery::serialFromServiceName("Bambu-X1C-01P00A123456789"), "01P00A123456789");
    EXPECT_EQ(BambuMdnsDiscovery::serialFromServiceName("01P00A123456789"), "01P00A123456789");
    EXPECT_EQ(BambuMdnsDiscovery::serialFromServiceName("Bambu-X1C"), "");
}

} // namespace
