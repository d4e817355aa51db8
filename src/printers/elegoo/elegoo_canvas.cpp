/*
 * Reads the multi-material unit's state out of a printer answer, with tray colours normalised to
 * "#RRGGBB".
 */
#include "printers/elegoo/elegoo_canvas.h"

#include <QRegularExpression>

#include <algorithm>

#include "printers/elegoo/elegoo_lenient.h"

using namespace ElegooLenient;

// Trims spaces and strips one "#" or "0x"/"0X" prefix. It requires exactly 6 or 8 hex digits, then
// keeps the first six in upper case: "0x1a2b3cff" gives "#1A2B3C", and "#abc" gives none.
std::optional<QString> ElegooCanvas::normaliseColor(const QString& text) {
    QString hex = text.trimmed();
    if (hex.startsWith(QLatin1Char('#')))
        hex = hex.mid(1);
    else if (hex.startsWith(QLatin1String("0x")) || hex.startsWith(QLatin1String("0X")))
        hex = hex.mid(2);
    static const QRegularExpression pattern(QStringLiteral("^(?:[0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})$"));
    if (!pattern.match(hex).hasMatch())
        return std::nullopt;
    return QLatin1Char('#') + hex.left(6).toUpper();
}

std::optional<ElegooCanvas> ElegooCanvas::fromResult(const Json& result) {
    const Json* info = field(result, "canvas_info");
    if (!info || !info->is_object())
        return std::nullopt;
    ElegooCanvas canvas;
    const Json* list = field(*info, "canvas_list");
    if (!list || !list->is_array())
        return canvas;
    const Json* unit = nullptr;
    // The first entry marked connected, by true or by the number 1, is the unit. Later entries are
    // ignored.
    for (const Json& entry : *list) {
        const Json* connected = field(entry, "connected");
        if (connected && ((connected->is_boolean() && connected->get<bool>()) ||
                          (connected->is_number() && connected->get<double>() == 1))) {
            unit = &entry;
            break;
        }
    }
    if (!unit)
        return canvas;
    canvas.connected = true;
    const Json* trays = field(*unit, "tray_list");
    if (trays && trays->is_array()) {
        for (const Json& tray : *trays) {
            if (!tray.is_object())
                continue;
            const auto id = integer(field(tray, "tray_id"));
            const auto status = integer(field(tray, "status"));
            // Trays with a missing id, an id outside 0…3 or no status are skipped. Status 1 or 2
            // counts as loaded.
            if (!id || *id < 0 || *id > 3 || !status)
                continue;
            FilamentSlot slot;
            slot.trayId = static_cast<int>(*id);
            slot.loaded = *status == 1 || *status == 2;
            slot.trayType = textAt(tray, "filament_type");
            if (const auto color = textAt(tray, "filament_color"))
                slot.color = normaliseColor(*color);
            canvas.trays.append(slot);
        }
    }
    // Sorted so the result does not depend on the order in which the printer listed the trays.
    std::sort(canvas.trays.begin(), canvas.trays.end(),
              [](const FilamentSlot& a, const FilamentSlot& b) { return a.trayId < b.trayId; });
    return canvas;
}
