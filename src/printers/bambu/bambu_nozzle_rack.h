#pragma once

#include <QList>
#include <QString>

#include <optional>

// Printers whose left extruder takes its hotend from a rack of swappable nozzles.
class BambuNozzleRack {
public:
    // The number of entries of a nozzle mapping.
    static constexpr int kMappingSize = 32;

    // True for the rack models; an absent model is not one.
    static bool isRackModel(const std::optional<QString>& model);
    // The nozzle mapping of a print: entry i is `liveNozzleId` for a slot printed by extruder 0,
    // 1 for extruder 1 and -1 otherwise. None unless `extruders` has 1 to 32 entries, the live
    // nozzle is a rack position (16..21), some slot uses extruder 0 and every entry is -1, 0 or 1.
    static std::optional<QList<int>> resolveMapping(const QList<int>& extruders,
                                                    std::optional<int> liveNozzleId);
};
