#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "core/clock.h"
#include "discovery/discovery_cancellation.h"
#include "discovery/network_utils.h"
#include "printers/discovered_device.h"

// Turns one received datagram (and its sender's address) into a finding, or nothing.
using DatagramParser =
    std::function<std::optional<DiscoveredDevice>(const QByteArray& datagram, const QString& senderAddress)>;

// UDP discovery datagrams: a broadcast listened to for a while, or a question to one address.
// Every call owns its sockets and closes them before it returns, also when cancelled.
class UdpProbe {
public:
    // Sends `payload` to `port` on the directed broadcast address of each local interface (from a
    // socket bound to that interface's address; a wildcard socket stands in for interfaces whose
    // address cannot be bound), once a second until `duration` has passed, and collects what
    // `parse` accepts by device key (a later answer replaces an earlier one). Raises
    // DiscoveryCancelledException when the token is cancelled.
    static QCoro::Task<QList<DiscoveredDevice>>
    broadcast(DiscoveryToken cancellation, Duration duration, QString label, DatagramParser parse,
              QByteArray payload, quint16 port,
              QList<LocalIPv4> interfaces = NetworkUtils::interfaceAddresses());
    // Sends `payload` to host:port up to three times, 750 ms apart, and gives the first finding
    // that `parse` accepts from a datagram sent by `host` (or describing `host`) within 3 s.
    static QCoro::Task<std::optional<DiscoveredDevice>>
    unicast(QString host, QString label, DatagramParser parse, QByteArray payload, quint16 port);
};
