#pragma once

#include <QString>

#include <optional>

// One filament slot of a multi-material printer.
struct FilamentSlot {
    // Slot index: unit × 4 + position in the unit (0…3).
    int trayId = 0;
    // A spool is in the slot.
    bool loaded = false;
    // The material of the loaded spool ("PLA", "PETG", ...).
    std::optional<QString> trayType;
    // Its colour as "#" and six hexadecimal digits.
    std::optional<QString> color;

    // "slot <index> <material, "?" when loaded without one, "empty" when not loaded> <colour>".
    QString toString() const;

    bool operator==(const FilamentSlot&) const = default;
};
