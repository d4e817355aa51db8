// N Prusa printers on one bridge: N PrusaPrinterAdapters against N fake PrusaLink printers, each on
// its own loopback address, at the real cadence (one status poll per printer every ten seconds).
//
//   1. every adapter connects (the authentication mode is resolved by probing, as on a first
//      start), all at once;
//   2. for --seconds, the adapters poll; the bridge process's CPU time and the peer's are measured
//      over that window, and the polls are counted;
//   3. RSS per printer = (RSS with every adapter connected and polled - RSS before the first) / N.
//
// Options: --printers N (200), --seconds S (60), --digest D (how many use Digest; default N / 2,
// the rest an API key).
#include <QCoreApplication>

#include <cstdio>
#include <memory>
#include <vector>

#include "adapter_fleet.h"
#include "bench_options.h"
#include "core/app_logger.h"
#include "event_spin.h"
#include "load_window.h"
#include "printers/prusa/prusa_printer_adapter.h"
#include "process_usage.h"
#include "support/fake_prusa_link.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int count = option(args, QStringLiteral("--printers"), 200);
    const int seconds = option(args, QStringLiteral("--seconds"), 60);
    const int digest = option(args, QStringLiteral("--digest"), count / 2);
    AppLogger::instance().setConsoleEnabled(false);

    FakePrusaLink peer;
    QString error;
    if (!peer.start(&error)) {
        std::fprintf(stderr, "fake PrusaLink: %s\n", qPrintable(error));
        return 1;
    }
    std::vector<PrinterConfig> configs;
    for (int i = 0; i < count; ++i) {
        const bool useDigest = i < digest;
        const QString id = QStringLiteral("p%1").arg(i);
        const QString key = QStringLiteral("bench-key-%1").arg(i);
        PrinterConfig config;
        config.id = id;
        config.type = PrinterType::prusa;
        config.lanSerial = QStringLiteral("SN-") + id;
        config.accessCredential = key;
        config.ipAddress = peer.addPrinter(Json{{"id", toStd(id)},
                                                {"auth", useDigest ? "digest" : "apikey"},
                                                {"key", toStd(key)},
                                                {"quiet", true}});
        configs.push_back(config);
    }

    const long rssBaseKb = procStatusKb("VmRSS:");
    AdapterFleet fleet;
    for (const PrinterConfig& config : configs)
        fleet.add([&config](const PrinterAdapterCallbacks& cb) {
            return std::make_unique<PrusaPrinterAdapter>(config, cb);
        });
    const qint64 connectMs = fleet.connectAll(120000);
    const int failed = fleet.failed();
    // Let the first polls and their connections settle.
    spin([] { return false; }, 3000);
    const long rssConnectedKb = procStatusKb("VmRSS:");

    const int snapshotsBefore = fleet.snapshots();
    const LoadWindow window = LoadWindow::measure(seconds, peer.processId());
    const double wall = window.wallSeconds;
    const int snapshots = fleet.snapshots() - snapshotsBefore;
    const int online = fleet.online();

    std::printf("printers: %d (%d Digest, %d API key), connected %d, failed %d, connect-all %lld ms\n", count,
                digest, count - digest, count - failed, failed, connectMs);
    std::printf("polls in %.1f s: %d (expected about %d), online at the end: %d\n", wall, snapshots,
                int(count * wall / 10.0), online);
    window.printBridgeCpu();
    window.printPeerCpu("fake PrusaLink CPU");
    printRssPerPrinter(rssBaseKb, rssConnectedKb, count);
    fleet.disconnectAll();
    return failed == 0 ? 0 : 2;
}
