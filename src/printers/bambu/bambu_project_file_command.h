#pragma once

#include <QList>
#include <QString>

#include <chrono>
#include <optional>

#include "core/json.h"

// The "project_file" command that starts a print of a file already stored on the printer.
class BambuProjectFileCommand {
public:
    struct Params {
        QList<int> amsMapping;
        Json amsMapping2 = Json::array();
        QString fileName;
        std::optional<QList<int>> nozzleMapping;
        int plateId = 1;
        QString fallbackName;
        bool useAms = true;
        // The project, subtask and task id (see projectIdAt).
        QString projectId;
    };

    // The whole {"print": {...}} object in the printer's key order. "ams_mapping2" carries only
    // "ams_id" and "slot_id" (255 when unreadable); "nozzle_mapping" only when non-empty.
    static Json build(const Params& params);
    // fileName without one trailing ".gcode.3mf", then ".3mf", then ".gcode" (letter case
    // ignored); fallbackName when nothing is left.
    static QString subtaskName(const QString& fileName, const QString& fallbackName);
    // The time in milliseconds since the epoch modulo 2147483647, as decimal text.
    static QString projectIdAt(std::chrono::milliseconds sinceEpoch);
};
