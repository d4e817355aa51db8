// The Moonraker and PrusaLink scans of SubnetScanner, and the probe of one address.
#include "discovery/subnet_scanner.h"

#include <memory>

#include "core/json.h"
#include "core/one_shot.h"
#include "core/task_runner.h"
#include "printers/moonraker/moonraker_http.h"
#include "printers/prusa/prusa_link_auth.h"
#include "printers/prusa/prusa_link_http.h"

namespace {

using namespace std::chrono_literals;

// Pause after each batch, about one 60 Hz frame long, so other work on the event loop gets a turn
// between batches.
constexpr Duration uiPause = 16ms;
// At most this many probes run at once. A /24 of 254 hosts runs as 8 batches: seven of 32 and a
// last one of 30.
constexpr int batchSize = 32;
// Connect timeout for the TCP port knock during subnet scans. The single-host probe uses
// singlePrusaStep for its knock instead.
constexpr Duration scanKnock = 400ms;
// Per-request timeout for the PrusaLink HTTP steps in a subnet scan. probeHost asks one address,
// so it gets the longer singlePrusaStep for both knock and step.
constexpr Duration scanPrusaStep = 2s;
constexpr Duration singlePrusaStep = 3s;

// Probes of one batch, run at once; `done` completes when the last one has ended.
template <typename Result> struct Batch {
    // Must be set to the slice size before any probe is spawned. Each probe's finish() counts it
    // down, and reaching zero completes `done`.
    int pending = 0;
    // Filled in the order probes end, not in host order.
    QList<Result> results;
    OneShot<void> done;

    // Each probe calls this exactly once, also when it failed, so `done` fires once all of them
    // have ended.
    void finish() {
        if (--pending == 0)
            done.complete();
    }
};

QCoro::Task<void> knockMoonraker(QString host, std::shared_ptr<Batch<QString>> batch) {
    bool open = false;
    try {
        // A failing or throwing connect counts as closed, and finish() still runs, so one bad host
        // cannot stall the batch.
        open = co_await SubnetScanner::isPortOpen(host, quint16(MoonrakerHttp::port), scanKnock);
    } catch (const std::exception&) {
    }
    if (open)
        batch->results.append(host);
    batch->finish();
}

// Scan-wide PrusaLink settings, copied into every probe of the scan.
struct PrusaAsk {
    std::optional<PrusaAuthMode> authMode;
    QString password;
    QString username;
    // Port 80 makes the target the bare host; any other port is appended as host:port.
    quint16 httpPort = 80;
};

QCoro::Task<void> askPrusa(QString host, PrusaAsk ask, std::shared_ptr<Batch<DiscoveredDevice>> batch) {
    std::optional<DiscoveredDevice> device;
    try {
        // Exceptions here, including DiscoveryCancelledException rethrown by probePrusaHost, are
        // dropped so that finish() is always reached.
        device = co_await SubnetScanner::probePrusaHost(host, ask.authMode, ask.password, ask.username,
                                                        scanKnock, scanPrusaStep, ask.httpPort);
    } catch (const std::exception&) {
    }
    if (device)
        batch->results.append(*device);
    batch->finish();
}

// Keeps the order from hostsFromCidr and drops hosts whose exact string is in skipHosts.
QStringList hostsLeft(const QString& cidr, const QSet<QString>& skipHosts) {
    QStringList hosts;
    for (const QString& host : SubnetScanner::hostsFromCidr(cidr)) {
        if (!skipHosts.contains(host))
            hosts.append(host);
    }
    return hosts;
}

} // namespace

// Runs in two phases: a cheap TCP knock on the Moonraker port for every host, in batches, then the
// full MoonrakerProbe one host at a time, only for hosts whose port was open.
QCoro::Task<QList<MoonrakerHost>> SubnetScanner::scanMoonrakerSubnet(QString cidr,
                                                                     DiscoveryToken cancellation,
                                                                     ScanProgress onProgress,
                                                                     QSet<QString> skipHosts) {
    const QStringList hosts = hostsLeft(cidr, skipHosts);
    const int total = int(hosts.size());
    if (total == 0) {
        // Reports 0 of 0 so a progress display can still reach its end when nothing is left to
        // scan.
        if (onProgress)
            onProgress(0, 0);
        co_return {};
    }
    Clock& clock = appClock();
    QStringList candidates;
    for (int start = 0; start < total; start += batchSize) {
        // Cancellation is checked only between batches; a running batch always finishes first.
        throwIfCancelled(cancellation);
        auto batch = std::make_shared<Batch<QString>>();
        // mid() clamps the last slice: with 254 hosts, start 224 gives the final 30.
        const QStringList slice = hosts.mid(start, batchSize);
        batch->pending = int(slice.size());
        for (const QString& host : slice)
            spawn(knockMoonraker(host, batch), QStringLiteral("Moonraker port probe"));
        co_await batch->done.wait();
        candidates += batch->results;
        if (onProgress)
            onProgress(std::min(start + batchSize, total), total);
        co_await clock.sleep(uiPause);
    }

    QList<MoonrakerHost> found;
    for (const QString& host : candidates) {
        // In the second phase cancellation is checked before each full probe, since these run one
        // after another.
        throwIfCancelled(cancellation);
        const auto probe = co_await MoonrakerProbe::probe(host);
        if (probe)
            found.append(MoonrakerHost{host, *probe});
    }
    co_return found;
}

