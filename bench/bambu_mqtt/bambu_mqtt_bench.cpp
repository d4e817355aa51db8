// Many Bambu printers on one broker: one BambuMqttClient per simulated printer, every printer
// sending a full report of about 10 KB once per second. Measures the bridge process (broker and
// simulator are separate processes): CPU share of one core, RSS, and two latencies:
// - arrival -> onSnapshot: from the event loop dispatching the readable sockets (an application
//   event filter sees the event of the notifier of the connections' shared epoll set) to
//   onSnapshot, i.e. TLS, MQTT, JSON, snapshot merge; when several sockets are ready at once, a
//   later one's figure includes the handling of those before it;
// - publish -> onSnapshot: from the simulator's publish (its stamp in the report), which adds the
//   Python publisher and the broker hop. A plain MQTT subscriber alongside shows that share.
// In the same run and window, a Python bridge (python-peer/paho_bridge.py: one paho client per
// printer, json.loads and a dict merge per report) subscribes to the same reports of the same
// broker; its CPU share and RSS are printed beside the bridge's, with their ratio (--no-peer
// leaves it out, e.g. under a profiler).
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/app_logger.h"
#include "core/task_runner.h"
#include "event_spin.h"
#include "net/mqtt_connection.h"
#include "paho_bridge_peer.h"
#include "printers/bambu/bambu_mqtt_client.h"
#include "process_usage.h"
#include "support/bambu_printer_peer.h"
#include "support/coro_test.h"

namespace {

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Milliseconds since the "sent:<ns>" stamp in a text.
std::optional<double> latencyMs(const QString& text, qint64 at) {
    if (!text.startsWith(QLatin1String("sent:")))
        return std::nullopt;
    bool ok = false;
    const qint64 sent = text.mid(5).toLongLong(&ok);
    return ok ? std::optional<double>((at - sent) / 1e6) : std::nullopt;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

QCoro::Task<void> connectOne(BambuMqttClient* client, int* done, int* failed) {
    try {
        co_await client->connect();
    } catch (...) {
        ++*failed;
    }
    ++*done;
}

// Remembers when the event loop last dispatched a socket notifier.
class ArrivalFilter : public QObject {
public:
    std::chrono::steady_clock::time_point last;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::SockAct)
            last = std::chrono::steady_clock::now();
        return false;
    }
};

