#pragma once

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/printer_type.h"
#include "discovery/discovery_cancellation.h"
#include "net/mdns_querier.h"
#include "printers/discovered_device.h"

// Finds PrusaLink printers among the "_http._tcp.local" services announced over mDNS. Needs the
// PrusaLink password or API key: each announced host (the address of its SRV target) is asked for its
// PrusaLink info, and the secret goes only to hosts that first answer as PrusaLink without it. Listens for 4
// s.
class PrusaMdnsDiscovery {
public:
    static inline const QString serviceName = QStringLiteral("_http._tcp.local");

    // Nothing without a password. Devices by serial, first-stored order.
    static QCoro::Task<QList<DiscoveredDevice>>
    discover(QString password, QString username, DiscoveryToken cancellation = {},
             std::optional<PrusaAuthMode> prusaAuthMode = std::nullopt,
             MdnsQuerier::Options wire = MdnsQuerier::localLink());
};
