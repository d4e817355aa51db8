#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// Checks a Bambu printer's address, LAN serial and access code before they are stored: connects
// once over MQTT and explains any problem in a sentence for the user. Never raises.
class BambuConnectionTest {
public:
    // None when the printer answered with a report for `serial` (and, when checkDeveloperMode,
    // its Developer Mode is not off); otherwise the reason. `host` must be an IP address. The
    // test's connection is closed before it returns.
    static QCoro::Task<std::optional<QString>>
    verifyFailureReason(QString accessCode, QString host, QString serial, bool checkDeveloperMode = true);
};