int intArg(const QStringList& args, const QString& name, int fallback) {
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // progress lines show while it runs
    const QStringList args = app.arguments();
    const int printers = intArg(args, QStringLiteral("--printers"), 200);
    const int seconds = intArg(args, QStringLiteral("--seconds"), 30);
    const int size = intArg(args, QStringLiteral("--size"), 10240);
    const bool withPeer = !args.contains(QStringLiteral("--no-peer"));
    appLog().setConsoleEnabled(false);

    BambuPrinterPeer::Options options;
    options.serials.clear();
    for (int i = 0; i < printers; ++i)
        options.serials << QStringLiteral("01S00B%1").arg(i, 9, 10, QLatin1Char('0'));
    BambuPrinterPeer peer(options);
    peer.start();
    peer.controlSync({{"op", "set"}, {"print", {{"fun", "0"}}}});
    std::printf("broker and simulator up on %s:8883 with %d printers\n", qPrintable(peer.address()),
                printers);

    std::vector<double> latencies;
    std::vector<double> handling;
    long snapshots = 0;
    bool measuring = false;
    ArrivalFilter arrival;
    app.installEventFilter(&arrival);
    std::vector<std::unique_ptr<BambuMqttClient>> clients;
    for (const QString& serial : options.serials) {
        BambuMqttClient::Callbacks cb;
        cb.onSnapshot = [&latencies, &handling, &snapshots, &measuring,
                         &arrival](const BambuPrinterSnapshot& s) {
            const qint64 at = nowNs();
            if (!measuring || !s.subtaskName)
                return;
            ++snapshots;
            handling.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - arrival.last)
                    .count());
            if (auto ms = latencyMs(*s.subtaskName, at))
                latencies.push_back(*ms);
        };
        clients.push_back(std::make_unique<BambuMqttClient>(peer.address(), serial, options.accessCode,
                                                            std::nullopt, std::function<QString()>{}, cb));
    }
    int done = 0, failed = 0;
    const auto connectStart = std::chrono::steady_clock::now();
    for (auto& c : clients)
        spawn(connectOne(c.get(), &done, &failed), QStringLiteral("bench connect"));
    waitUntil([&] { return done == printers; }, 120000);
    const double connectSecs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - connectStart).count();
    std::printf("connected %d/%d clients in %.2f s (%d failed)\n", done - failed, printers, connectSecs,
                failed);
    if (failed > 0 || done < printers)
        return 1;

    PahoBridgePeer python;
    if (withPeer) {
        QString error;
        if (!python.start(peer.address(), 8883, options.serials, options.accessCode, &error)) {
            std::printf("the Python peer did not start: %s\n", qPrintable(error));
            return 1;
        }
        std::printf("Python peer: %d paho clients subscribed\n", printers);
    }

    peer.control({{"op", "stream"}, {"interval", 1.0}, {"size", size}});
    // The simulator builds every printer's report first (seconds for 200 on a loaded machine).
    if (!peer.waitForEvent(QStringLiteral("streaming"), 1, 120000)) {
        std::printf("the simulator did not start streaming\n");
        return 1;
    }
    std::printf("streaming; 5 s warm-up, then %d s measured\n", seconds);
    runFor(5000); // warm-up
    const qint64 rssBefore = procStatusKb("VmRSS:");

    // Phase 1: the clients (and the Python peer in its own process).
    QString peerError;
    const std::optional<Json> peerStats0 = withPeer ? python.stats(&peerError) : std::nullopt;
    measuring = true;
    const double cpu0 = cpuSeconds();
    const double peerCpu0 = python.cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    runFor(seconds * 1000);
    const double cpu = cpuSeconds() - cpu0;
    const double peerCpu = python.cpuSeconds() - peerCpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    measuring = false;
    const std::optional<Json> peerStats1 = withPeer ? python.stats(&peerError) : std::nullopt;
    const qint64 rss = procStatusKb("VmRSS:");
    const qint64 hwm = procStatusKb("VmHWM:");
    const qint64 peerRss = python.statusKb("VmRSS:");
    const qint64 peerHwm = python.statusKb("VmHWM:");
    python.stop();
    const std::vector<double> phase1 = latencies;
    const long reports = snapshots;
    const std::vector<double> handling1 = handling;

    // Phase 2: a plain subscriber alongside, for the transport's share of the latency.
    std::vector<double> raw;
    MqttConnection plain;
    QObject::connect(&plain, &MqttConnection::messageReceived,
                     [&](const QString&, const QByteArray& payload) {
                         const qint64 at = nowNs();
                         const int i = payload.indexOf("\"sent:");
                         if (i < 0)
                             return;
                         const int end = payload.indexOf('"', i + 1);
                         if (auto ms = latencyMs(QString::fromLatin1(payload.mid(i + 1, end - i - 1)), at))
                             raw.push_back(*ms);
                     });
    MqttConnectOptions o;
    o.host = peer.address();
    o.port = 8883;
    o.clientId = QStringLiteral("bench-baseline");
    o.username = QStringLiteral("bblp");
    o.password = options.accessCode;
    o.tls = true;
    o.acceptAnyCertificate = true;
    runTask(plain.connectToBroker(o));
    plain.subscribe(QStringLiteral("device/+/report"), 0);
    latencies.clear();
    measuring = true;
    runFor(10000);
    measuring = false;

    std::printf("\n%d printers, one ~%d B report per printer per second, %d s measured\n", printers, size,
                seconds);
    std::printf("reports handled: %ld (%.1f/s)\n", reports, reports / wall);
    std::printf("CPU: %.2f s in %.2f s = %.1f %% of one core, %.0f us per report\n", cpu, wall,
                100.0 * cpu / wall, reports > 0 ? 1e6 * cpu / reports : 0.0);
    std::printf("RSS: %lld KB after warm-up, %lld KB at the end, peak %lld KB\n",
                static_cast<long long>(rssBefore), static_cast<long long>(rss), static_cast<long long>(hwm));
    if (withPeer) {
        long peerReports = 0;
        if (peerStats0 && peerStats1) {
            peerReports = peerStats1->value("reports", 0L) - peerStats0->value("reports", 0L);
            std::printf("Python peer (paho, json.loads + dict merge): reports handled %ld (%.1f/s), not "
                        "objects %ld\n",
                        peerReports, peerReports / wall, peerStats1->value("bad", 0L));
        } else {
            std::printf("Python peer: no statistics (%s)\n", qPrintable(peerError));
        }
        std::printf(
            "Python peer CPU: %.2f s in %.2f s = %.1f %% of one core, %.0f us per report; RSS %lld KB, "
            "peak %lld KB\n",
            peerCpu, wall, 100.0 * peerCpu / wall, peerReports > 0 ? 1e6 * peerCpu / peerReports : 0.0,
            static_cast<long long>(peerRss), static_cast<long long>(peerHwm));
        std::printf(
            "bridge / Python CPU ratio: %.2f (per report: %.2f)\n", peerCpu > 0 ? cpu / peerCpu : -1.0,
            peerCpu > 0 && reports > 0 && peerReports > 0 ? (cpu / reports) / (peerCpu / peerReports) : -1.0);
    }
    std::printf("arrival -> onSnapshot: median %.3f ms, p90 %.3f ms, p99 %.3f ms\n",
                percentile(handling1, 0.5), percentile(handling1, 0.9), percentile(handling1, 0.99));
    std::printf("publish -> onSnapshot: median %.3f ms, p90 %.3f ms, p99 %.3f ms\n", percentile(phase1, 0.5),
                percentile(phase1, 0.9), percentile(phase1, 0.99));
    std::printf("with a plain subscriber alongside: publish -> onSnapshot median %.3f ms, publish -> plain "
                "subscriber median %.3f ms\n",
                percentile(latencies, 0.5), percentile(raw, 0.5));
    int warnings = 0;
    for (const QString& line : appLog().entries()) {
        if (line.contains(QLatin1String("[WARN]")) || line.contains(QLatin1String("[ERROR]"))) {
            if (++warnings <= 5)
                std::printf("  %s\n", qPrintable(line));
        }
    }
    int simDisconnects = 0;
    for (const Json& e : peer.events())
        simDisconnects += e.value("event", "") == "disconnected" ? 1 : 0;
    std::printf("warnings and errors logged: %d; simulator disconnects: %d\n", warnings, simDisconnects);
    for (auto& c : clients)
        runTask(c->disconnect());
    plain.disconnectFromBroker();
    return 0;
}
