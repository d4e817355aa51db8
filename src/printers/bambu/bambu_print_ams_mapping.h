#pragma once

#include <QList>

#include "core/json.h"

// The filament mapping of a print command: "use_ams", the flat "ams_mapping" (one legacy tray
// number 0..253 or -1 per filament slot) and "ams_mapping2" (one object per filament slot with
// "ams_id", "slot_id" and, on two-nozzle printers, "extruder_id").
struct BambuPrintAmsMapping {
    bool useAms = true;
    QList<int> amsMapping;
    Json amsMapping2 = Json::array();
};
