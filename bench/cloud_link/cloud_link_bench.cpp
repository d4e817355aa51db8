// N printers' cloud links (hub + key store + client) against the fake Ostrel Cloud on loopback.
//
//   1. key pairs are created for every printer (not measured: "once keys exist"), and ten
//      throwaway clients warm the fake cloud up;
//   2. every client connects (register, then hello with the new serial), connects ramped over
//      --ramp-ms; connect-to-authenticated is timed per client;
//   3. for --seconds, every client sends one status pair per second (a temperature change the
//      client must report at once); the bridge process's CPU time is measured over that window;
//   4. RSS per printer = (RSS with every client authenticated - RSS before the first hub) / N;
//   5. the reference in the same run: N Node socket.io-client sockets (node-peer/peer.js) connect
//      to the same fake cloud and send the same pairs on the same schedule for --seconds; the Node
//      process's CPU time over its window is set beside the bridge's, with their ratio.
//
// Options: --printers N (200), --seconds S (60), --ramp-ms MS (2000), --keys-dir DIR (keep the key
// pairs there between runs; default: a temporary folder), --tick-groups G (N: the timers that drive
// the state reports; fewer groups leave fewer event-loop wake-ups that are not the cloud link's).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_options.h"
#include "core/app_logger.h"
#include "core/clock.h"
#include "core/task_runner.h"
#include "event_spin.h"
#include "node_socket_peer.h"
#include "ostrel/ostrel_cloud_hub.h"
#include "ostrel/ostrel_socket_client.h"
#include "ostrel/rsa_key_pair_store.h"
#include "process_usage.h"
#include "support/fake_ostrel_cloud.h"

namespace {

struct Printer {
    PrinterConfig config;
    std::unique_ptr<RsaKeyPairStore> keys;
    std::unique_ptr<OstrelCloudHub> hub;
    std::unique_ptr<OstrelSocketClient> client;
    qint64 connectStartMs = -1;
    qint64 authenticatedMs = -1;
    bool keysReady = false;
    bool connectDone = false;
    QString connectError;
    bool hot = false;
    Timer ramp;
};

QCoro::Task<void> makeKeys(Printer* p) {
    co_await p->keys->ensureKeys();
    p->keysReady = true;
}

QCoro::Task<void> connectPrinter(Printer* p) {
    p->connectStartMs = appClock().monotonicMs();
    try {
        co_await p->client->connect();
    } catch (const std::exception& e) {
        p->connectError = errorText(e);
    }
    p->connectDone = true;
}

QCoro::Task<void> stored(QString) {
    co_return;
}

double percentile(std::vector<qint64> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(q * double(values.size() - 1) + 0.5));
    return double(values[index]);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int count = option(args, "--printers", 200);
    const int seconds = option(args, "--seconds", 60);
    const int rampMs = option(args, "--ramp-ms", 2000);
    const int groups = std::clamp(option(args, "--tick-groups", count), 1, std::max(1, count));
    appLog().setConsoleEnabled(false);

    FakeOstrelCloud cloud;
    QString error;
    if (!cloud.start(&error)) {
        std::fprintf(stderr, "fake cloud: %s\n", qPrintable(error));
        return 1;
    }
    // Count the frequent events without a report line each.
    cloud.configure(Json{{"quiet",
                          {"status", "statusUpdate", "ostrelBoxPrinterType", "capabilities",
                           "customCommandList", "setVersion", "hello", "register"}}});
    QTemporaryDir dir;
    const int keysArg = int(args.indexOf("--keys-dir"));
    const QString keysRoot = keysArg >= 0 && keysArg + 1 < args.size() ? args[keysArg + 1] : dir.path();
    const long rssBaseKb = procStatusKb("VmRSS:");

