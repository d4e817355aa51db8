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

// Finds Elegoo Centauri Carbon 2 printers: {"id":0,"method":7000} to UDP 52700, answered with a
// JSON object whose "result" names the serial, model and host name.
class ElegooCc2Discovery {
public:
    static constexpr quint16 port = 52700;
    static inline const QByteArray payload = QByteArrayLiteral(R"({"id":0,"method":7000})");

    static QCoro::Task<QList<DiscoveredDevice>>
    discover(DiscoveryToken cancellation, Duration duration,
             QList<LocalIPv4> interfaces = NetworkUtils::interfaceAddresses(), quint16 targetPort = port);
    static QCoro::Task<std::optional<DiscoveredDevice>> discoverAt(QString address,
                                                                   quint16 targetPort = port);
    static std::optional<DiscoveredDevice> parseResponse(const QByteArray& bytes,
                                                         const QString& senderAddress);
};
