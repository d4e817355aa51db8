/*
 * Finds Moonraker hosts by scanning subnets through SubnetScanner, or probes a single address
 * through MoonrakerProbe, and turns a result into a DiscoveredDevice with toDevice. The make comes
 * from the caller, since nothing read from the probe result here names it.
 */
#include "discovery/moonraker_discovery.h"

#include "core/app_logger.h"
#include "core/roredi_error.h"

namespace {
using namespace std::chrono_literals;
// Time bound of the single-address probe in discoverAt.
constexpr Duration singleProbe = 3s;
} // namespace

QCoro::Task<QList<MoonrakerHost>> MoonrakerDiscovery::scanLocalSubnets(QSet<QString> skipHosts,
                                                                       DiscoveryToken cancellation,
                                                                       ScanProgress onProgress,
                                                                       QStringList subnets) {
    QList<MoonrakerHost> hosts;
    for (const QString& subnet : subnets) {
        throwIfCancelled(cancellation);
        try {
            hosts += co_await SubnetScanner::scanMoonrakerSubnet(subnet, cancellation, onProgress, skipHosts);
        } catch (const DiscoveryCancelledException&) {
            throw;
        } catch (const std::exception& error) {
            AppLogger::instance().error(
                QStringLiteral("Moonraker scan failed for %1: %2").arg(subnet, errorText(error)));
        }
    }
    co_return hosts;
}

QCoro::Task<std::optional<DiscoveredDevice>> MoonrakerDiscovery::discoverAt(QString address, PrinterType type,
                                                                            QString apiKey) {
    const auto probe = co_await MoonrakerProbe::probe(address, apiKey, singleProbe);
    if (!probe)
        co_return std::nullopt;
    // The log shows "?" for a missing identity or host name; the device is still built, since any
    // answering probe counts, even one that found no identity.
    const QString serial = probe->identity ? probe->identity->serial : QStringLiteral("?");
    const QString hostName =
        probe->identity && probe->identity->hostname ? *probe->identity->hostname : QStringLiteral("?");
    AppLogger::instance().info(
        QStringLiteral("Moonraker probe %1 → serial=%2 host=%3 unauthorized=%4")
            .arg(address, serial, hostName,
                 probe->unauthorized ? QStringLiteral("true") : QStringLiteral("false")));
    co_return toDevice(MoonrakerHost{address, *probe}, type);
}

DiscoveredDevice MoonrakerDiscovery::toDevice(const MoonrakerHost& host, PrinterType type) {
    DiscoveredDevice device;
    device.type = type;
    const auto& identity = host.probe.identity;
    device.serial = identity && !identity->serial.isEmpty()
                        ? identity->serial
                        : printerTypeName(type) + QLatin1Char('-') + host.address;
    device.name = identity && identity->hostname ? *identity->hostname : QString();
    device.ip = host.address;
    // Only Elegoo devices record which protocol they speak; other makes leave the field as
    // constructed.
    if (type == PrinterType::elegoo)
        device.elegooProtocol = ElegooProtocol::moonraker;
    return device;
}
