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
#include "printers/prusa/prusa_printer_adapter.h"
#include "support/fake_prusa_link.h"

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
    std::unique_ptr<PrusaPrinterAdapter> adapter;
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
    std::vector<std::unique_ptr<Printer>> printers;
    for (const PrinterConfig& config : configs) {
        auto printer = std::make_unique<Printer>();
        PrinterAdapterCallbacks cb;
        Printer* raw = printer.get();
        cb.onSnapshot = [raw](const PrinterRuntimeState& state) {
            if (state.lanConnected)
                ++raw->snapshots;
        };
        printer->adapter = std::make_unique<PrusaPrinterAdapter>(config, cb);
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
    // Let the first polls and their connections settle.
    spin([] { return false; }, 3000);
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

    std::printf("printers: %d (%d Digest, %d API key), connected %d, failed %d, connect-all %lld ms\n", count,
                digest, count - digest, count - failed, failed, connectMs);
    std::printf("polls in %.1f s: %d (expected about %d), online at the end: %d\n", wall, snapshots,
                int(count * wall / 10.0), online);
    std::printf("bridge CPU: %.2f s over %.1f s = %.2f %% of one core\n", cpuUsed, wall,
                100.0 * cpuUsed / wall);
    std::printf("fake PrusaLink CPU: %.2f s = %.2f %% of one core\n", peerUsed, 100.0 * peerUsed / wall);
    std::printf("RSS: base %ld KiB, all connected %ld KiB, per printer %.1f KiB\n", rssBaseKb, rssConnectedKb,
                double(rssConnectedKb - rssBaseKb) / count);
    for (auto& p : printers)
        spawn(p->adapter->disconnect(), QStringLiteral("bench disconnect"));
    printers.clear();
    return failed == 0 ? 0 : 2;
}
