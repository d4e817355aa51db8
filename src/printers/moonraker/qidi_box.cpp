/*
 * Reads a QIDI Box's state from Klipper objects and writes tool choices back. slotObjectsFrom
 * picks the "box_stepper slot" objects to query from the printer's object list. fromStatus turns
 * that query's status, plus an optional parsed filament list, into slots. toolMapScript turns a
 * tool-to-slot map into SAVE_VARIABLE lines.
 */
#include "printers/moonraker/qidi_box.h"

#include "printers/moonraker/moonraker_snapshot.h"

QStringList QidiBox::slotObjectsFrom(const QStringList& names) {
    // Both objects must be listed; a printer with slot objects but without either of them gets an
    // empty list.
    if (!names.contains(QLatin1String("box_extras")) || !names.contains(QLatin1String("save_variables")))
        return {};
    QStringList slotList;
    for (const QString& name : names)
        if (name.startsWith(QLatin1String("box_stepper slot")))
            slotList << name;
    // The sort is textual, so "box_stepper slot10" comes before "box_stepper slot2".
    slotList.sort();
    return slotList;
}

std::optional<QidiBox> QidiBox::fromStatus(const Json& status, const std::optional<QidiFilamentList>& list) {
    const Json& variables =
        moonraker_json::object(moonraker_json::object(status, "save_variables"), "variables");
    const auto count = moonraker_json::integer(variables, "box_count");
    // box_count is bounded to 1..64, so the loop below probes at most 256 slot objects.
    if (!count || *count <= 0 || *count > 64)
        return std::nullopt;
    QidiBox box;
    // Four slots per Box: box_count 2 probes slot0 to slot7.
    for (int index = 0; index < 4 * *count; ++index) {
        const std::string object = "box_stepper slot" + std::to_string(index);
        const auto runout =
            moonraker_json::integer(moonraker_json::object(status, object.c_str()), "runout_button");
        // Slots whose object or runout_button is missing are skipped, so trayId values can have
        // gaps.
        if (!runout)
            continue;
        FilamentSlot slot;
        slot.trayId = index;
        slot.loaded = *runout == 0;
        if (list) {
            const std::string suffix = std::to_string(index);
            // The saved variables hold a filament number and a colour number per slot, which are
            // looked up in the list; numbers the list does not know leave the field unset.
            if (const auto n = moonraker_json::integer(variables, ("filament_slot" + suffix).c_str());
                n && list->types.contains(static_cast<int>(*n)))
                slot.trayType = list->types.value(static_cast<int>(*n));
            if (const auto n = moonraker_json::integer(variables, ("color_slot" + suffix).c_str());
                n && list->colors.contains(static_cast<int>(*n)))
                slot.color = list->colors.value(static_cast<int>(*n));
        }
        box.slotList << slot;
    }
    if (box.slotList.isEmpty())
        return std::nullopt;
    // A missing enable_box compares unequal to 1 and leaves the Box disabled.
    box.enabled = moonraker_json::integer(variables, "enable_box") == 1;
    return box;
}

QString QidiBox::toolMapScript(const QList<std::pair<int, int>>& toolMap) {
    QStringList lines;
    for (const auto& [tool, slot] : toolMap)
        lines << QStringLiteral("SAVE_VARIABLE VARIABLE=value_t%1 VALUE=\"'slot%2'\"").arg(tool).arg(slot);
    return lines.join(QLatin1Char('\n'));
}