    std::vector<std::unique_ptr<Printer>> printers;
    for (int i = 0; i < count; ++i) {
        auto p = std::make_unique<Printer>();
        p->config.id = QStringLiteral("bench-%1").arg(i);
        p->config.type = PrinterType::bambu;
        p->config.lanSerial = QStringLiteral("01P00A%1").arg(i, 9, 10, QLatin1Char('0'));
        p->config.ipAddress = QStringLiteral("192.0.2.%1").arg(1 + i % 250);
        p->config.model = QStringLiteral("P1S");
        const QString keyDir = keysRoot + QStringLiteral("/keys/") + p->config.id;
        p->keys = std::make_unique<RsaKeyPairStore>(keyDir + "/public.pem", keyDir + "/private.pem");
        printers.push_back(std::move(p));
    }

    // 1. Key pairs (thread pool).
    QElapsedTimer phase;
    phase.start();
    for (auto& p : printers)
        spawn(makeKeys(p.get()), "bench keys");
    if (!spin(
            [&] {
                return std::all_of(printers.begin(), printers.end(), [](auto& p) { return p->keysReady; });
            },
            600000)) {
        std::fprintf(stderr, "key generation did not finish\n");
        return 1;
    }
    const qint64 keyMs = phase.elapsed();
    const long rssAfterKeysKb = procStatusKb("VmRSS:");

    // Warm-up (not measured): a few full register/hello round trips so that the fake cloud's
    // JavaScript is compiled before the timed connects.
    {
        const int warmups = std::min(10, count);
        std::vector<std::unique_ptr<Printer>> warm;
        for (int i = 0; i < warmups; ++i) {
            auto w = std::make_unique<Printer>();
            w->config = printers[size_t(i)]->config;
            w->config.id += QStringLiteral("-warm");
            w->hub = std::make_unique<OstrelCloudHub>(Credentials{"bench@example.org", "0000"}, nullptr,
                                                      cloud.url());
            OstrelSocketClient::Callbacks cb;
            cb.onRegistered = [](QString serial) { return stored(serial); };
            w->client = std::make_unique<OstrelSocketClient>(*w->hub, w->config, *printers[size_t(i)]->keys,
                                                             std::move(cb), false);
            spawn(connectPrinter(w.get()), "bench warm-up");
            warm.push_back(std::move(w));
        }
        spin([&] { return std::all_of(warm.begin(), warm.end(), [](auto& w) { return w->connectDone; }); },
             60000);
        for (auto& w : warm)
            spawn(w->client->disconnect(), "bench warm-up disconnect");
        spin([] { return false; }, 300);
    }

    // 2. Connect, register, hello.
    for (int i = 0; i < count; ++i) {
        Printer* p = printers[size_t(i)].get();
        p->hub =
            std::make_unique<OstrelCloudHub>(Credentials{"bench@example.org", "0000"}, nullptr, cloud.url());
        OstrelSocketClient::Callbacks cb;
        cb.onAuthChanged = [p](bool authenticated) {
            if (authenticated && p->authenticatedMs < 0)
                p->authenticatedMs = appClock().monotonicMs();
        };
        cb.buildStatus = [p] {
            Json m = Json::object();
            m["serialNumber"] = toStd(p->config.cloudSerial.value_or(p->config.lanSerial));
            m["status"] = 3;
            m["progress"] = "Printing";
            m["progressDetail"] = "Printing Job: J1 Percent Complete: 42.0%";
            m["tool0"] = p->hot ? 215.4 : 209.87;
            m["targetTool0"] = 215;
            m["bed"] = 60.0;
            m["targetBed"] = 60;
            m["printSeconds"] = 1234;
            m["estimatedTime"] = 2345;
            m["jobId"] = "J1";
            m["filamentUsed"] = 456;
            m["bytesRead"] = 0;
            m["fileSize"] = 123456;
            return m;
        };
        cb.buildStatusUpdate = [p] {
            Json m = Json::object();
            m["serialNumber"] = toStd(p->config.cloudSerial.value_or(p->config.lanSerial));
            m["status"] = 3;
            m["progress"] = "0";
            m["progressDetail"] = "printer:42%";
            m["estimatedTime"] = 2345;
            m["filamentUsed"] = 456;
            m["printSeconds"] = 1234;
            m["bytesRead"] = 0;
            m["fileSize"] = 123456;
            m["startTime"] = 1760000000000LL;
            m["temperature"] = p->hot ? 215.4 : 209.87;
            m["targetTemperature"] = 215;
            m["temperature_bed"] = 60.0;
            m["targetTemperature_bed"] = 60;
            m["door"] = 0;
            m["file"] = "J1";
            m["jobId"] = "J1";
            m["jobID"] = "J1";
            return m;
        };
        cb.onRegistered = [](QString serial) { return stored(serial); };
        p->client = std::make_unique<OstrelSocketClient>(*p->hub, p->config, *p->keys, std::move(cb), false);
        p->ramp = appClock().singleShot(Duration(qint64(rampMs) * i / std::max(1, count)),
                                        [p] { spawn(connectPrinter(p), "bench connect"); });
    }
    const bool connected = spin(
        [&] { return std::all_of(printers.begin(), printers.end(), [](auto& p) { return p->connectDone; }); },
        120000);
    std::vector<qint64> authTimes;
    int failures = 0;
    for (auto& p : printers) {
        if (p->authenticatedMs >= 0)
            authTimes.push_back(p->authenticatedMs - p->connectStartMs);
        else
            ++failures;
    }
    if (!connected || failures) {
        std::fprintf(stderr, "%d of %d clients did not authenticate\n", failures, count);
        for (auto& p : printers)
            if (!p->connectError.isEmpty()) {
                std::fprintf(stderr, "first error: %s\n", qPrintable(p->connectError));
                break;
            }
    }
    spin([] { return false; }, 12000); // let the staggered post-authentication set-up finish
    const long rssConnectedKb = procStatusKb("VmRSS:");

