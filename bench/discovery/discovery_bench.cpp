// A /24 sweep with three printers present (one Bambu, one PrusaLink, one Moonraker), inside a
// namespace lab: the printers' fakes run in the lab's printer namespace, the sweep in this program
// started again inside the client namespace (--inside). Nothing leaves the lab.
//
// The sweep is the three subnet scans run at the same time, as a search for several families
// does: Bambu (ports 990 then 8883, 32 hosts a batch, SSDP confirmation), Moonraker (7125, then
// the probe) and PrusaLink (web port, then /api/v1/info with the secret). Every other address of
// the /24 is silent, as absent hosts on a LAN are: their connection attempts run into the time-out
// while the kernel asks for them by ARP. Two references follow: the same scans one after another,
// and the Bambu scan alone in its default batches of 6 (a user's search).
//
// Figures: time to complete, TCP probes (connection attempts), the most in flight at once, packets
// the client sent on the lab link (ARP included), printers found. Goals for the sweep: under 15 s,
// at most 64 probes in flight, all 3 found. Needs root (ip netns) and Debian's python3-aiohttp.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdio>

#include "core/app_logger.h"
#include "discovery/probe_slots.h"
#include "discovery/subnet_scanner.h"
#include "support/coro_test.h"
#include "support/fake_moonraker.h"
#include "support/fake_prusa_link.h"
#include "support/net_namespace_lab.h"
#include "support/source_root.h"

namespace {

using namespace std::chrono_literals;

const QString kSecret = QStringLiteral("bench-Key-4821");

qint64 linkCounter(const char* counter) {
    QFile file(QStringLiteral("/sys/class/net/%1/statistics/%2").arg(NetNamespaceLab::clientLink, counter));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return file.readAll().trimmed().toLongLong();
}

struct Found {
    int bambu = 0;
    int prusa = 0;
    int moonraker = 0;

