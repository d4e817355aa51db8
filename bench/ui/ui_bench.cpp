// The desktop window under load: N printers (scripted drivers behind the real manager and
// sessions) in the printers table of the real window, each reporting a status change every second,
// spread evenly over the second (progress, temperatures, and every 7th report a change of state
// that moves the printer between the summary counts).
//
// Measured over --seconds after a warm-up:
//   - the longest event-loop stall: a precise 5 ms timer records the largest gap between its ticks
//     beyond its interval (goal: none over 50 ms), and how many gaps exceeded 50 ms;
//   - the process's CPU share (user + system time / wall time; goal: under 15 % of one core).
// On a loaded machine a gap can also be time the scheduler gave to other processes: each gap also
// records the CPU time the event-loop thread used in it, and the longest "busy" gap (that CPU time)
// shows how long the app itself ran without returning to the loop.
//
// Options: --printers N (200), --seconds S (30), --page printers|tools|credentials|about (printers),
// --show-gaps MS (print every gap in which the loop thread ran longer than MS, with its time).
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "core/app_logger.h"
#include "core/task_runner.h"
#include "ostrel/lan_mjpeg_server.h"
#include "platform/credential_store.h"
#include "platform/file_store.h"
#include "services/fake_printer_adapter.h"
#include "services/fd_watchdog.h"
#include "services/roredi_manager.h"
#include "support/coro_test.h"
#include "ui/app_shell.h"
#include "ui/desktop_agent.h"
#include "ui/fake_discovery_finders.h"
#include "ui/ostrel_roredi_app.h"

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of the calling thread (the event loop's), in milliseconds.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Runs the event loop until `done` or `timeoutMs`, checking `done` every 50 ms.
bool spin(const std::function<bool()>& done, int timeoutMs) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(50);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

int option(const QStringList& args, const QString& name, int fallback) {
    const qsizetype i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
}

QString textOption(const QStringList& args, const QString& name, const QString& fallback) {
    const qsizetype i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
}

// The n-th report of a printer: a print in progress whose temperatures and times move every time;
// every 7th report the printer drops to LAN only (or back), and every 11th one carries a cloud error.
PrinterRuntimeState report(int printer, int n) {
    PrinterRuntimeState s;
    s.reportedAt = QDateTime::currentDateTime();
    s.state = RorediConnectionState::lanOnly;
    s.nozzleTemp = 215.0 + (n % 10) * 0.1;
    s.nozzleTarget = 215.0;
    s.bedTemp = 60.0 + (n % 5) * 0.2;
    s.bedTarget = 60.0;
    s.printSeconds = n;
    s.estimatedTime = 3600 - n % 3600;
    s.progressDetail = QStringLiteral("Printing %1%").arg((printer + n) % 100);
    s.gcodeState = QStringLiteral("RUNNING");
    s.ostrelStatusCode = OstrelStatus::printing;
    if ((n / 7 + printer) % 2 == 0) {
        s.state = RorediConnectionState::online;
        s.cloudConnected = true;
    }
    if (n % 11 == 10)
        s.cloudError = QStringLiteral("Cloud rejected the status update");
    return s;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Sessions stay on loopback: the cloud address answers nothing and no account is stored.
    qputenv("ROREDI_STATUS_SERVER", "http://127.0.0.1:9");
    qputenv("ROREDI_LAN_PORT", "0");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int count = option(args, QStringLiteral("--printers"), 200);
    const int seconds = option(args, QStringLiteral("--seconds"), 30);
    const int showGapsMs = option(args, QStringLiteral("--show-gaps"), 0);
    const QString pageName = textOption(args, QStringLiteral("--page"), QStringLiteral("printers"));
    AppLogger::instance().setConsoleEnabled(false);

    QTemporaryDir data;
    CredentialStore store(std::make_shared<FileStore>(data.path() + QStringLiteral("/settings.json")),
                          data.path());
    QList<PrinterConfig> configs;
    for (int i = 0; i < count; ++i) {
        PrinterConfig c;
        c.id = QStringLiteral("printer-%1").arg(i);
        c.type = i % 3 == 2 ? PrinterType::prusa : PrinterType::bambu;
        c.lanSerial = QStringLiteral("01S00C%1").arg(i, 9, 10, QLatin1Char('0'));
        c.ipAddress = QStringLiteral("127.0.0.1");
        c.accessCredential = QStringLiteral("31415926");
        c.model = i % 3 == 2 ? QStringLiteral("MK4") : QStringLiteral("X1C");
        if (i % 2 == 0)
            c.cloudSerial = QStringLiteral("BMBU%1").arg(i, 6, 10, QLatin1Char('0'));
        configs.append(c);
    }
    runTask(store.savePrinters(configs));

    std::map<QString, FakePrinterAdapter*> adapters;
    RorediManager manager(store);
    manager.mjpegServer().setListenAddress(QHostAddress::LocalHost);
    // No network interface: the watch for moved printers never sends anything.
    manager.setDiscoveryFinders(std::make_shared<FakeDiscoveryFinders>());
    manager.setPrinterChecks(std::make_shared<FakePrinterChecks>());
    manager.setAdapterFactory([&adapters](const PrinterConfig& config, PrinterAdapterCallbacks cb) {
        auto fake = std::make_unique<FakePrinterAdapter>(std::move(cb));
        adapters[config.id] = fake.get();
        return fake;
    });
    runTask(manager.initialize());

    DesktopAgent agent;
    OstrelRorediApp ui(app, manager, manager.fdWatchdog(), agent);
    AppShell* shell = ui.shell();
    const QStringList pages{QStringLiteral("credentials"), QStringLiteral("printers"),
                            QStringLiteral("tools"), QStringLiteral("about")};
    shell->selectPage(std::max<int>(0, int(pages.indexOf(pageName))));
    shell->show();

    QStringList ids;
    for (const PrinterConfig& c : configs)
        ids.append(c.id);
    if (!spin([&] { return int(adapters.size()) == count; }, 20000)) {
        std::fprintf(stderr, "only %d of %d drivers started\n", int(adapters.size()), count);
        return 1;
    }
    std::vector<int> reports(size_t(count), 0);
    for (int i = 0; i < count; ++i)
        adapters[ids[i]]->sendSnapshot(report(i, 0));
    spin([] { return false; }, 2000);

    // Each tick of the feeder sends the reports that are due: printer i reports at i/N of every
    // second.
    QElapsedTimer clock;
    clock.start();
    long sent = 0;
    long dropped = 0;
    int next = 0;
    qint64 round = 0;
    QTimer feeder;
    feeder.setTimerType(Qt::PreciseTimer);
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        // A process that cannot keep up skips what is over a second late (counted as dropped).
        while (round * 1'000'000'000LL + qint64(next) * 1'000'000'000LL / count < now - 1'000'000'000LL) {
            ++dropped;
            if (++next == count) {
                next = 0;
                ++round;
            }
        }
        while (round * 1'000'000'000LL + qint64(next) * 1'000'000'000LL / count <= now) {
            const auto it = adapters.find(ids[next]);
            if (it != adapters.end())
                it->second->sendSnapshot(report(next, ++reports[size_t(next)]));
            ++sent;
            if (++next == count) {
                next = 0;
                ++round;
            }
        }
    });
    feeder.start(5);
    spin([] { return false; }, 3000); // warm-up

    const int probeMs = 5;
    qint64 lastTick = clock.nsecsElapsed();
    double lastCpuMs = threadCpuMs();
    double longestStallMs = 0;
    double longestStallCpuMs = 0;
    double longestBusyMs = 0;
    int stallsOver50 = 0;
    int busyOver50 = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double stall = double(now - lastTick) / 1e6 - probeMs;
        const double cpuNow = threadCpuMs();
        const double busy = cpuNow - lastCpuMs;
        lastTick = now;
        lastCpuMs = cpuNow;
        if (stall > longestStallMs) {
            longestStallMs = stall;
            longestStallCpuMs = busy;
        }
        longestBusyMs = std::max(longestBusyMs, busy);
        if (showGapsMs > 0 && busy > showGapsMs)
            std::printf("gap at %.3f s: %.1f ms, %.1f ms of it on the CPU\n", double(now) / 1e9, stall, busy);
        if (stall > 50)
            ++stallsOver50;
        if (busy > 50)
            ++busyOver50;
    });
    const long sentBefore = sent;
    const long droppedBefore = dropped;
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    lastTick = clock.nsecsElapsed();
    lastCpuMs = threadCpuMs();
    probe.start(probeMs);
    spin([] { return false; }, seconds * 1000);
    probe.stop();
    const double cpu = cpuSeconds() - cpuBefore;
    const double elapsed = double(wall.nsecsElapsed()) / 1e9;
    feeder.stop();

    std::printf("printers=%d page=%s seconds=%.1f reports=%ld (%.0f/s) cpu=%.1f%% of one core "
                "longest-stall=%.1f ms (%.1f ms of it on the CPU) stalls-over-50ms=%d longest-busy=%.1f ms "
                "busy-over-50ms=%d dropped=%ld platform=%s\n",
                count, qPrintable(pageName), elapsed, sent - sentBefore, double(sent - sentBefore) / elapsed,
                100.0 * cpu / elapsed, longestStallMs, longestStallCpuMs, stallsOver50, longestBusyMs,
                busyOver50, dropped - droppedBefore, qPrintable(QApplication::platformName()));
    agent.attachWindow(nullptr);
    runTask(manager.stopAll());
    return 0;
}
