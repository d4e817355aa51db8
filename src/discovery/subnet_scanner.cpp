/*
 * Probes the hosts of one /24 block for Bambu printers by TCP port knocks and SSDP, and probes
 * single hosts for the Bambu ports. Every knock goes through isPortOpen, which holds a shared
 * ProbeSlots slot while connecting, so scans running together share one budget. scanBambuSubnet
 * knocks in batches: each host gets a spawned knock task, and these count down a shared Batch
 * whose last task completes it. The candidates are then confirmed one at a time over SSDP, with a
 * pause after each step so the event loop can run.
 */
#include "discovery/subnet_scanner.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>

#include <memory>

#include "core/one_shot.h"
#include "core/task_runner.h"
#include "discovery/bambu_ssdp_discovery.h"
#include "discovery/probe_slots.h"

namespace {

using namespace std::chrono_literals;

// Pause after each batch and each SSDP confirmation, about one frame, so the window keeps drawing.
constexpr Duration uiPause = 16ms;
// Cap on listed hosts; because the prefix is raised to 24, at most 254 are produced anyway.
constexpr int maxHosts = 1024;

// Knocks on the ports of one host; true when both answer.
QCoro::Task<bool> bambuPortsOpen(QString host, BambuScanPorts ports, Duration timeout) {
    // FTPS is tried first and MQTT only when FTPS answers, so a host without FTPS costs one
    // attempt; the timeout holds per port, so a host can take up to twice the timeout.
    const bool ftpsOpen = co_await SubnetScanner::isPortOpen(host, ports.ftps, timeout);
    if (!ftpsOpen)
        co_return false;
    const bool mqttOpen = co_await SubnetScanner::isPortOpen(host, ports.mqtt, timeout);
    co_return mqttOpen;
}

struct Batch {
    int pending = 0;
    QStringList candidates;
    OneShot<void> done;
};

// Any failure counts as closed, so pending always reaches zero and the batch wait ends; the last
// knock to finish completes it.
QCoro::Task<void> knock(QString host, BambuScanPorts ports, std::shared_ptr<Batch> batch) {
    bool open = false;
    try {
        open = co_await bambuPortsOpen(host, ports, 400ms);
    } catch (const std::exception&) {
    }
    if (open)
        batch->candidates.append(host);
    if (--batch->pending == 0)
        batch->done.complete();
}

} // namespace

QStringList SubnetScanner::hostsFromCidr(const QString& cidr) {
    const QStringList halves = cidr.split(QLatin1Char('/'));
    if (halves.size() != 2)
        return {};
    const QStringList parts = halves[0].split(QLatin1Char('.'));
    if (parts.size() != 4)
        return {};
    int octets[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        octets[i] = parts[i].toInt(&ok);
        if (!ok || octets[i] < 0 || octets[i] > 255)
            return {};
    }
    bool ok = false;
    int prefix = halves[1].toInt(&ok);
    if (!ok || prefix < 0 || prefix > 32)
        return {};
    prefix = std::max(prefix, 24);
    const int hostBits = 32 - prefix;
    const int count = hostBits >= 31 ? 0 : std::min((1 << hostBits) - 2, maxHosts);
    const int base = octets[3] % 256;
    QStringList hosts;
    for (int i = 1; i <= count; ++i) {
        const int last = base + i;
        if (last > 254)
            break;
        hosts.append(QStringLiteral("%1.%2.%3.%4").arg(octets[0]).arg(octets[1]).arg(octets[2]).arg(last));
    }
    return hosts;
}

