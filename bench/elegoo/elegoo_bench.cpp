// Elegoo printers on one bridge: --sdcp N Centauri Carbon adapters (SDCP WebSockets) and --cc2 N
// Centauri Carbon 2 adapters (MQTT, each printer with its own mosquitto broker) against the fake
// Elegoo printers, each on its own loopback address, at the real cadences (SDCP: keep-alive every
// 5 s, status poll every 10 s; CC2: ping every 10 s, status and Canvas every 20 s).
//
//   1. every adapter connects, all at once;
//   2. for --seconds, the printers idle and report; the bridge process's CPU time and the fake
//      printers' process (not its brokers) are measured over that window;
//   3. RSS per printer = (RSS with every adapter connected - RSS before the first) / printers.
//
// Options: --sdcp N (100), --cc2 N (100), --seconds S (60).
#include <QCoreApplication>

#include <cstdio>
#include <memory>
#include <vector>

#include "adapter_fleet.h"
#include "bench_options.h"
#include "core/app_logger.h"
#include "event_spin.h"
#include "load_window.h"
#include "printers/elegoo/elegoo_cc2_printer_adapter.h"
#include "printers/elegoo/elegoo_printer_adapter.h"
#include "process_usage.h"
#include "support/fake_elegoo_printers.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int sdcp = option(args, QStringLiteral("--sdcp"), 100);
    const int cc2 = option(args, QStringLiteral("--cc2"), 100);
    const int seconds = option(args, QStringLiteral("--seconds"), 60);
    const int count = sdcp + cc2;
    AppLogger::instance().setConsoleEnabled(false);

    FakeElegooPrinters peer;
    QString error;
    if (!peer.start(&error)) {
        std::fprintf(stderr, "fake Elegoo printers: %s\n", qPrintable(error));
        return 1;
    }
    std::vector<PrinterConfig> configs;
    for (int i = 0; i < count; ++i) {
        const bool isCc2 = i >= sdcp;
        const QString id = QStringLiteral("e%1").arg(i);
        const QString code = QStringLiteral("bench-code-%1").arg(i);
        PrinterConfig config;
        config.id = id;
        config.type = PrinterType::elegoo;
        config.elegooProtocol = isCc2 ? ElegooProtocol::cc2 : ElegooProtocol::cc1;
        config.lanSerial = QStringLiteral("SN-") + id;
        config.cloudSerial = QStringLiteral("OC-") + id;
        config.accessCredential = isCc2 ? code : QString();
        Json spec{{"id", toStd(id)}, {"kind", isCc2 ? "cc2" : "sdcp"}, {"quiet", true}};
        if (isCc2) {
            spec["serial"] = toStd(config.lanSerial);
            spec["accessCode"] = toStd(code);
        }
        config.ipAddress = peer.addPrinter(spec);
        configs.push_back(config);
    }

    const long rssBaseKb = procStatusKb("VmRSS:");
    AdapterFleet fleet;
    for (const PrinterConfig& config : configs)
        fleet.add([&config](const PrinterAdapterCallbacks& cb) -> std::unique_ptr<PrinterAdapter> {
            if (config.elegooProtocol == ElegooProtocol::cc2)
                return std::make_unique<ElegooCc2PrinterAdapter>(config, cb);
            return std::make_unique<ElegooPrinterAdapter>(config, cb);
        });
    const qint64 connectMs = fleet.connectAll(120000);
    const int failed = fleet.failed();
    // Let the first reports settle.
    spin([] { return false; }, 5000);
    const long rssConnectedKb = procStatusKb("VmRSS:");

    const int snapshotsBefore = fleet.snapshots();
    const LoadWindow window = LoadWindow::measure(seconds, peer.processId());
    const int snapshots = fleet.snapshots() - snapshotsBefore;
    const int online = fleet.online();

    std::printf("printers: %d (%d SDCP, %d CC2), connected %d, failed %d, connect-all %lld ms\n", count, sdcp,
                cc2, count - failed, failed, connectMs);
    std::printf("reports in %.1f s: %d, online at the end: %d\n", window.wallSeconds, snapshots, online);
    window.printBridgeCpu(count);
    window.printPeerCpu("fake printers CPU (without their brokers)");
    printRssPerPrinter(rssBaseKb, rssConnectedKb, count);
    fleet.disconnectAll(500);
    return failed == 0 ? 0 : 2;
}
