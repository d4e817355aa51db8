// The scan command, run as the real program inside the client namespace of a private network
// (NetNamespaceLab) whose printers' namespace holds the LAN responders of a Bambu printer and two
// Elegoo printers. The command never runs anywhere else: without the lab (no root) it is skipped.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "support/coro_test.h"
#include "support/json_line_peer.h"
#include "support/net_namespace_lab.h"
#include "support/source_root.h"

namespace {

// Runs the program's scan command as its own process in the lab's client namespace and checks the
// printed table against printers simulated by a responder process in the printers' namespace.
// SetUp gives that namespace three addresses and registers one printer at each through the
// responders' JSON-line commands. Each test then scans with or without --subnet. Probe records
// kept by the responders, and the client's IPv4 send counter, show which printers were asked and
// whether anything was sent at all. The /29 and /28 cases rely on these hosts lying in .9 to .14.
const QString kBambu = NetNamespaceLab::address(10);
const QString kSdcp = NetNamespaceLab::address(13);
const QString kCc2 = NetNamespaceLab::address(14);

class AdminScanLabTest : public ::testing::Test {
protected:
    // Skips when the lab could not be built. Otherwise the addresses are created first and the
    // responders are started inside the printers' namespace. Printers are added only after that,
    // since add talks to the running responders.
    void SetUp() override {
        if (!lab.isUp())
            GTEST_SKIP() << "no network namespace lab (the scan never runs without one): "
                         << lab.failure().toStdString();
        QString error;
        for (const QString& host : {kBambu, kSdcp, kCc2})
            ASSERT_TRUE(lab.addPrinterAddress(host, &error)) << error.toStdString();
        responders.runThrough(lab.inPrinters());
        ASSERT_TRUE(responders.start(&error)) << error.toStdString();
        add(Json{{"id", "p1p"},
                 {"kind", "bambu"},
                 {"host", toStd(kBambu)},
                 {"serial", "01P00A391800123"},
                 {"model", "C11"},
                 {"name", "Lab P1P"}});
        add(Json{{"id", "cc"}, {"kind", "sdcp"}, {"host", toStd(kSdcp)}, {"mainboardId", "MB0001"}});
        add(Json{{"id", "cc2"}, {"kind", "cc2"}, {"host", toStd(kCc2)}, {"sn", "CC2SN0001"}});
    }

    // Sends one printer spec as an "add" command and requires an ok acknowledgement. Because the
    // assertion sits in a helper, a failed add fails the test but SetUp goes on to the next
    // printer.
    void add(Json spec) {
        spec["cmd"] = "add";
        const Json ack = responders.command(spec);
        ASSERT_TRUE(ack.value("ok", false)) << dumpJson(ack).toStdString();
    }

    // The program's scan command inside the lab's client namespace, with LAN discovery allowed
    // unless `noDiscovery`.
    NetNamespaceLab::Run scan(const QStringList& arguments, bool noDiscovery = false) {
        // env -u drops any inherited ROREDI_NO_LAN_DISCOVERY, so discovery is on unless
        // noDiscovery sets it again. Store and runtime point at this fixture's temporary
        // directories, and each run may take up to 240 s.
        QStringList command{QStringLiteral("-u"), QStringLiteral("ROREDI_NO_LAN_DISCOVERY")};
        if (noDiscovery)
            command << QStringLiteral("ROREDI_NO_LAN_DISCOVERY=1");
        command << QStringLiteral("ROREDI_STORE=file") << QStringLiteral("ROREDI_DATA_DIR=") + data.path()
                << QStringLiteral("XDG_RUNTIME_DIR=") + runtime.path()
                << QStringLiteral("ASAN_OPTIONS=detect_leaks=0") << QStringLiteral(ROREDI_BRIDGE_BINARY)
                << QStringLiteral("scan") << arguments;
        return lab.runInClient(QStringLiteral("/usr/bin/env"), command, Json::object(), 240000);
    }

    // The client namespace's count of IPv4 datagrams sent (loopback included).
    qint64 sentFromClient() {
        // In /proc/net/snmp, a header line starting "Ip: Forwarding" is followed by a line of
        // values in the same order. The index of OutRequests in the header therefore picks its
        // value, e.g. header "Ip: Forwarding DefaultTTL OutRequests" and values "Ip: 1 64 57" give
        // 57.
        const auto run = lab.runInClient(QStringLiteral("/bin/cat"), {QStringLiteral("/proc/net/snmp")},
                                         Json::object(), 10000);
        const QStringList lines = run.output.split(QLatin1Char('\n'));
        for (int i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].startsWith(QStringLiteral("Ip: Forwarding"))) {
                const QStringList names = lines[i].split(QLatin1Char(' '));
                const QStringList values = lines[i + 1].split(QLatin1Char(' '));
                const auto at = names.indexOf(QStringLiteral("OutRequests"));
                if (at >= 0 && at < values.size())
                    return values[at].toLongLong();
            }
        ADD_FAILURE() << run.output.toStdString();
        return -1;
    }

