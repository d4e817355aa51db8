/*
 * Tests Bambu SSDP parsing and discovery, the generic UDP probe and the local-interface helpers,
 * using UdpResponder fakes bound to distinct loopback addresses. Each fake records every datagram
 * it receives and, when it has an answer, replies to the sender. This lets tests check both what
 * was sent and which replies the code under test accepts. Several tests rewire a fake's readyRead
 * so that the reply comes from a different address, showing that answers are matched to the
 * address that was asked.
 */
#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QUdpSocket>

#include "discovery/bambu_ssdp_discovery.h"
#include "discovery/network_utils.h"
#include "discovery/udp_probe.h"
#include "support/coro_test.h"

namespace {

using namespace std::chrono_literals;

const QString serial = QStringLiteral("01P00A123456789");

// Builds a minimal Bambu SSDP reply with Server, Location and USN headers, then any extra header
// lines, then the blank line that ends the head.
QByteArray ssdpAnswer(const QString& usn, const QString& extraHeaders = {}) {
    return ("HTTP/1.1 200 OK\r\nServer: Bambu Lab\r\nLocation: 127.0.0.1\r\nUSN: " + usn + "\r\n" +
            extraHeaders + "\r\n")
        .toUtf8();
}

// A fake printer on its own loopback address that answers every datagram with `answer` and
// records what it received.
class UdpResponder {
public:
    explicit UdpResponder(const QString& address) {
        EXPECT_TRUE(socket.bind(QHostAddress(address), 0)) << address.toStdString();
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket.receiveDatagram();
                received << datagram.data();
                // An empty answer keeps the fake silent while it still records the request.
                if (!answer.isEmpty())
                    socket.writeDatagram(answer, datagram.senderAddress(), datagram.senderPort());
            }
        });
    }
    QString address() const { return socket.localAddress().toString(); }
    quint16 port() const { return socket.localPort(); }

    QUdpSocket socket;
    QByteArray answer;
    QList<QByteArray> received;
};

TEST(BambuSsdpDiscoveryTest, ParsesAnswers) {
    const struct {
        const char* what;
        QString text;
        QString serial;
        std::optional<QString> model;
        QString name;
    } cases[] = {
        {"uuid, serial and device type",
         QString::fromUtf8(ssdpAnswer("uuid:" + serial + "::urn:bambulab-com:device:3dprinter:1",
                                      "DevModel.bambu.com: BL-P001\r\nDevName.bambu.com: Shop X1\r\n")),
         serial, QStringLiteral("BL-P001"), QStringLiteral("Shop X1")},
        {"no name header: named after the model",
         QString::fromUtf8(ssdpAnswer(serial, "devmodel.BAMBU.com: C11\r\n")), serial, QStringLiteral("C11"),
         QStringLiteral("Bambu P1P")},
        {"not a LAN serial", QString::fromUtf8(ssdpAnswer("BMBU-cloud-id")), "unknown-127.0.0.44",
         std::nullopt, "unknown-127.0.0.44"},
    };
    // The table shows several parsing rules. The serial is taken from inside a uuid: USN, and
    // header names match regardless of case. Without a name header, the name is derived from the
    // model. A USN that is not a LAN serial becomes unknown- plus the sender address, with no
    // model.
    for (const auto& c : cases) {
        const auto device = BambuSsdpDiscovery::parseResponse(c.text, "127.0.0.44");
        ASSERT_TRUE(device) << c.what;
        EXPECT_EQ(device->serial, c.serial) << c.what;
        EXPECT_EQ(device->model, c.model) << c.what;
        EXPECT_EQ(device->name, c.name) << c.what;
        EXPECT_EQ(device->ip, "127.0.0.44") << c.what;
    }
    // Text without a Server header, or with one but no USN, is not taken as a printer.
    EXPECT_FALSE(
        BambuSsdpDiscovery::parseResponse("HTTP/1.1 200 OK\r\nUSN: " + serial + "\r\n", "127.0.0.44"));
    EXPECT_FALSE(BambuSsdpDiscovery::parseResponse("HTTP/1.1 200 OK\r\nServer: bambu\r\n", "127.0.0.44"));
}

