#pragma once

#include <QList>

#include <optional>

#include "core/json.h"
#include "printers/filament_slot.h"

// The Centauri Carbon 2's four-tray multi-material unit, as the printer last described it.
struct ElegooCanvas {
    bool connected = false;
    // Sorted by trayId (0…3).
    QList<FilamentSlot> trays;

    // None when `result` holds no "canvas_info" object; a disconnected Canvas without trays when
    // no unit is connected.
    static std::optional<ElegooCanvas> fromResult(const Json& result);
    // "#" and the first six hex digits in upper case, from "#rrggbb", "0xrrggbbaa" and the like;
    // none when it is not 6 or 8 hex digits.
    static std::optional<QString> normaliseColor(const QString& text);

    bool operator==(const ElegooCanvas&) const = default;
};