    qsizetype probesAnswered() {
        // Syncs first so that records already written are received. The count is cumulative, so
        // callers compare it with an earlier value.
        responders.sync();
        return responders.recordsOf(QStringLiteral("probe")).size();
    }

    // The output's table row of the printer at `address`, or empty.
    static QString row(const QString& output, const QString& address) {
        for (const QString& line : output.split(QLatin1Char('\n')))
            if (line.contains(QStringLiteral(" ") + address + QStringLiteral(" ")))
                return line;
        return {};
    }

    NetNamespaceLab lab; // declared first: torn down after the responders have stopped
    JsonLinePeer responders{QStringLiteral("LAN responders"),
                            sourceRoot() + QStringLiteral("/tests/peers/lan-responders/responders.py")};
    QTemporaryDir data;
    QTemporaryDir runtime;
};

TEST_F(AdminScanLabTest, FindsThePrintersOfTheSubnetGivenAndNothingElse) {
    const auto all = scan({QStringLiteral("--subnet"), NetNamespaceLab::subnet});
    ASSERT_EQ(all.exitCode, 0) << all.output.toStdString();
    EXPECT_TRUE(row(all.output, kBambu).startsWith(QStringLiteral("bambu "))) << all.output.toStdString();
    EXPECT_TRUE(row(all.output, kBambu).contains(QStringLiteral("Lab P1P"))) << all.output.toStdString();
    EXPECT_TRUE(row(all.output, kSdcp).startsWith(QStringLiteral("elegoo "))) << all.output.toStdString();
    EXPECT_TRUE(row(all.output, kCc2).contains(QStringLiteral("CC2SN0001"))) << all.output.toStdString();
    EXPECT_TRUE(all.output.contains(QStringLiteral("3 printers found in 10.77.0.0/24.")))
        << all.output.toStdString();

    // .9 to .14: the Bambu printer answers its port probe; the Elegoo printers inside are asked
    // only by a broadcast, which would reach the whole link, so they are not asked.
    const qsizetype before = probesAnswered();
    // /29 spans .8 to .15. Every probe answered since `before` must be for p1p.
    const auto part = scan({QStringLiteral("--subnet"), QStringLiteral("10.77.0.8/29")});
    ASSERT_EQ(part.exitCode, 0) << part.output.toStdString();
    EXPECT_FALSE(row(part.output, kBambu).isEmpty()) << part.output.toStdString();
    EXPECT_TRUE(part.output.contains(QStringLiteral("1 printer found in 10.77.0.8/29.")))
        << part.output.toStdString();
    for (const Json& probe : responders.recordsOf(QStringLiteral("probe")).mid(before))
        EXPECT_EQ(probe.value("printer", ""), "p1p") << dumpJson(probe).toStdString();

    // A subnet without printers: nobody is asked.
    const qsizetype quiet = probesAnswered();
    // /28 spans .16 to .31, where no printer lives.
    const auto none = scan({QStringLiteral("--subnet"), QStringLiteral("10.77.0.16/28")});
    ASSERT_EQ(none.exitCode, 0) << none.output.toStdString();
    EXPECT_TRUE(none.output.contains(QStringLiteral("No printers found in 10.77.0.16/28.")))
        << none.output.toStdString();
    EXPECT_EQ(probesAnswered(), quiet);
}

TEST_F(AdminScanLabTest, WithoutASubnetSearchesTheMachinesOwnNetworks) {
    const auto run = scan({});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    for (const QString& address : {kBambu, kSdcp, kCc2})
        EXPECT_FALSE(row(run.output, address).isEmpty()) << address.toStdString() << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("3 printers found."))) << run.output.toStdString();
}

TEST_F(AdminScanLabTest, SendsNothingWhenDiscoveryIsOffOrTheSubnetIsMalformed) {
    // Baselines for the whole test: after the disabled run and all six rejected subnets, neither
    // the sent-datagram counter nor the answered probes may grow.
    const qsizetype probes = probesAnswered();
    const qint64 sent = sentFromClient();
    const auto off = scan({}, true);
    EXPECT_EQ(off.exitCode, 0) << off.output.toStdString();
    EXPECT_EQ(off.output.trimmed(), QStringLiteral("No printers found."));
    // Rejected in turn: a /16, three octets, /33, an empty prefix, an octet of 256 and a word.
    for (const QString& subnet :
         {QStringLiteral("10.77.0.0/16"), QStringLiteral("10.77.0/24"), QStringLiteral("10.77.0.0/33"),
          QStringLiteral("10.77.0.0/"), QStringLiteral("10.77.0.256/24"), QStringLiteral("printers")}) {
        const auto bad = scan({QStringLiteral("--subnet"), subnet});
        EXPECT_EQ(bad.exitCode, 1) << bad.output.toStdString();
        EXPECT_EQ(bad.output.trimmed(),
                  QStringLiteral("Error: %1 is not a subnet to scan: give one like 192.168.1.0/24 (a prefix "
                                 "from /24 to /30).")
                      .arg(subnet));
    }
    EXPECT_EQ(sentFromClient(), sent);
    EXPECT_EQ(probesAnswered(), probes);
}

} // namespace