    // 3. One status pair per client per second, driven by `groups` timers spread over the second
    //    (groups = N: every client on its own timer, as independent printers would report).
    const Json before = cloud.command(Json{{"cmd", "stats"}});
    std::vector<Timer> groupRamps;
    std::vector<Timer> groupTicks(static_cast<size_t>(groups));
    auto tickGroup = [&printers, groups](int g) {
        for (size_t i = size_t(g); i < printers.size(); i += size_t(groups)) {
            Printer* p = printers[i].get();
            p->hot = !p->hot;
            PrinterRuntimeState s;
            s.ostrelStatusCode = 3;
            s.nozzleTemp = p->hot ? 215.4 : 209.87;
            s.bedTemp = 60.0;
            s.gcodeState = QStringLiteral("RUNNING");
            p->client->notifyPrinterState(s);
        }
    };
    for (int g = 0; g < groups; ++g) {
        groupRamps.push_back(
            appClock().singleShot(Duration(1000LL * g / groups), [&groupTicks, tickGroup, g] {
                groupTicks[size_t(g)] =
                    appClock().periodic(std::chrono::seconds(1), [tickGroup, g] { tickGroup(g); });
            }));
    }
    const double cpuStart = cpuSeconds();
    QElapsedTimer window;
    window.start();
    runFor(seconds * 1000);
    const double cpuUsed = cpuSeconds() - cpuStart;
    const double wall = double(window.elapsed()) / 1000.0;
    groupTicks.clear();
    spin([] { return false; }, 500);
    const Json after = cloud.command(Json{{"cmd", "stats"}});
    const long statusSent = after["counts"].value("status", 0L) - before["counts"].value("status", 0L);
    const long updatesSent =
        after["counts"].value("statusUpdate", 0L) - before["counts"].value("statusUpdate", 0L);
    const long rssPeakKb = procStatusKb("VmHWM:");

    // 5. The Node socket.io-client reference, same fake cloud, same pairs, same schedule. The
    //    bridge's clients leave first, so that the cloud serves the peer alone.
    for (auto& p : printers)
        spawn(p->client->disconnect(), "bench disconnect");
    spin([] { return false; }, 1000);
    NodeSocketPeer peer;
    QString peerError;
    std::optional<Json> peerReady = peer.start(cloud.url(), count, groups, rampMs, &peerError);
    const Json peerBefore = cloud.command(Json{{"cmd", "stats"}});
    std::optional<Json> peerDone;
    if (peerReady) {
        spin([] { return false; }, 2000);
        peerDone = peer.run(seconds, &peerError);
    }
    const Json peerAfter = cloud.command(Json{{"cmd", "stats"}});
    peer.stop();

