// N Klipper printers on one bridge: N MoonrakerPrinterAdapters against N fake Moonraker printers,
// each on its own loopback address and port 7125, at the real cadence (one objects query per
// printer every three seconds). A third are QIDI printers with a Box, a third Snapmaker U1s, the
// rest plain Klipper printers with a chamber, all printing (jobs never end).
//
//   1. every adapter connects, all at once;
//   2. for --seconds, the adapters poll; the bridge process's CPU time and the peer's are measured
//      over that window, and the snapshots are counted;
//   3. RSS per printer = (RSS with every adapter connected and polled - RSS before the first) / N.
//
// Options: --printers N (200), --seconds S (60).
#include <QCoreApplication>

#include <cstdio>
#include <memory>
#include <vector>

#include "adapter_fleet.h"
#include "bench_options.h"
#include "core/app_logger.h"
#include "event_spin.h"
#include "load_window.h"
#include "printers/moonraker/moonraker_printer_adapter.h"
#include "process_usage.h"
#include "support/fake_moonraker.h"

namespace {

Json printerSpec(int i, const QString& key) {
    Json spec{{"id", toStd(QStringLiteral("k%1").arg(i))},
              {"key", toStd(key)},
              {"quiet", true},
              {"printState", "printing"},
              {"filename", "bench.gcode"},
              {"printingReads", 0},
              {"files", {{"bench.gcode", {{"estimated_time", 3600}, {"filament_total", 5000}}}}}};
    switch (i % 3) {
    case 0:
        spec["kind"] = "qidi";
        spec["box"] = Json{{"count", 1},
                           {"enable", 1},
                           {"slots", Json::array({Json{{"runout", 0}, {"filament", 1}, {"color", 1}},
                                                  Json{{"runout", 0}, {"filament", 1}, {"color", 2}},
                                                  Json{{"runout", 1}}, Json{{"runout", 1}}})}};
        spec["filamentList"] = "[fila1]\ntype = PLA\n[colordict]\n1 = #FF0000\n2 = #00FF00\n";
        break;
    case 1:
        spec["kind"] = "snapmaker";
        spec["tools"] = Json{{"exist", {true, true, false, false}},
                             {"types", {"PLA", "PETG", "NONE", "NONE"}},
                             {"colors", {"FF0000FF", "00FF00FF", "", ""}}};
        break;
    default:
        spec["chamber"] = true;
    }
    return spec;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int count = option(args, QStringLiteral("--printers"), 200);
    const int seconds = option(args, QStringLiteral("--seconds"), 60);
    AppLogger::instance().setConsoleEnabled(false);

    FakeMoonraker peer;
    QString error;
    if (!peer.start(&error)) {
        std::fprintf(stderr, "fake Moonraker: %s\n", qPrintable(error));
        return 1;
    }
    std::vector<PrinterConfig> configs;
    for (int i = 0; i < count; ++i) {
        const QString key = QStringLiteral("bench-key-%1").arg(i);
        PrinterConfig config;
        config.id = QStringLiteral("k%1").arg(i);
        config.type = i % 3 == 1 ? PrinterType::snapmaker : PrinterType::qidi;
        config.lanSerial = QStringLiteral("SN-") + config.id;
        config.cloudSerial = QStringLiteral("OC-") + config.id;
        config.accessCredential = key;
        config.ipAddress = peer.addPrinter(printerSpec(i, key));
        configs.push_back(config);
    }

    const long rssBaseKb = procStatusKb("VmRSS:");
    AdapterFleet fleet;
    for (const PrinterConfig& config : configs)
        fleet.add([&config](const PrinterAdapterCallbacks& cb) {
            return std::make_unique<MoonrakerPrinterAdapter>(config, cb);
        });
    const qint64 connectMs = fleet.connectAll(120000);
    // Let the first polls, the camera and firmware look-ups and the filament lists settle.
    spin([] { return false; }, 6000);
    const long rssConnectedKb = procStatusKb("VmRSS:");

    const int snapshotsBefore = fleet.snapshots();
    const LoadWindow window = LoadWindow::measure(seconds, peer.processId());
    const double wall = window.wallSeconds;
    const int snapshots = fleet.snapshots() - snapshotsBefore;
    const int online = fleet.online();
    const int printing =
        fleet.countStates([](const PrinterRuntimeState& state) { return state.ostrelStatusCode == 3; });

    std::printf("printers: %d (QIDI Box, Snapmaker U1 and plain, a third each), connect-all %lld ms\n", count,
                connectMs);
    std::printf("polls in %.1f s: %d (expected about %d), online at the end: %d, printing: %d\n", wall,
                snapshots, int(count * wall / 3.0), online, printing);
    window.printBridgeCpu();
    window.printPeerCpu("fake Moonraker CPU");
    printRssPerPrinter(rssBaseKb, rssConnectedKb, count);
    fleet.disconnectAll();
    return online == count ? 0 : 2;
}
