#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

#include "core/json.h"
#include "printers/filament_slot.h"
#include "printers/moonraker/qidi_filament_list.h"

// The QIDI Box, a filament changer whose state lives in Klipper's saved variables and in one
// "box_stepper slot<n>" object per slot.
struct QidiBox {
    // The printer feeds from the Box.
    bool enabled = false;
    // Slot indices 0 upwards.
    QList<FilamentSlot> slotList;

    // The slot objects of a printer with a Box (both box_extras and save_variables present),
    // sorted; empty otherwise.
    static QStringList slotObjectsFrom(const QStringList& objectNames);
    // The Box from an objects query status; none without box_count or without any readable slot.
    static std::optional<QidiBox> fromStatus(const Json& status,
                                             const std::optional<QidiFilamentList>& filamentList);
    // One SAVE_VARIABLE line per (G-code tool → Box slot), joined by line feeds.
    static QString toolMapScript(const QList<std::pair<int, int>>& toolMap);

    bool operator==(const QidiBox&) const = default;
};
