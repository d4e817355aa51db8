/*
 * Builds two things for the Snapmaker U1. toolsFromStatus reads the tool list from
 * print_task_config arrays indexed by toolhead. startScript builds the single start command: the
 * file name, an optional MAP_TABLE, then each kParameterKeys entry found in the metadata. Each
 * entry is written as an upper-cased parameter whose value is converted by pythonLiteral and
 * passed through GcodeMacroText.
 */
#include "printers/moonraker/snapmaker_u1.h"

#include <QRegularExpression>
#include <QStringList>

#include "printers/moonraker/gcode_macro_text.h"
#include "printers/moonraker/moonraker_snapshot.h"

namespace {

// This order fixes the parameter order in the command; each key is written upper-cased, so
// line_width becomes LINE_WIDTH.
const char* const kParameterKeys[] = {"line_width",
                                      "layer_height",
                                      "outer_wall_speed",
                                      "nozzle_diameter_list",
                                      "nozzle_temp",
                                      "filament_type",
                                      "filament_flow_ratio",
                                      "filament_diameter",
                                      "filament_max_volumetric_speed",
                                      "filament_used_g",
                                      "filament_used_mm",
                                      "outer_wall_acceleration",
                                      "filament_volume_type",
                                      "print_sequence",
                                      "outer_wall_speed_list",
                                      "outer_wall_acceleration_list",
                                      "process_flow_support",
                                      "slicer",
                                      "slicer_version"};

// Returns none for a missing or null entry (or non-object metadata), and startScript then leaves
// that parameter out.
std::optional<Json> metadataValue(const Json& metadata, const std::string& key) {
    if (!metadata.is_object())
        return std::nullopt;
    // The filament_used_g parameter takes its value from the metadata's filament_weight entry.
    if (key == "filament_used_g") {
        const auto it = metadata.find("filament_weight");
        if (it == metadata.end() || it->is_null())
            return std::nullopt;
        return *it;
    }
    const auto it = metadata.find(key);
    if (it == metadata.end() || it->is_null())
        return std::nullopt;
    // Semicolon-separated text becomes a list, with empty parts written NONE: "PLA;;PETG" becomes
    // ["PLA","NONE","PETG"].
    if (key == "filament_type" && it->is_string()) {
        Json list = Json::array();
        for (const QString& part : toQ(it->get<std::string>()).split(QLatin1Char(';')))
            list.push_back(toStd(part.isEmpty() ? QStringLiteral("NONE") : part));
        return list;
    }
    return *it;
}

} // namespace

std::optional<QList<FilamentSlot>> SnapmakerU1::toolsFromStatus(const Json& status) {
    const Json& config = moonraker_json::object(status, "print_task_config");
    const auto exist = config.find("filament_exist");
    // The length of filament_exist sets the slot count; the other arrays may be shorter, and
    // itemAt then yields none for the missing indices.
    if (exist == config.end() || !exist->is_array())
        return std::nullopt;
    static const QRegularExpression sixHex(QStringLiteral("^[0-9A-Fa-f]{6}"));
    // Returns the trimmed text at `index` of the array `key`, or none when the array is missing,
    // too short or the text is blank.
    const auto itemAt = [&](const char* key, size_t index) -> std::optional<QString> {
        const auto list = config.find(key);
        if (list == config.end() || !list->is_array() || index >= list->size())
            return std::nullopt;
        const auto text = jsonValueText((*list)[index]);
        if (!text || text->trimmed().isEmpty())
            return std::nullopt;
        return text->trimmed();
    };
    QList<FilamentSlot> slotList;
    for (size_t i = 0; i < exist->size(); ++i) {
        FilamentSlot slot;
        slot.trayId = static_cast<int>(i);
        // An entry that is not a boolean counts as not loaded.
        slot.loaded = (*exist)[i].is_boolean() && (*exist)[i].get<bool>();
        // NONE is the firmware's word for no filament, so it leaves trayType unset.
        if (const auto type = itemAt("filament_type", i); type && *type != QLatin1String("NONE"))
            slot.trayType = type;
        // Only the first six hex digits are kept, so "ff8800ff" becomes "#FF8800" and the trailing
        // alpha is dropped.
        if (const auto rgba = itemAt("filament_color_rgba", i); rgba && sixHex.match(*rgba).hasMatch())
            slot.color = QLatin1Char('#') + rgba->left(6).toUpper();
        slotList << slot;
    }
    return slotList;
}

QString SnapmakerU1::pythonLiteral(const Json& value, bool nested) {
    // List items recurse with nested set, so text inside a list is quoted and escaped, while
    // top-level text only loses control characters.
    if (value.is_array()) {
        QStringList items;
        for (const Json& item : value)
            items << pythonLiteral(item, true);
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    if (value.is_string()) {
        const QString text = toQ(value.get<std::string>());
        if (nested)
            return QLatin1Char('\'') + GcodeMacroText::escaped(text, QLatin1Char('\'')) + QLatin1Char('\'');
        return GcodeMacroText::withoutControls(text);
    }
    return GcodeMacroText::withoutControls(jsonValueText(value).value_or(QString()));
}

QString SnapmakerU1::startScript(const QString& filename, const Json& metadata,
                                 const QList<std::pair<int, int>>& toolMap) {
    QString name = filename;
    // All leading slashes are removed: "/gcodes/a.gcode" becomes "gcodes/a.gcode".
    while (name.startsWith(QLatin1Char('/')))
        name.remove(0, 1);
    QString script = QStringLiteral("SDCARD_PRINT_FILE_WITH_PARAMETERS ") +
                     GcodeMacroText::parameter(QStringLiteral("FILENAME"), name);
    if (!toolMap.isEmpty()) {
        QStringList entries;
        for (const auto& [tool, slot] : toolMap)
            entries << QStringLiteral("[%1,%2]").arg(tool).arg(slot);
        // Tool map {(0,2),(1,0)} gives MAP_TABLE="[[0,2],[1,0]]".
        script += QStringLiteral(" MAP_TABLE=\"[") + entries.join(QLatin1Char(',')) + QStringLiteral("]\"");
    }
    for (const char* key : kParameterKeys) {
        const auto value = metadataValue(metadata, key);
        if (!value)
            continue;
        script += QLatin1Char(' ') +
                  GcodeMacroText::parameter(QString::fromLatin1(key).toUpper(), pythonLiteral(*value));
    }
    return script;
}
