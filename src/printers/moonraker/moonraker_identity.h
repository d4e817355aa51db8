#pragma once

#include <QString>

#include <optional>

#include "core/json.h"

// Who a Moonraker printer is: a stable serial derived from its system information, and its host
// name when it told one.
struct MoonrakerIdentity {
    QString serial;
    std::optional<QString> hostname;

    // The serial from /machine/system_info's `system_info`, first rule that yields:
    // product_info.serial_number (upper case); cpu_info.serial_number unless only zeros (lower
    // case); the MAC address of the network interface that carries `host`, else of the first
    // interface (sorted by name) with a real MAC address. None otherwise.
    static std::optional<QString> serialFromSystemInfo(const Json& systemInfo, const QString& host);

    bool operator==(const MoonrakerIdentity&) const = default;
};
