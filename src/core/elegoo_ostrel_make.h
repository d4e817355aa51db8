#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "core/printer_type.h"

// Ostrel Cloud's make names for Elegoo printers. Where the model says nothing, the protocol
// decides: cc2 → Centauri Carbon 2, moonraker → Neptune 4, cc1 or none → Centauri Carbon.
class ElegooOstrelMake {
public:
    // The six make names the cloud knows.
    static const QStringList& names();
    static QString toOstrelName(const std::optional<QString>& model,
                                std::optional<ElegooProtocol> protocol = std::nullopt);
    static bool isOstrelMakeName(const QString& text);
    // The Centauri Carbon models have a camera the bridge can use.
    static bool hasCamera(const std::optional<QString>& model,
                          std::optional<ElegooProtocol> protocol = std::nullopt);
};
