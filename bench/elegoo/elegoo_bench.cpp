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
#include "printers/elegoo/elegoo_cc2_printer_adapter.h"
#include "printers/elegoo/elegoo_printer_adapter.h"
#include "support/fake_elegoo_printers.h"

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
    std::unique_ptr<PrinterAdapter> adapter;
    int snapshots = 0;
    bool connected = false;
    QString error;
};

QCoro::Task<void> connectPrinter(Printer* printer) {
    try {
        co_await printer->adapter->connect();
        printer->connected = true;
    } catch (const std::exception& e) {
        printer->error = errorText(e);
    }
}

int option(const QStringList& args, const QString& name, int fallback) {
    const qsizetype i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
}

} // namespace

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
    std::vector<std::unique_ptr<Printer>> printers;
    for (const PrinterConfig& config : configs) {
        auto printer = std::make_unique<Printer>();
        PrinterAdapterCallbacks cb;
        Printer* raw = printer.get();
        cb.onSnapshot = [raw](const PrinterRuntimeState& state) {
            if (state.lanConnected)
                ++raw->snapshots;
        };
        if (config.elegooProtocol == ElegooProtocol::cc2)
            printer->adapter = std::make_unique<ElegooCc2PrinterAdapter>(config, cb);
        else
            printer->adapter = std::make_unique<ElegooPrinterAdapter>(config, cb);
        printers.push_back(std::move(printer));
    }
    QElapsedTimer connectTimer;
    connectTimer.start();
    for (auto& p : printers)
        spawn(connectPrinter(p.get()), QStringLiteral("bench connect"));
    const auto allConnected = [&] {
        for (const auto& p : printers)
            if (!p->connected && p->error.isEmpty())
                return false;
        return true;
    };
    spin(allConnected, 120000);
    const qint64 connectMs = connectTimer.elapsed();
    int failed = 0;
    for (const auto& p : printers)
        if (!p->connected) {
            ++failed;
            if (failed <= 3)
                std::fprintf(stderr, "connect failed: %s\n", qPrintable(p->error));
        }
    // Let the first reports settle.
    spin([] { return false; }, 5000);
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
    for (const auto& p : printers) {
        snapshots += p->snapshots;
        online += p->adapter->runtimeState().lanConnected ? 1 : 0;
    }

    std::printf("printers: %d (%d SDCP, %d CC2), connected %d, failed %d, connect-all %lld ms\n", count, sdcp,
                cc2, count - failed, failed, connectMs);
    std::printf("reports in %.1f s: %d, online at the end: %d\n", wall, snapshots, online);
    std::printf("bridge CPU: %.2f s over %.1f s = %.2f %% of one core, %.3f %% per printer\n", cpuUsed, wall,
                100.0 * cpuUsed / wall, 100.0 * cpuUsed / wall / count);
    std::printf("fake printers CPU (without their brokers): %.2f s = %.2f %% of one core\n", peerUsed,
                100.0 * peerUsed / wall);
    std::printf("RSS: base %ld KiB, all connected %ld KiB, per printer %.1f KiB\n", rssBaseKb, rssConnectedKb,
                double(rssConnectedKb - rssBaseKb) / count);
    for (auto& p : printers)
        spawn(p->adapter->disconnect(), QStringLiteral("bench disconnect"));
    spin([] { return false; }, 500);
    printers.clear();
    return failed == 0 ? 0 : 2;
}