TEST(BambuSsdpDiscoveryTest, AsksOneAddressAndTakesOnlyItsAnswer) {
    UdpResponder printer(QStringLiteral("127.0.0.61"));
    printer.answer = ssdpAnswer(serial, "DevModel.bambu.com: N2S\r\n");
    const auto device = runTask(BambuSsdpDiscovery::discoverAt(printer.address(), 2s, {}, printer.port()));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->serial, serial);
    EXPECT_EQ(device->ip, printer.address());
    ASSERT_FALSE(printer.received.isEmpty());
    // The search goes to the fake's own port, yet its HOST header names port 2021.
    EXPECT_TRUE(printer.received.front().startsWith("M-SEARCH * HTTP/1.1\r\nHOST: 127.0.0.61:2021\r\n"));

    // An answer from any other address is not the asked printer's: the printer stays silent and
    // a neighbour answers the search in its place.
    UdpResponder relay(QStringLiteral("127.0.0.62"));
    printer.socket.disconnect();
    QObject::connect(&printer.socket, &QUdpSocket::readyRead, [&] {
        while (printer.socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = printer.socket.receiveDatagram();
            relay.socket.writeDatagram(ssdpAnswer(serial), datagram.senderAddress(), datagram.senderPort());
        }
    });
    // The neighbour at .62 answers in the printer's place, so no device is accepted within 600 ms.
    EXPECT_FALSE(runTask(BambuSsdpDiscovery::discoverAt(printer.address(), 600ms, {}, printer.port())));
}

TEST(BambuSsdpDiscoveryTest, ListensForTheWholeDurationAndKeepsOneDevicePerSerial) {
    UdpResponder printer(QStringLiteral("127.0.0.63"));
    printer.answer = ssdpAnswer(serial);
    BambuSsdpWire wire;
    wire.target = QHostAddress(printer.address());
    wire.targetPort = printer.port();
    // Port 0 lets the listening socket take any free port.
    wire.listenPort = 0;
    // Only one device results, although the printer answers both searches sent during the 3.5 s
    // listen.
    const auto devices = runTask(BambuSsdpDiscovery::discover(3500ms, {}, wire));
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices.front().serial, serial);
    EXPECT_EQ(printer.received.size(), 2); // at once and after 3 s
}

// Accepts only datagrams that start with printer:. It drops those eight prefix bytes to form the
// serial and uses the sender as the address.
DatagramParser echoParser() {
    return [](const QByteArray& datagram, const QString& sender) -> std::optional<DiscoveredDevice> {
        if (!datagram.startsWith("printer:"))
            return std::nullopt;
        DiscoveredDevice device;
        device.type = PrinterType::elegoo;
        device.serial = QString::fromUtf8(datagram.mid(8));
        device.ip = sender;
        return device;
    };
}

TEST(UdpProbeTest, BroadcastSendsToEachInterfacesOwnBroadcastAddress) {
    // Loopback stand-ins for two interfaces: the "broadcast address" of each is a fake printer.
    UdpResponder first(QStringLiteral("127.0.0.64"));
    UdpResponder second(QStringLiteral("127.0.0.65"));
    first.answer = "printer:A";
    second.answer = "printer:B";
    // Both fakes listen on their own ports; the probe sends to one port, so use the first's port
    // for both by re-binding the second there.
    second.socket.close();
    // Rebinding works because the fakes sit on different loopback addresses, so the first fake's
    // port number is still free on .65.
    ASSERT_TRUE(second.socket.bind(QHostAddress("127.0.0.65"), first.port()));
    // Each entry holds a name, an address, a broadcast address and a loopback flag. The third
    // entry has a null broadcast address and adds no device.
    const QList<LocalIPv4> interfaces = {
        {"lo-a", QHostAddress("127.0.0.66"), QHostAddress("127.0.0.64"), false},
        {"lo-b", QHostAddress("127.0.0.67"), QHostAddress("127.0.0.65"), false},
        {"ppp", QHostAddress("127.0.0.68"), QHostAddress(), false},
    };
    const auto devices =
        runTask(UdpProbe::broadcast({}, 1500ms, "Test", echoParser(), "hello", first.port(), interfaces));
    QStringList found;
    for (const auto& d : devices)
        found << d.serial + "@" + d.ip;
    EXPECT_EQ(found, (QStringList{"A@127.0.0.64", "B@127.0.0.65"}));
    // Each fake receives the probe twice within the 1.5 s window.
    EXPECT_EQ(first.received, (QList<QByteArray>{"hello", "hello"}));
    EXPECT_EQ(second.received, (QList<QByteArray>{"hello", "hello"}));
}

