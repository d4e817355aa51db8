// Every finder against its printer on a private network of network namespaces (NetNamespaceLab):
// the printers' fakes and a real avahi-daemon run in the printers' namespace, the finder in a child
// process inside the client namespace. Each LabDiscoveryTest case builds the lab and runs one
// LabDiscoveryInside case (disabled, so it only ever runs when started by the lab) in the child.
#include <gtest/gtest.h>

#include "discovery/bambu_mdns_discovery.h"
#include "discovery/bambu_ssdp_discovery.h"
#include "discovery/elegoo_discovery.h"
#include "discovery/moonraker_discovery.h"
#include "discovery/network_utils.h"
#include "discovery/prusa_mdns_discovery.h"
#include "discovery/subnet_scanner.h"
#include "support/coro_test.h"
#include "support/fake_moonraker.h"
#include "support/fake_prusa_link.h"
#include "support/net_namespace_lab.h"
#include "support/source_root.h"

namespace {

using namespace std::chrono_literals;

const QString kSecret = QStringLiteral("s3cr3t-Key-771");
const QString kBambuSerial = QStringLiteral("01P00A391800123");
const QString kBambu = NetNamespaceLab::address(10);
const QString kPrusa = NetNamespaceLab::address(11);
const QString kMoonraker = NetNamespaceLab::address(12);
const QString kSdcp = NetNamespaceLab::address(13);
const QString kCc2 = NetNamespaceLab::address(14);
const QString kRouter = NetNamespaceLab::address(15); // a web server that is not PrusaLink

// One sorted line per finding, "<make> <serial> <name> <address> <model>".
std::string describe(const QList<DiscoveredDevice>& devices) {
    QStringList lines;
    for (const DiscoveredDevice& d : devices)
        lines << QStringLiteral("%1 %2 %3 %4 %5")
                     .arg(printerTypeName(d.type), d.serial, d.name, d.ip,
                          d.model.value_or(QStringLiteral("-")));
    lines.sort();
    return lines.join(QLatin1Char('\n')).toStdString();
}

std::string expected(QStringList lines) {
    lines.sort();
    return lines.join(QLatin1Char('\n')).toStdString();
}

class LabDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lab.isUp())
            GTEST_SKIP() << "no network namespace lab (nothing is sent without one): "
                         << lab.failure().toStdString();
        QString error;
        for (const QString& host : {kBambu, kPrusa, kMoonraker, kSdcp, kCc2, kRouter})
            ASSERT_TRUE(lab.addPrinterAddress(host, &error)) << error.toStdString();
        const bool avahi = lab.startAvahi(
            {{"Bambu Lab P1P",
              "_bambu-tunnel._tcp",
              990,
              "bambu-p1p.local",
              {"sn=" + kBambuSerial, "md=C11", "name=Lab P1P"}},
             {"Shop MK4", "_http._tcp", 80, "prusa-mk4.local", {}},
             {"Router", "_http._tcp", 80, "router.local", {}}},
            {{"bambu-p1p.local", kBambu}, {"prusa-mk4.local", kPrusa}, {"router.local", kRouter}}, &error);
        if (!avahi && error.contains(QStringLiteral("not installed")))
            GTEST_SKIP() << error.toStdString();
        ASSERT_TRUE(avahi) << error.toStdString();

        for (JsonLinePeer* peer :
             {static_cast<JsonLinePeer*>(&responders), static_cast<JsonLinePeer*>(&moonraker),
              static_cast<JsonLinePeer*>(&prusa)}) {
            peer->runThrough(lab.inPrinters());
            ASSERT_TRUE(peer->start(&error)) << error.toStdString();
        }
        add(responders, Json{{"id", "p1p"},
                             {"kind", "bambu"},
                             {"host", toStd(kBambu)},
                             {"serial", toStd(kBambuSerial)},
                             {"model", "C11"},
                             {"name", "Lab P1P"}});
        add(responders,
            Json{{"id", "cc"}, {"kind", "sdcp"}, {"host", toStd(kSdcp)}, {"mainboardId", "MB0001"}});
        add(responders, Json{{"id", "cc2"}, {"kind", "cc2"}, {"host", toStd(kCc2)}, {"sn", "CC2SN0001"}});
        add(moonraker,
            Json{{"id", "plus4"}, {"host", toStd(kMoonraker)}, {"port", 7125}, {"hostname", "qidi-plus4"}});
        add(prusa, Json{{"id", "mk4"},
                        {"host", toStd(kPrusa)},
                        {"port", 80},
                        {"auth", "digest"},
                        {"key", toStd(kSecret)},
                        {"serial", "SN-MK4"}});
        add(prusa, Json{{"id", "router"}, {"host", toStd(kRouter)}, {"port", 80}, {"auth", "html"}});
    }

    static void add(JsonLinePeer& peer, Json spec) {
        spec["cmd"] = "add";
        const Json ack = peer.command(spec);
        ASSERT_TRUE(ack.value("ok", false)) << dumpJson(ack).toStdString();
    }

    // Runs LabDiscoveryInside.DISABLED_<name> in the client namespace; it must run and pass.
    void runInside(const char* name) {
        const auto run = lab.runTestInClient(QStringLiteral("LabDiscoveryInside.DISABLED_") + name,
                                             Json{{"secret", toStd(kSecret)}});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.output.toStdString();
        prusa.sync();
        EXPECT_TRUE(prusa.recordsOf(QStringLiteral("leak")).isEmpty())
            << dumpJson(prusa.recordsOf(QStringLiteral("leak")).value(0)).toStdString();
    }

    NetNamespaceLab lab; // declared first: torn down after the peers have stopped
    JsonLinePeer responders{QStringLiteral("LAN responders"),
                            sourceRoot() + QStringLiteral("/tests/peers/lan-responders/responders.py")};
    FakeMoonraker moonraker;
    FakePrusaLink prusa;
};

