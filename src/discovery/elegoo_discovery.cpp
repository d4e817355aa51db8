/*
 * Runs Elegoo's two discovery protocols, SDCP and CC2, side by side and combines what they find.
 * Each search is wrapped so that an ordinary failure is logged and counts as finding nothing,
 * which lets the other protocol's results through. Only cancellation escapes the broadcast
 * wrapper. For a single address, the CC2 answer is preferred over the SDCP one.
 */
#include "discovery/elegoo_discovery.h"

#include "core/app_logger.h"
#include "discovery/elegoo_cc2_discovery.h"
#include "discovery/elegoo_sdcp_discovery.h"

namespace {

// Cancellation is rethrown so the whole run ends. Any other std::exception is logged and becomes
// an empty list.
QCoro::Task<QList<DiscoveredDevice>> broadcastLogged(QCoro::Task<QList<DiscoveredDevice>> search,
                                                     QString name) {
    try {
        co_return co_await search;
    } catch (const DiscoveryCancelledException&) {
        throw;
    } catch (const std::exception& error) {
        AppLogger::instance().error(QStringLiteral("%1 failed: %2").arg(name, errorText(error)));
        co_return {};
    }
}

// Unlike broadcastLogged, nothing is rethrown: every std::exception becomes a logged error and
// nullopt.
QCoro::Task<std::optional<DiscoveredDevice>> probeLogged(QCoro::Task<std::optional<DiscoveredDevice>> probe,
                                                         QString name) {
    try {
        co_return co_await probe;
    } catch (const std::exception& error) {
        AppLogger::instance().error(QStringLiteral("%1 failed: %2").arg(name, errorText(error)));
        co_return std::nullopt;
    }
}

} // namespace

QCoro::Task<QList<DiscoveredDevice>> ElegooDiscovery::discover(Duration duration, DiscoveryToken cancellation,
                                                               QList<LocalIPv4> interfaces,
                                                               ElegooDiscoveryPorts ports) {
    // Both start at once (tasks run until their first wait when created).
    auto sdcp = broadcastLogged(ElegooSdcpDiscovery::discover(cancellation, duration, interfaces, ports.sdcp),
                                QStringLiteral("Elegoo SDCP discovery"));
    auto cc2 = broadcastLogged(ElegooCc2Discovery::discover(cancellation, duration, interfaces, ports.cc2),
                               QStringLiteral("Elegoo CC2 discovery"));
    // Awaiting in turn does not serialise the searches; both already started when their tasks were
    // created.
    const QList<DiscoveredDevice> sdcpDevices = co_await sdcp;
    const QList<DiscoveredDevice> cc2Devices = co_await cc2;
    // Once both finish, a cancelled token throws instead of returning results, even if both
    // finders returned normally.
    throwIfCancelled(cancellation);
    DiscoveredDeviceMap merged;
    // SDCP devices go into the map first, then CC2 devices, each through putDiscovered.
    for (const DiscoveredDevice& device : sdcpDevices + cc2Devices)
        putDiscovered(merged, device);
    co_return merged.values();
}

QCoro::Task<std::optional<DiscoveredDevice>> ElegooDiscovery::discoverAt(QString address,
                                                                         ElegooDiscoveryPorts ports) {
    auto sdcp = probeLogged(ElegooSdcpDiscovery::discoverAt(address, ports.sdcp),
                            QStringLiteral("Elegoo SDCP probe"));
    auto cc2 =
        probeLogged(ElegooCc2Discovery::discoverAt(address, ports.cc2), QStringLiteral("Elegoo CC2 probe"));
    const std::optional<DiscoveredDevice> sdcpDevice = co_await sdcp;
    const std::optional<DiscoveredDevice> cc2Device = co_await cc2;
    // A printer that answers both probes is reported as CC2.
    const std::optional<DiscoveredDevice> device = cc2Device ? cc2Device : sdcpDevice;
    if (device) {
        AppLogger::instance().info(QStringLiteral("Elegoo probe %1 → %2 serial=%3 model=%4")
                                       .arg(address, elegooProtocolWire(*device->elegooProtocol),
                                            device->serial, device->model.value_or(QString())));
    }
    co_return device;
}