TEST(UdpProbeTest, CancelledBroadcastRaisesAndClosesItsSockets) {
    auto token = std::make_shared<DiscoveryCancellation>();
    // The token is cancelled before the probe starts, so the probe must throw rather than return a
    // list.
    token->cancel();
    const QList<LocalIPv4> interfaces = {
        {"lo-a", QHostAddress("127.0.0.66"), QHostAddress("127.0.0.64"), false}};
    EXPECT_THROW(runTask(UdpProbe::broadcast(token, 1s, "Test", echoParser(), "hello", 9, interfaces)),
                 DiscoveryCancelledException);
    // With no interfaces the broadcast finds nothing and returns an empty list.
    EXPECT_TRUE(runTask(UdpProbe::broadcast({}, 300ms, "Test", echoParser(), "hello", 9, {})).isEmpty());
}

TEST(UdpProbeTest, UnicastTakesOnlyTheProbedAddressAnswer) {
    UdpResponder printer(QStringLiteral("127.0.0.69"));
    printer.answer = "printer:C";
    const auto device =
        runTask(UdpProbe::unicast(printer.address(), "Test", echoParser(), "hi", printer.port()));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->serial, "C");
    // The unicast probe sends exactly one datagram and accepts the reply that comes from the
    // probed address.
    EXPECT_EQ(printer.received.size(), 1);

    UdpResponder other(QStringLiteral("127.0.0.70"));
    printer.answer.clear();
    printer.socket.disconnect();
    QObject::connect(&printer.socket, &QUdpSocket::readyRead, [&] {
        while (printer.socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = printer.socket.receiveDatagram();
            other.socket.writeDatagram("printer:D", datagram.senderAddress(), datagram.senderPort());
        }
    });
    // The reply now comes from .70, so it is rejected. A host name given as the target also yields
    // no device.
    EXPECT_FALSE(runTask(UdpProbe::unicast(printer.address(), "Test", echoParser(), "hi", printer.port())));
    EXPECT_FALSE(runTask(UdpProbe::unicast("printer.local", "Test", echoParser(), "hi", printer.port())));
}

TEST(NetworkUtilsTest, SubnetsOfNonLoopbackAddressesInFirstSeenOrder) {
    const QList<LocalIPv4> addresses = {
        {"lo", QHostAddress("127.0.0.1"), QHostAddress(), true},
        {"eth0", QHostAddress("10.1.2.3"), QHostAddress("10.1.2.255"), false},
        {"eth1", QHostAddress("10.1.2.77"), QHostAddress("10.1.2.255"), false},
        {"wlan0", QHostAddress("172.16.5.9"), QHostAddress("172.16.5.255"), false},
    };
    // The loopback entry is dropped. Both eth addresses fall in one /24, so that subnet appears
    // once, in first-seen order, while the address list keeps both.
    EXPECT_EQ(NetworkUtils::localSubnets(addresses), (QStringList{"10.1.2.0/24", "172.16.5.0/24"}));
    EXPECT_EQ(NetworkUtils::localIPv4Addresses(addresses),
              (QStringList{"10.1.2.3", "10.1.2.77", "172.16.5.9"}));
}

} // namespace
