#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/clock.h"
#include "discovery/discovery_cancellation.h"
#include "discovery/network_utils.h"
#include "printers/discovered_device.h"

// Finds Elegoo Centauri Carbon printers: "M99999" to UDP 3000, answered with a JSON object whose
// "Data" (or its "Attributes") names the mainboard, the machine and its address.
class ElegooSdcpDiscovery {
public:
    static constexpr quint16 port = 3000;
    static inline const QByteArray payload = QByteArrayLiteral("M99999");

    static QCoro::Task<QList<DiscoveredDevice>>
    discover(DiscoveryToken cancellation, Duration duration,
             QList<LocalIPv4> interfaces = NetworkUtils::interfaceAddresses(), quint16 targetPort = port);
    // The printer's own answer: sent from `address`, or naming `address` as its "MainboardIP".
    static QCoro::Task<std::optional<DiscoveredDevice>> discoverAt(QString address,
                                                                   quint16 targetPort = port);
    static std::optional<DiscoveredDevice> parseResponse(const QByteArray& bytes,
                                                         const QString& senderAddress);
};
