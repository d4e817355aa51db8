#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QTcpServer>

#include "core/task_runner.h"
#include "discovery/moonraker_discovery.h"
#include "discovery/probe_slots.h"
#include "support/coro_test.h"
#include "support/fake_moonraker.h"
#include "support/fake_prusa_link.h"

namespace {

const QString kSecret = QStringLiteral("s3cr3t-Key-771");

// A loopback block "127.a.b.base/29" whose six hosts have the Moonraker and web ports free.
struct LoopbackBlock {
    QString prefix;
    int base = 0;

    QString cidr() const { return prefix + QString::number(base) + "/29"; }
    QString host(int n) const { return prefix + QString::number(base + n); }

    static LoopbackBlock pick() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const quint32 r = QRandomGenerator::global()->generate();
            LoopbackBlock block{QStringLiteral("127.%1.%2.").arg(20 + (r & 0xff) % 200).arg((r >> 8) & 0xff),
                                int(8 * (1 + ((r >> 16) % 30)))};
            bool available = true;
            for (int n = 1; n <= 6 && available; ++n) {
                for (quint16 port : {quint16(7125), quint16(80)}) {
                    QTcpServer probe;
                    available = available && probe.listen(QHostAddress(block.host(n)), port);
                }
            }
            if (available)
                return block;
        }
        throw std::runtime_error("no free loopback block");
    }
};

template <typename Peer> void startPeer(Peer& peer) {
    QString error;
    if (!peer.start(&error))
        throw std::runtime_error(error.toStdString());
}

void addMoonraker(FakeMoonraker& peer, const QString& id, const QString& host, Json spec) {
    spec["cmd"] = "add";
    spec["id"] = toStd(id);
    spec["host"] = toStd(host);
    spec["port"] = 7125;
    ASSERT_TRUE(peer.command(spec).value("ok", false)) << id.toStdString();
}

void addPrusa(FakePrusaLink& peer, const QString& id, const QString& host, Json spec) {
    spec["cmd"] = "add";
    spec["id"] = toStd(id);
    spec["host"] = toStd(host);
    spec["port"] = 80;
    ASSERT_EQ(peer.command(spec).value("port", 0), 80) << id.toStdString();
}

TEST(MoonrakerDiscoveryTest, ScanFindsMoonrakerHostsAndIdentifiesThem) {
    const LoopbackBlock block = LoopbackBlock::pick();
    FakeMoonraker peer;
    startPeer(peer);
    addMoonraker(peer, "q1", block.host(2), Json{{"hostname", "qidi-plus4"}});
    addMoonraker(peer, "locked", block.host(4), Json{{"key", "k"}});
    addMoonraker(peer, "skipped", block.host(5), Json::object());

    QList<std::pair<int, int>> progress;
    const auto hosts = runTask(MoonrakerDiscovery::scanLocalSubnets({block.host(5)}, {},
                                                                    [&](int done, int total) {
                                                                        progress.append({done, total});
                                                                    },
                                                                    {block.cidr()}));
    ASSERT_EQ(hosts.size(), 2);
    QList<MoonrakerHost> byAddress = hosts;
    std::sort(byAddress.begin(), byAddress.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    EXPECT_EQ(byAddress[0],
              (MoonrakerHost{block.host(2), {MoonrakerIdentity{"SN-Q1", "qidi-plus4"}, false}}));
    EXPECT_EQ(byAddress[1], (MoonrakerHost{block.host(4), {std::nullopt, true}}));
    EXPECT_EQ(progress, (QList<std::pair<int, int>>{{5, 5}}));
    EXPECT_TRUE(peer.requestLog("skipped").isEmpty());

    // Nothing left to scan: progress (0, 0) and no probe.
    progress.clear();
    const QSet<QString> all = {block.host(1), block.host(2), block.host(3),
                               block.host(4), block.host(5), block.host(6)};
    EXPECT_TRUE(runTask(SubnetScanner::scanMoonrakerSubnet(
                            block.cidr(), {},
                            [&](int d, int t) {
                                progress.append({d, t});
                            },
                            all))
                    .isEmpty());
    EXPECT_EQ(progress, (QList<std::pair<int, int>>{{0, 0}}));

    auto token = std::make_shared<DiscoveryCancellation>();
    token->cancel();
    EXPECT_THROW(runTask(MoonrakerDiscovery::scanLocalSubnets({}, token, {}, {block.cidr()})),
                 DiscoveryCancelledException);
}

TEST(MoonrakerDiscoveryTest, SingleAddressAndDevices) {
    const LoopbackBlock block = LoopbackBlock::pick();
    FakeMoonraker peer;
    startPeer(peer);
    addMoonraker(peer, "u1", block.host(1), Json{{"hostname", "u1"}, {"key", "k"}});

    const auto device = runTask(MoonrakerDiscovery::discoverAt(block.host(1), PrinterType::snapmaker, "k"));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->serial, "SN-U1");
    EXPECT_EQ(device->name, "u1");
    EXPECT_EQ(device->type, PrinterType::snapmaker);
    EXPECT_FALSE(runTask(MoonrakerDiscovery::discoverAt(block.host(3), PrinterType::qidi)));

    const struct {
        PrinterType type;
        MoonrakerProbeResult probe;
        const char* serial;
        const char* name;
        std::optional<ElegooProtocol> protocol;
    } cases[] = {
        {PrinterType::qidi, {MoonrakerIdentity{"AB12", "plus4"}, false}, "AB12", "plus4", std::nullopt},
        {PrinterType::snapmaker, {std::nullopt, true}, "snapmaker-10.0.0.9", "", std::nullopt},
        {PrinterType::elegoo,
         {MoonrakerIdentity{"", std::nullopt}, false},
         "elegoo-10.0.0.9",
         "",
         ElegooProtocol::moonraker},
    };
    for (const auto& c : cases) {
        const DiscoveredDevice d = MoonrakerDiscovery::toDevice({"10.0.0.9", c.probe}, c.type);
        EXPECT_EQ(d.serial, c.serial);
        EXPECT_EQ(d.name, c.name);
        EXPECT_EQ(d.ip, "10.0.0.9");
        EXPECT_FALSE(d.model);
        EXPECT_EQ(d.elegooProtocol, c.protocol) << c.serial;
    }
}

