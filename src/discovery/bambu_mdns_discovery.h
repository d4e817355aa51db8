#pragma once

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

#include "core/clock.h"
#include "discovery/discovery_cancellation.h"
#include "net/mdns_querier.h"
#include "printers/discovered_device.h"

// Finds Bambu Lab printers that announce "_bambu-tunnel._tcp.local" over mDNS: each instance's
// SRV target address is the printer's, its TXT record (or, failing that, its instance name)
// gives the serial. Instances are resolved as their PTR records arrive.
class BambuMdnsDiscovery {
public:
    static inline const QString serviceName = QStringLiteral("_bambu-tunnel._tcp.local");

    static QCoro::Task<QList<DiscoveredDevice>>
    discover(Duration duration, DiscoveryToken cancellation = {},
             MdnsQuerier::Options wire = MdnsQuerier::localLink());
    // The first resolved printer at `address` within 5 s, or nothing.
    static QCoro::Task<std::optional<DiscoveredDevice>>
    lookupAtIp(QString address, MdnsQuerier::Options wire = MdnsQuerier::localLink());
    // The serial hidden in an instance name such as "Bambu-X1C-01P00A123456789", or empty.
    static QString serialFromServiceName(const QString& name);
    // One instance resolved through the querier (SRV, its target's A record, TXT), or nothing.
    static QCoro::Task<std::optional<DiscoveredDevice>> resolveService(std::shared_ptr<MdnsQuerier> querier,
                                                                       QString instanceName);
};