    std::printf("cloud link benchmark: %d printers, %d s of status (%d tick groups), fake Ostrel Cloud on "
                "127.0.0.1\n",
                count, seconds, groups);
    std::printf("key generation (not measured below): %.1f s for %d pairs\n", double(keyMs) / 1000.0, count);
    std::printf(
        "connect-to-authenticated (register + hello, ramp %d ms): median %.0f ms, p99 %.0f ms, max %.0f ms, "
        "failures %d\n",
        rampMs, percentile(authTimes, 0.5), percentile(authTimes, 0.99), percentile(authTimes, 1.0),
        failures);
    std::printf(
        "status pairs received by the cloud: %ld status + %ld statusUpdate (expected about %d each)\n",
        statusSent, updatesSent, count * seconds);
    const double bridgeShare = 100.0 * cpuUsed / wall;
    std::printf("bridge CPU: %.2f s over %.1f s = %.2f %% of one core, %.1f us per pair\n", cpuUsed, wall,
                bridgeShare, statusSent > 0 ? 1e6 * cpuUsed / double(statusSent) : 0.0);
    if (peerDone) {
        const double peerCpu =
            double(peerDone->value("cpuUserUs", 0.0) + peerDone->value("cpuSystemUs", 0.0)) / 1e6;
        const double peerWall = peerDone->value("wallMs", 1.0) / 1000.0;
        const double peerShare = 100.0 * peerCpu / peerWall;
        const long peerStatus =
            peerAfter["counts"].value("status", 0L) - peerBefore["counts"].value("status", 0L);
        const long peerUpdates =
            peerAfter["counts"].value("statusUpdate", 0L) - peerBefore["counts"].value("statusUpdate", 0L);
        std::vector<qint64> peerConnects;
        for (const Json& ms : peerReady->value("connectMs", Json::array()))
            peerConnects.push_back(qint64(ms.get<double>()));
        std::printf("node socket.io-client peer (%d sockets, same pairs and schedule): %ld status + %ld "
                    "statusUpdate received, connect-to-welcome median %.0f ms, failures %d\n",
                    count, peerStatus, peerUpdates, percentile(peerConnects, 0.5),
                    peerReady->value("failures", 0));
        std::printf("peer sent %ld pairs; %d sockets connected at the end, drops %s\n",
                    peerDone->value("pairs", 0L), peerDone->value("connected", 0),
                    peerDone->value("drops", Json::object()).dump().c_str());
        std::printf("peer CPU: %.2f s over %.1f s = %.2f %% of one core, %.1f us per pair; RSS per socket "
                    "%.1f KiB (connected - base) / N\n",
                    peerCpu, peerWall, peerShare, peerStatus > 0 ? 1e6 * peerCpu / double(peerStatus) : 0.0,
                    (peerReady->value("rssBytes", 0.0) - peerReady->value("rssBaseBytes", 0.0)) / 1024.0 /
                        count);
        std::printf("bridge / peer CPU: %.2f %% / %.2f %% = %.2fx\n", bridgeShare, peerShare,
                    peerShare > 0 ? bridgeShare / peerShare : 0.0);
    } else {
        std::printf("node socket.io-client peer: not measured (%s)\n", qPrintable(peerError));
    }
    std::printf("RSS: base %ld KiB, after keys %ld KiB, all connected %ld KiB, peak %ld KiB\n", rssBaseKb,
                rssAfterKeysKb, rssConnectedKb, rssPeakKb);
    std::printf("RSS per printer: %.1f KiB (connected - base) / N, %.1f KiB (connected - after keys) / N\n",
                double(rssConnectedKb - rssBaseKb) / count, double(rssConnectedKb - rssAfterKeysKb) / count);

    printers.clear();
    cloud.stop();
    return 0;
}