QCoro::Task<std::optional<DiscoveredDevice>>
SubnetScanner::probePrusaHost(QString host, std::optional<PrusaAuthMode> authMode, QString password,
                              QString username, Duration knockTimeout, Duration stepTimeout,
                              quint16 httpPort) {
    // DiscoveryCancelledException passes through; every other failure means "no PrusaLink device
    // here".
    try {
        // A host without a web server is passed over at once instead of holding a request open.
        const bool open = co_await isPortOpen(host, httpPort, knockTimeout);
        if (!open)
            co_return std::nullopt;
        // For example, port 8080 gives "host:8080".
        const QString target = httpPort == 80 ? host : host + QLatin1Char(':') + QString::number(httpPort);
        // A password of only whitespace counts as none. The password itself is passed untrimmed;
        // only the username is trimmed.
        if (!password.trimmed().isEmpty()) {
            PrusaLinkCredentials credentials;
            credentials.accessCredential = password;
            if (!username.trimmed().isEmpty())
                credentials.prusaUsername = username.trimmed();
            credentials.authMode = authMode;
            // Asks without the secret first; only a PrusaLink answer lets it leave.
            co_return co_await PrusaLinkAuth::discoverDevice(credentials, target, stepTimeout);
        }
        // Without a password, the info endpoint is asked anonymously with empty credentials.
        PrusaLinkHttp http(target, PrusaLinkCredentials{});
        const PrusaLinkHttpResponse response = co_await http.get(QStringLiteral("/api/v1/info"), stepTimeout);
        // Any other status, including an authentication refusal, gives no device.
        if (response.statusCode != 200)
            co_return std::nullopt;
        const Json info = parseJsonOrDiscarded(response.body.toUtf8());
        if (!info.is_object())
            co_return std::nullopt;
        co_return PrusaLinkAuth::deviceFromInfoJson(info, target);
    } catch (const DiscoveryCancelledException&) {
        throw;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Takes no cancellation token and reports no progress; every host in the CIDR is asked, with none
// skipped.
QCoro::Task<QList<DiscoveredDevice>> SubnetScanner::scanPrusaSubnet(QString cidr,
                                                                    std::optional<PrusaAuthMode> authMode,
                                                                    QString password, QString username,
                                                                    quint16 httpPort) {
    const QStringList hosts = hostsFromCidr(cidr);
    const PrusaAsk ask{authMode, password, username, httpPort};
    Clock& clock = appClock();
    // The first-seen order of serials, kept apart from the hash so the result keeps discovery
    // order.
    QStringList serials;
    QHash<QString, DiscoveredDevice> devices;
    for (int start = 0; start < int(hosts.size()); start += batchSize) {
        auto batch = std::make_shared<Batch<DiscoveredDevice>>();
        const QStringList slice = hosts.mid(start, batchSize);
        batch->pending = int(slice.size());
        for (const QString& host : slice)
            spawn(askPrusa(host, ask, batch), QStringLiteral("PrusaLink probe"));
        co_await batch->done.wait();
        for (const DiscoveredDevice& device : batch->results) {
            // When two hosts report one serial, the entry keeps the first host's position but
            // holds the later device's data.
            if (!devices.contains(device.serial))
                serials.append(device.serial);
            devices.insert(device.serial, device);
        }
        co_await clock.sleep(uiPause);
    }
    QList<DiscoveredDevice> result;
    for (const QString& serial : serials)
        result.append(devices.value(serial));
    co_return result;
}

// Runs the Bambu check and then the Prusa check one after the other; both findings are returned if
// both answer.
QCoro::Task<QList<DiscoveredDevice>> SubnetScanner::probeHost(QString host, bool tryBambu, bool tryPrusa,
                                                              QString password, QString username,
                                                              BambuScanPorts ports, quint16 httpPort) {
    QList<DiscoveredDevice> found;
    if (tryBambu) {
        const auto bambu = co_await probeBambuHost(host, ports);
        if (bambu)
            found.append(*bambu);
    }
    if (tryPrusa) {
        // With no auth mode known for a lone address, the longer 3 s timeout is used for both the
        // knock and each step.
        const auto prusa = co_await probePrusaHost(host, std::nullopt, password, username, singlePrusaStep,
                                                   singlePrusaStep, httpPort);
        if (prusa)
            found.append(*prusa);
    }
    co_return found;
}