TEST(PrusaSubnetScanTest, SecretGoesOnlyToHostsThatAnsweredAsPrusaLink) {
    const LoopbackBlock block = LoopbackBlock::pick();
    FakePrusaLink peer;
    startPeer(peer);
    addPrusa(peer, "mk4", block.host(1),
             Json{{"auth", "apikey"}, {"key", toStd(kSecret)}, {"serial", "SN-MK4"}});
    addPrusa(peer, "xl", block.host(3),
             Json{{"auth", "digest"}, {"key", toStd(kSecret)}, {"serial", "SN-XL"}});
    addPrusa(peer, "router", block.host(4), Json{{"auth", "html"}, {"key", toStd(kSecret)}});

    auto devices = runTask(SubnetScanner::scanPrusaSubnet(block.cidr(), std::nullopt, kSecret, "maker"));
    QStringList found;
    for (const auto& d : devices)
        found << d.serial + " " + d.ip;
    found.sort();
    EXPECT_EQ(found, (QStringList{"SN-MK4 " + block.host(1), "SN-XL " + block.host(3)}));
    peer.sync();
    EXPECT_TRUE(peer.recordsOf("leak").isEmpty()) << dumpJson(peer.recordsOf("leak").value(0)).toStdString();
    EXPECT_EQ(peer.requestLog("router"), QStringList({"GET /api/v1/info 200"}));

    // Without a secret only the open info is read: these printers keep theirs closed.
    peer.clearRecords();
    EXPECT_TRUE(runTask(SubnetScanner::scanPrusaSubnet(block.cidr(), std::nullopt, "", "")).isEmpty());
    peer.sync();
    EXPECT_EQ(peer.requestLog("mk4"), QStringList({"GET /api/v1/info 401"}));

    // One address: Bambu finds nothing there, PrusaLink does.
    const auto single = runTask(SubnetScanner::probeHost(block.host(3), true, true, kSecret, "maker"));
    ASSERT_EQ(single.size(), 1);
    EXPECT_EQ(single.front().serial, "SN-XL");
    EXPECT_TRUE(runTask(SubnetScanner::probeHost(block.host(4), true, true, kSecret, "maker")).isEmpty());
    peer.sync();
    EXPECT_TRUE(peer.recordsOf("leak").isEmpty());
}

TEST(ProbeSlotsTest, NeverMoreThanTheLimitInFlight) {
    ProbeSlots budget(2);
    std::vector<std::optional<ProbeSlots::Slot>> held;
    int granted = 0;
    auto take = [&]() -> QCoro::Task<void> {
        held.emplace_back(co_await budget.acquire());
        ++granted;
    };
    for (int i = 0; i < 4; ++i)
        spawn(take(), QStringLiteral("slot"));
    QCoreApplication::processEvents();
    EXPECT_EQ(granted, 2);
    EXPECT_EQ(budget.counters().inFlight, 2);
    held[0].reset();
    for (int i = 0; i < 5 && granted < 3; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(granted, 3);
    EXPECT_EQ(budget.counters().inFlight, 2);
    held.clear();
    for (int i = 0; i < 5 && granted < 4; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(granted, 4);
    held.clear();
    EXPECT_EQ(budget.counters().inFlight, 0);
    EXPECT_EQ(budget.counters().maxInFlight, 2);
    EXPECT_EQ(budget.counters().probes, 4);
}

} // namespace
