#pragma once

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/clock.h"
#include "discovery/discovery_cancellation.h"
#include "discovery/network_utils.h"
#include "printers/discovered_device.h"

// Where the Elegoo probes go; tests move them to free loopback ports.
struct ElegooDiscoveryPorts {
    quint16 sdcp = 3000;
    quint16 cc2 = 52700;
};

// Both Elegoo finders at once: the Centauri Carbon (SDCP) and the Centauri Carbon 2.
class ElegooDiscovery {
public:
    // Both broadcasts together; a failure of one (other than cancellation) is logged and counts as
    // nothing. Merged by device key, SDCP findings first.
    static QCoro::Task<QList<DiscoveredDevice>>
    discover(Duration duration, DiscoveryToken cancellation = {},
             QList<LocalIPv4> interfaces = NetworkUtils::interfaceAddresses(),
             ElegooDiscoveryPorts ports = {});
    // Both unicast probes together; a Centauri Carbon 2 answer wins.
    static QCoro::Task<std::optional<DiscoveredDevice>> discoverAt(QString address,
                                                                   ElegooDiscoveryPorts ports = {});
};
