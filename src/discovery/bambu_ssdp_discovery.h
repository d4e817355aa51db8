#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>

#include "core/clock.h"
#include "discovery/discovery_cancellation.h"
#include "printers/discovered_device.h"

// Where a Bambu SSDP search goes. Production uses the defaults; tests point `target` at a fake printer
// on a loopback address and listen on an ephemeral port, so nothing is multicast.
struct BambuSsdpWire {
    QHostAddress target = QHostAddress(QStringLiteral("239.255.255.250"));
    quint16 targetPort = 2021;
    quint16 listenPort = 2021;
};

// Finds Bambu Lab printers by SSDP: an M-SEARCH for "urn:bambulab-com:device:3dprinter:1" on UDP
// 2021, to the multicast group or to one address. Network trouble is logged, never raised.
class BambuSsdpDiscovery {
public:
    static constexpr quint16 port = 2021;
    static inline const QString multicastGroup = QStringLiteral("239.255.255.250");

    // Listens for `duration`, searching at once and every 3 s; devices by serial, first-stored order.
    static QCoro::Task<QList<DiscoveredDevice>> discover(Duration duration, DiscoveryToken cancellation,
                                                         BambuSsdpWire wire);
    // The same on the standard group and port. A plain function on purpose: a defaulted wire argument
    // would be a brace-initialised temporary inside the caller's co_await expression, and g++ 12 runs
    // the destructor of such a temporary twice (its address's shared data was freed while the search
    // still held it).
    static QCoro::Task<QList<DiscoveredDevice>> discover(Duration duration,
                                                         DiscoveryToken cancellation = {}) {
        return discover(duration, std::move(cancellation), BambuSsdpWire());
    }
    // Asks one address (four searches 120 ms apart); its own answer within `timeout`, or nothing.
    static QCoro::Task<std::optional<DiscoveredDevice>> discoverAt(QString address, Duration timeout,
                                                                   DiscoveryToken cancellation = {},
                                                                   quint16 targetPort = port);
    static std::optional<DiscoveredDevice> parseResponse(const QString& text, const QString& senderAddress);
    // The M-SEARCH text; `host` is the HOST header's address.
    static QByteArray searchMessage(const QString& host);
};
