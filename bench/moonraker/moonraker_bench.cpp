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
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "core/app_logger.h"
#include "core/task_runner.h"
#include "printers/moonraker/moonraker_printer_adapter.h"
#include "support/fake_moonraker.h"

namespace {

long procStatusKb(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLong();
    return -1;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, in seconds.
double processCpuSeconds(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) /
           double(sysconf(_SC_CLK_TCK));
}

// Runs the event loop (sleeping while idle) until `done` or `timeoutMs`.
bool spin(const std::function<bool()>& done, int timeoutMs) {
    QTimer wake;
    wake.start(50);
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) {
        QEventLoop loop;
        QObject::connect(&wake, &QTimer::timeout, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

struct Printer {
    std::unique_ptr<MoonrakerPrinterAdapter> adapter;
    int snapshots = 0;
    bool connected = false;
};

QCoro::Task<void> connectPrinter(Printer* printer) {
    co_await printer->adapter->connect();
    printer->connected = true;
}

int option(const QStringList& args, const QString& name, int fallback) {
    const qsizetype i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
}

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
    std::vector<std::unique_ptr<Printer>> printers;
    for (const PrinterConfig& config : configs) {
        auto printer = std::make_unique<Printer>();
        PrinterAdapterCallbacks cb;
        Printer* raw = printer.get();
        cb.onSnapshot = [raw](const PrinterRuntimeState& state) {
            if (state.lanConnected)
                ++raw->snapshots;
        };
        printer->adapter = std::make_unique<MoonrakerPrinterAdapter>(config, cb);
        printers.push_back(std::move(printer));
    }
    QElapsedTimer connectTimer;
    connectTimer.start();
    for (auto& p : printers)
        spawn(connectPrinter(p.get()), QStringLiteral("bench connect"));
    spin(
        [&] {
            for (const auto& p : printers)
                if (!p->connected)
                    return false;
            return true;
        },
        120000);
    const qint64 connectMs = connectTimer.elapsed();
    // Let the first polls, the camera and firmware look-ups and the filament lists settle.
    spin([] { return false; }, 6000);
    const long rssConnectedKb = procStatusKb("VmRSS:");

    int snapshotsBefore = 0;
    for (const auto& p : printers)
        snapshotsBefore += p->snapshots;
    const double cpuStart = cpuSeconds();
    const double peerStart = processCpuSeconds(peer.processId());
    QElapsedTimer window;
    window.start();
    spin([] { return false; }, seconds * 1000);
    const double wall = double(window.elapsed()) / 1000.0;
    const double cpuUsed = cpuSeconds() - cpuStart;
    const double peerUsed = processCpuSeconds(peer.processId()) - peerStart;
    int snapshots = -snapshotsBefore;
    int online = 0;
    int printing = 0;
    for (const auto& p : printers) {
        snapshots += p->snapshots;
        const PrinterRuntimeState state = p->adapter->runtimeState();
        online += state.lanConnected ? 1 : 0;
        printing += state.ostrelStatusCode == 3 ? 1 : 0;
    }

    std::printf("printers: %d (QIDI Box, Snapmaker U1 and plain, a third each), connect-all %lld ms\n", count,
                connectMs);
    std::printf("polls in %.1f s: %d (expected about %d), online at the end: %d, printing: %d\n", wall,
                snapshots, int(count * wall / 3.0), online, printing);
    std::printf("bridge CPU: %.2f s over %.1f s = %.2f %% of one core\n", cpuUsed, wall,
                100.0 * cpuUsed / wall);
    std::printf("fake Moonraker CPU: %.2f s = %.2f %% of one core\n", peerUsed, 100.0 * peerUsed / wall);
    std::printf("RSS: base %ld KiB, all connected %ld KiB, per printer %.1f KiB\n", rssBaseKb, rssConnectedKb,
                double(rssConnectedKb - rssBaseKb) / count);
    for (auto& p : printers)
        spawn(p->adapter->disconnect(), QStringLiteral("bench disconnect"));
    printers.clear();
    return online == count ? 0 : 2;
}
