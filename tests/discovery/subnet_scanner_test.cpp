/*
 * Tests the subnet scanner: host lists built from CIDR text, a batched scan of loopback fakes for
 * Bambu printers, and single-host port and SSDP probes. FakeLan puts TCP listeners on three
 * loopback addresses that share two ephemeral ports, plus an SSDP responder on one of them. The
 * tests pass its ports in place of the defaults.
 */
#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QUdpSocket>

#include <memory>
#include <vector>

#include "discovery/subnet_scanner.h"
#include "support/coro_test.h"

namespace {

using namespace std::chrono_literals;

// Per the table, hosts run from just after the given address up to the one before the broadcast
// address. A prefix shorter than /24 is treated as the address's /24. A /31, a missing prefix,
// three octets or an octet over 255 each give no hosts.
TEST(SubnetScannerTest, HostsOfASubnet) {
    const struct {
        const char* cidr;
        int count;
        const char* first;
        const char* last;
    } cases[] = {
        {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254"},
        {"192.168.1.0/16", 254, "192.168.1.1", "192.168.1.254"},
        {"10.0.0.128/25", 126, "10.0.0.129", "10.0.0.254"},
        {"10.0.0.88/29", 6, "10.0.0.89", "10.0.0.94"},
        {"10.0.0.250/24", 4, "10.0.0.251", "10.0.0.254"},
        {"10.0.0.1/31", 0, "", ""},
        {"10.1.2.3", 0, "", ""},
        {"10.1.2/24", 0, "", ""},
        {"10.1.2.300/24", 0, "", ""},
    };
    for (const auto& c : cases) {
        const QStringList hosts = SubnetScanner::hostsFromCidr(c.cidr);
        EXPECT_EQ(hosts.size(), c.count) << c.cidr;
        if (c.count > 0) {
            EXPECT_EQ(hosts.front(), c.first) << c.cidr;
            EXPECT_EQ(hosts.back(), c.last) << c.cidr;
        }
    }
}

// Fake printers on loopback addresses of 127.0.0.88/29, all on the same (free) ports.
class FakeLan {
public:
    // Only .90 and .91 hold both TCP ports, .92 holds one, and only .90 answers SSDP, so the scan
    // meets three distinct cases.
    FakeLan() {
        ports.ftps = listen("127.0.0.90", 0);
        ports.mqtt = listen("127.0.0.90", 0);
        listen("127.0.0.91", ports.ftps);
        listen("127.0.0.91", ports.mqtt);
        listen("127.0.0.92", ports.ftps); // FTPS only: not a printer
        EXPECT_TRUE(ssdp.bind(QHostAddress("127.0.0.90"), 0));
        ports.ssdp = ssdp.localPort();
        QObject::connect(&ssdp, &QUdpSocket::readyRead, [this] {
            while (ssdp.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = ssdp.receiveDatagram();
                ssdp.writeDatagram("HTTP/1.1 200 OK\r\nServer: Bambu\r\nUSN: 01P00A123456789\r\n\r\n",
                                   datagram.senderAddress(), datagram.senderPort());
            }
        });
    }

    // Port 0 picks a free port, and its number is returned so that the other addresses can reuse
    // it.
    quint16 listen(const char* address, quint16 port) {
        servers.push_back(std::make_unique<QTcpServer>());
        EXPECT_TRUE(servers.back()->listen(QHostAddress(address), port)) << address;
        return servers.back()->serverPort();
    }

    std::vector<std::unique_ptr<QTcpServer>> servers;
    QUdpSocket ssdp;
    BambuScanPorts ports;
};

TEST(SubnetScannerTest, BambuScanConfirmsHostsWithBothPorts) {
    FakeLan lan;
    QList<std::pair<int, int>> progress;
    const auto devices = runTask(SubnetScanner::scanBambuSubnet(
        "127.0.0.88/29", {"127.0.0.93"}, {},
        [&](int done, int total) {
            progress.append({done, total});
        },
        2, lan.ports));
    QStringList found;
    for (const auto& d : devices)
        found << d.serial + " " + d.name + " " + d.ip;
    found.sort();
    // .90 gets its SSDP serial as both serial and name. .91 has both ports but no SSDP answer, so
    // it gets a serial built from its address and a generic name.
    EXPECT_EQ(found, (QStringList{"01P00A123456789 01P00A123456789 127.0.0.90",
                                  "unknown-127.0.0.91 Bambu printer 127.0.0.91"}));
    // The six hosts of the /29 minus the excluded .93 leave five, probed two at a time, so
    // progress reads 2, 4 and then 5 of 5.
    EXPECT_EQ(progress, (QList<std::pair<int, int>>{{2, 5}, {4, 5}, {5, 5}}));
}

TEST(SubnetScannerTest, BambuScanWithNothingLeftOrCancelled) {
    QList<std::pair<int, int>> progress;
    const QSet<QString> all = {"127.0.0.89", "127.0.0.90", "127.0.0.91",
                               "127.0.0.92", "127.0.0.93", "127.0.0.94"};
    EXPECT_TRUE(runTask(SubnetScanner::scanBambuSubnet("127.0.0.88/29", all, {}, [&](int done, int total) {
                    progress.append({done, total});
                })).isEmpty());
    // With every host excluded nothing is probed, and progress is reported once as 0 of 0.
    EXPECT_EQ(progress, (QList<std::pair<int, int>>{{0, 0}}));

    auto token = std::make_shared<DiscoveryCancellation>();
    // A token cancelled before the scan starts makes the scan throw instead of returning a list.
    token->cancel();
    EXPECT_THROW(runTask(SubnetScanner::scanBambuSubnet("127.0.0.88/29", {}, token)),
                 DiscoveryCancelledException);
}

TEST(SubnetScannerTest, ControlPortAndSingleHostProbe) {
    FakeLan lan;
    // The control-port check needs only the FTPS listener, so .92 passes it, while a full probe of
    // .92 finds no printer.
    EXPECT_TRUE(runTask(SubnetScanner::hasBambuControlPort("127.0.0.92", lan.ports)));
    EXPECT_FALSE(runTask(SubnetScanner::hasBambuControlPort("127.0.0.94", lan.ports)));
    const auto device = runTask(SubnetScanner::probeBambuHost("127.0.0.90", lan.ports));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->serial, "01P00A123456789");
    EXPECT_FALSE(runTask(SubnetScanner::probeBambuHost("127.0.0.92", lan.ports)));
}

} // namespace