    int total() const { return bambu + prusa + moonraker; }
};

QCoro::Task<int> bambuScan(int batch) {
    int found = 0;
    for (const DiscoveredDevice& d :
         co_await SubnetScanner::scanBambuSubnet(NetNamespaceLab::subnet, {}, {}, {}, batch))
        found += d.hasKnownSerial() ? 1 : 0;
    co_return found;
}

QCoro::Task<int> moonrakerScan() {
    co_return int((co_await SubnetScanner::scanMoonrakerSubnet(NetNamespaceLab::subnet)).size());
}

QCoro::Task<int> prusaScan() {
    co_return int((co_await SubnetScanner::scanPrusaSubnet(NetNamespaceLab::subnet, std::nullopt, kSecret,
                                                           QStringLiteral("maker")))
                      .size());
}

// The three scans at once (tasks start eagerly), sharing the probe budget.
QCoro::Task<Found> sweepAtOnce() {
    auto bambu = bambuScan(32);
    auto moonraker = moonrakerScan();
    auto prusa = prusaScan();
    Found found;
    found.bambu = co_await std::move(bambu);
    found.moonraker = co_await std::move(moonraker);
    found.prusa = co_await std::move(prusa);
    co_return found;
}

QCoro::Task<Found> sweepOneAfterAnother() {
    Found found;
    found.bambu = co_await bambuScan(32);
    found.moonraker = co_await moonrakerScan();
    found.prusa = co_await prusaScan();
    co_return found;
}

QCoro::Task<Found> bambuOnlyInSixes() {
    Found found;
    found.bambu = co_await bambuScan(6);
    co_return found;
}

struct Figures {
    double seconds = 0;
    ProbeSlots::Counters counters;
    qint64 packets = 0;
    Found found;
};

// Every measurement starts with an empty neighbour table, so no address is known to be absent.
Figures measure(QCoro::Task<Found> (*sweep)()) {
    QProcess::execute(QStringLiteral("ip"), {QStringLiteral("neigh"), QStringLiteral("flush"),
                                             QStringLiteral("dev"), NetNamespaceLab::clientLink});
    Figures figures;
    const qint64 packetsBefore = linkCounter("tx_packets");
    ProbeSlots::shared().resetCounters();
    QElapsedTimer timer;
    timer.start();
    figures.found = runTask(sweep());
    figures.seconds = double(timer.elapsed()) / 1000.0;
    figures.packets = linkCounter("tx_packets") - packetsBefore;
    figures.counters = ProbeSlots::shared().counters();
    return figures;
}

void print(const char* label, const Figures& f) {
    std::printf("%s: %.2f s, %lld TCP probes, at most %d in flight, %lld packets sent; found %d Bambu, %d "
                "PrusaLink, %d Moonraker\n",
                label, f.seconds, static_cast<long long>(f.counters.probes), f.counters.maxInFlight,
                static_cast<long long>(f.packets), f.found.bambu, f.found.prusa, f.found.moonraker);
}

int inside() {
    QString why;
    if (!NetNamespaceLab::insideDetail(&why)) {
        std::fprintf(stderr, "refusing to sweep outside the namespace lab: %s\n", qPrintable(why));
        return 2;
    }
    std::printf("/24 sweeps of %s (probe budget %d)\n", qPrintable(NetNamespaceLab::subnet),
                ProbeSlots::shared().limit());
    const Figures sweep = measure(&sweepAtOnce);
    print("sweep, 3 scans at once", sweep);
    print("reference: the same scans one after another", measure(&sweepOneAfterAnother));
    print("reference: Bambu scan alone in batches of 6", measure(&bambuOnlyInSixes));
    const bool met = sweep.seconds < 15.0 && sweep.counters.maxInFlight <= 64 && sweep.found.total() == 3;
    std::printf("goals for the sweep (under 15 s, at most 64 in flight, all 3 found): %s\n",
                met ? "met" : "NOT met");
    return met ? 0 : 1;
}

int outside() {
    NetNamespaceLab lab;
    if (!lab.isUp()) {
        std::fprintf(stderr, "no namespace lab: %s\n", qPrintable(lab.failure()));
        return 2;
    }
    const QString bambu = NetNamespaceLab::address(10);
    const QString prusaHost = NetNamespaceLab::address(11);
    const QString moonrakerHost = NetNamespaceLab::address(12);
    QString error;
    for (const QString& host : {bambu, prusaHost, moonrakerHost}) {
        if (!lab.addPrinterAddress(host, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 2;
        }
    }
    JsonLinePeer responders(QStringLiteral("LAN responders"),
                            sourceRoot() + QStringLiteral("/tests/peers/lan-responders/responders.py"));
    FakeMoonraker moonraker;
    FakePrusaLink prusa;
    for (JsonLinePeer* peer :
         {&responders, static_cast<JsonLinePeer*>(&moonraker), static_cast<JsonLinePeer*>(&prusa)}) {
        peer->runThrough(lab.inPrinters());
        if (!peer->start(&error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 2;
        }
    }
    const Json acks[] = {
        responders.command(Json{{"cmd", "add"},
                                {"id", "p1p"},
                                {"kind", "bambu"},
                                {"host", toStd(bambu)},
                                {"serial", "01P00A391800123"}}),
        moonraker.command(Json{{"cmd", "add"},
                               {"id", "plus4"},
                               {"host", toStd(moonrakerHost)},
                               {"port", 7125},
                               {"quiet", true}}),
        prusa.command(Json{{"cmd", "add"},
                           {"id", "mk4"},
                           {"host", toStd(prusaHost)},
                           {"port", 80},
                           {"auth", "digest"},
                           {"key", toStd(kSecret)},
                           {"quiet", true}}),
    };
    for (const Json& ack : acks) {
        if (!ack.value("ok", false)) {
            std::fprintf(stderr, "a fake refused its printer: %s\n", qPrintable(dumpJson(ack)));
            return 2;
        }
    }
    const auto run = lab.runInClient(QCoreApplication::applicationFilePath(), {QStringLiteral("--inside")},
                                     Json::object(), 120000);
    std::fputs(qPrintable(run.output), stdout);
    return run.exitCode;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    AppLogger::instance().setConsoleEnabled(false);
    return QCoreApplication::arguments().contains(QStringLiteral("--inside")) ? inside() : outside();
}
