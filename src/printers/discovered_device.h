#pragma once

#include <QString>

#include <optional>

#include "core/printer_type.h"

// A printer found on the LAN by a finder (discovery) or identified by a driver's probe.
struct DiscoveredDevice {
    PrinterType type = PrinterType::bambu;
    // The printer's own serial, or a placeholder made from a make prefix and the address.
    QString serial;
    // The name the printer announced, or a fallback; may be empty.
    QString name;
    // The IPv4 address it was found at.
    QString ip;
    // The model as announced (model code or name).
    std::optional<QString> model;
    std::optional<ElegooProtocol> elegooProtocol;

    // The same printer: make, serial and address are equal.
    bool operator==(const DiscoveredDevice& other) const {
        return type == other.type && serial == other.serial && ip == other.ip;
    }
};
