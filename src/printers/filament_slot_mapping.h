#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <utility>

#include "core/json.h"
#include "printers/filament_slot.h"
#include "printers/filament_slot_error.h"
#include "printers/gcode_filaments.h"

// Decides which printer slot feeds which tool of a cloud print: first the slots the cloud chose,
// then, for the remaining tools, the free loaded slot whose material fits and whose colour is
// nearest. Nothing is sent to the printer here, so a refusal leaves everything untouched.
class FilamentSlotMapping {
public:
    // Tool number → slot index, in the order the tools were assigned.
    using Assignment = QList<std::pair<int, int>>;

    // Raises FilamentSlotError when a chosen slot is empty or no loaded slot is left for a tool.
    static Assignment resolve(const GcodeFilaments& filaments, const Json& payload,
                              const QList<FilamentSlot>& printerSlots);
    // The slot index of one of the cloud's tray entries; none for an external spool, no slot or
    // an unreadable entry.
    static std::optional<int> slotIndexFromTray(const Json& tray);
    // The cloud's chosen slot indices, in order (entries without an index dropped).
    static QList<int> chosenSlotIndices(const Json& payload);
    // Whether a G-code material and a slot's material fit (an unknown side always fits; "PLA"
    // fits "PLA Basic" both ways).
    static bool materialFits(const std::optional<QString>& material, const std::optional<QString>& trayType);
    // "1A" for index 0, "1D" for 3, "2B" for 5.
    static QString slotLabel(int index);
    // The slots in the cloud's multi-material-unit list format; none for no slots.
    static std::optional<Json> toOstrelAmsList(const QList<FilamentSlot>& printerSlots);
};