QCoro::Task<bool> SubnetScanner::isPortOpen(QString host, quint16 port, Duration timeout) {
    const QHostAddress address(host);
    // Host names and IPv6 text are refused before a slot is taken.
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        co_return false;
    // Holds one of the shared probe slots until the attempt is over.
    const ProbeSlots::Slot slot = co_await ProbeSlots::shared().acquire();
    // The handlers are connected with the socket as their context and share the outcome, which the
    // first of connected or error completes.
    auto socket = std::make_shared<QTcpSocket>();
    auto outcome = std::make_shared<OneShot<bool>>();
    QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(),
                     [outcome] { outcome->complete(true); });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(),
                     [outcome] { outcome->complete(false); });
    socket->connectToHost(address, port);
    bool open = false;
    try {
        // An open connection is closed at once, so the connect time-out bounds the whole probe.
        open = co_await outcome->wait(timeout, QStringLiteral("connect"));
    } catch (const TimeoutError&) {
    }
    // abort drops the connection at once, whether it opened or not; the slot is freed after this,
    // when the coroutine ends.
    socket->abort();
    co_return open;
}

DiscoveredDevice SubnetScanner::bambuPlaceholder(const QString& host) {
    DiscoveredDevice device;
    device.type = PrinterType::bambu;
    device.serial = QStringLiteral("unknown-") + host;
    device.name = QStringLiteral("Bambu printer");
    device.ip = host;
    return device;
}

QCoro::Task<QList<DiscoveredDevice>> SubnetScanner::scanBambuSubnet(QString cidr, QSet<QString> skipHosts,
                                                                    DiscoveryToken cancellation,
                                                                    ScanProgress onProgress,
                                                                    int portBatchSize, BambuScanPorts ports) {
    QStringList hosts;
    for (const QString& host : hostsFromCidr(cidr)) {
        if (!skipHosts.contains(host))
            hosts.append(host);
    }
    const int total = int(hosts.size());
    // An empty host list still reports (0, 0) progress, so a progress display can finish.
    if (total == 0) {
        if (onProgress)
            onProgress(0, 0);
        co_return {};
    }
    Clock& clock = appClock();
    const int batchSize = std::max(1, portBatchSize);
    QStringList candidates;
    // Example: 254 hosts with batch size 6 make 43 batches; progress reads 6, 12, … 252, then
    // min(258, 254) = 254.
    for (int start = 0; start < total; start += batchSize) {
        throwIfCancelled(cancellation);
        auto batch = std::make_shared<Batch>();
        const QStringList slice = hosts.mid(start, batchSize);
        batch->pending = int(slice.size());
        for (const QString& host : slice)
            spawn(knock(host, ports, batch), QStringLiteral("Bambu port probe"));
        // The next batch starts only after every knock of this one is over, so this scan knocks at
        // most batchSize hosts at once.
        co_await batch->done.wait();
        candidates += batch->candidates;
        if (onProgress)
            onProgress(std::min(start + batchSize, total), total);
        co_await clock.sleep(uiPause);
    }

    DiscoveredDeviceMap found;
    for (const QString& host : candidates) {
        throwIfCancelled(cancellation);
        // Candidates are confirmed one at a time, with 800 ms each; a host that does not answer
        // SSDP still goes in as a placeholder.
        auto device = co_await BambuSsdpDiscovery::discoverAt(host, 800ms, cancellation, ports.ssdp);
        found.insert(device ? *device : bambuPlaceholder(host));
        co_await clock.sleep(uiPause);
    }
    co_return found.values();
}

QCoro::Task<bool> SubnetScanner::hasBambuControlPort(QString host, BambuScanPorts ports) {
    // MQTT is tried first and FTPS only when MQTT is closed; either open port is enough, so this
    // takes up to 4 s.
    const bool mqttOpen = co_await isPortOpen(host, ports.mqtt, 2s);
    if (mqttOpen)
        co_return true;
    const bool ftpsOpen = co_await isPortOpen(host, ports.ftps, 2s);
    co_return ftpsOpen;
}

QCoro::Task<std::optional<DiscoveredDevice>> SubnetScanner::probeBambuHost(QString host,
                                                                           BambuScanPorts ports) {
    try {
        const bool open = co_await bambuPortsOpen(host, ports, 2s);
        if (!open)
            co_return std::nullopt;
        auto device = co_await BambuSsdpDiscovery::discoverAt(host, 5s, {}, ports.ssdp);
        // Both ports open but no SSDP answer still gives a placeholder device.
        co_return device ? *device : bambuPlaceholder(host);
    } catch (const DiscoveryCancelledException&) {
        throw;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}
