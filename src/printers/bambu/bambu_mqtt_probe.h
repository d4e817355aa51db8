#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/clock.h"
#include "printers/discovered_device.h"

// Identifies the Bambu printer at an address: one MQTT login with the access code, listening to
// every report topic until one names a LAN serial. Never raises.
class BambuMqttProbe {
public:
    static constexpr Duration answerLimit = Duration(15000);

    // The project's one LAN-serial rule (core/bambu_lan_serial.h).
    static bool looksLikeBambuLanSerial(const QString& text);

    // The printer at `host` (an IP address), or none when it cannot be identified within
    // answerLimit. The connection is always closed before it completes.
    static QCoro::Task<std::optional<DiscoveredDevice>> probe(QString accessCode, QString host);
};
