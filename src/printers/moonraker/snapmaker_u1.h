#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <utility>

#include "core/json.h"
#include "printers/filament_slot.h"

// The Snapmaker U1 tool changer: its loaded filaments (print_task_config) and the G-code line
// that starts a print with a tool map and the file's slicer parameters.
class SnapmakerU1 {
public:
    // One slot per entry of print_task_config.filament_exist; none without that list.
    static std::optional<QList<FilamentSlot>> toolsFromStatus(const Json& status);
    // SDCARD_PRINT_FILE_WITH_PARAMETERS with the file, the tool map (tool → toolhead index) and
    // the metadata values the firmware reads. Every outside text is cleaned of control characters
    // and escaped, so the result is exactly one command.
    static QString startScript(const QString& filename, const Json& metadata,
                               const QList<std::pair<int, int>>& toolMap);
    // A JSON value in Python literal notation (lists with single-quoted text items, True/False).
    static QString pythonLiteral(const Json& value, bool nested = false);
};