TEST_F(LabDiscoveryTest, BambuSsdp) {
    runInside("BambuSsdp");
}
TEST_F(LabDiscoveryTest, BambuMdns) {
    runInside("BambuMdns");
}
TEST_F(LabDiscoveryTest, PrusaMdns) {
    runInside("PrusaMdns");
    EXPECT_EQ(prusa.requestLog("router"), QStringList({"GET /api/v1/info 200"}));
}
TEST_F(LabDiscoveryTest, Moonraker) {
    runInside("Moonraker");
}
TEST_F(LabDiscoveryTest, Elegoo) {
    runInside("Elegoo");
}
TEST_F(LabDiscoveryTest, SubnetScans) {
    runInside("SubnetScans");
}

// ---- Run only inside the lab's client namespace (started by LabDiscoveryTest). ----

// Fails (and sends nothing) unless this process sees nothing but the lab.
#define ENTER_LAB()                                                                                          \
    QString why;                                                                                             \
    const auto labDetail = NetNamespaceLab::insideDetail(&why);                                              \
    if (!labDetail)                                                                                          \
        GTEST_FAIL() << "refusing to send outside the namespace lab: " << why.toStdString();                 \
    [[maybe_unused]] const QString secret = toQ(labDetail->value("secret", ""));                             \
    ASSERT_EQ(NetworkUtils::localSubnets(), QStringList{"10.77.0.0/24"})

TEST(LabDiscoveryInside, DISABLED_BambuSsdp) {
    ENTER_LAB();
    EXPECT_EQ(describe(runTask(BambuSsdpDiscovery::discover(3s))),
              expected({"bambu " + kBambuSerial + " Lab P1P " + kBambu + " C11"}));
    const auto one = runTask(BambuSsdpDiscovery::discoverAt(kBambu, 2s));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->serial, kBambuSerial);
    EXPECT_FALSE(runTask(BambuSsdpDiscovery::discoverAt(kPrusa, 1s)));
}

TEST(LabDiscoveryInside, DISABLED_BambuMdns) {
    ENTER_LAB();
    EXPECT_EQ(describe(runTask(BambuMdnsDiscovery::discover(3s))),
              expected({"bambu " + kBambuSerial + " Lab P1P " + kBambu + " C11"}));
    const auto one = runTask(BambuMdnsDiscovery::lookupAtIp(kBambu));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->serial, kBambuSerial);
}

TEST(LabDiscoveryInside, DISABLED_PrusaMdns) {
    ENTER_LAB();
    EXPECT_TRUE(runTask(PrusaMdnsDiscovery::discover("", "")).isEmpty());
    EXPECT_EQ(describe(runTask(PrusaMdnsDiscovery::discover(secret, "maker"))),
              expected({"prusa SN-MK4 prusa-mk4 " + kPrusa + " 1.4.0"}));
}

TEST(LabDiscoveryInside, DISABLED_Moonraker) {
    ENTER_LAB();
    QList<std::pair<int, int>> progress;
    const auto hosts = runTask(MoonrakerDiscovery::scanLocalSubnets({}, {}, [&](int done, int total) {
        progress.append({done, total});
    }));
    ASSERT_EQ(hosts.size(), 1);
    EXPECT_EQ(hosts.front(),
              (MoonrakerHost{kMoonraker, {MoonrakerIdentity{"SN-PLUS4", "qidi-plus4"}, false}}));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.back(), std::make_pair(254, 254));
    const auto one = runTask(MoonrakerDiscovery::discoverAt(kMoonraker, PrinterType::qidi));
    ASSERT_TRUE(one);
    EXPECT_EQ(describe({*one}), expected({"qidi SN-PLUS4 qidi-plus4 " + kMoonraker + " -"}));
}

TEST(LabDiscoveryInside, DISABLED_Elegoo) {
    ENTER_LAB();
    EXPECT_EQ(describe(runTask(ElegooDiscovery::discover(3s))),
              expected({"elegoo CC2SN0001 lab-cc2 " + kCc2 + " Centauri Carbon 2",
                        "elegoo MB0001 Lab CC " + kSdcp + " Centauri Carbon"}));
    const auto cc2 = runTask(ElegooDiscovery::discoverAt(kCc2));
    ASSERT_TRUE(cc2);
    EXPECT_EQ(cc2->elegooProtocol, ElegooProtocol::cc2);
    EXPECT_FALSE(runTask(ElegooDiscovery::discoverAt(kMoonraker)));
}

TEST(LabDiscoveryInside, DISABLED_SubnetScans) {
    ENTER_LAB();
    EXPECT_EQ(describe(runTask(SubnetScanner::scanBambuSubnet(NetNamespaceLab::subnet, {}, {}, {}, 32))),
              expected({"bambu " + kBambuSerial + " Lab P1P " + kBambu + " C11"}));
    EXPECT_EQ(describe(runTask(
                  SubnetScanner::scanPrusaSubnet(NetNamespaceLab::subnet, std::nullopt, secret, "maker"))),
              expected({"prusa SN-MK4 prusa-mk4 " + kPrusa + " 1.4.0"}));
    EXPECT_EQ(describe(runTask(SubnetScanner::probeHost(kPrusa, true, true, secret, "maker"))),
              expected({"prusa SN-MK4 prusa-mk4 " + kPrusa + " 1.4.0"}));
    EXPECT_EQ(describe(runTask(SubnetScanner::probeHost(kBambu, true, true, secret, "maker"))),
              expected({"bambu " + kBambuSerial + " Lab P1P " + kBambu + " C11"}));
}

} // namespace
