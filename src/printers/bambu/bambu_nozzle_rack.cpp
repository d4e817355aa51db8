/*
 * Recognises the models that have a nozzle rack and turns per-filament extruder choices into a
 * nozzle mapping of kMappingSize slots. Any input it cannot map gives no mapping at all.
 */
#include "printers/bambu/bambu_nozzle_rack.h"

#include <QStringList>

#include "printers/bambu/bambu_dual_nozzle.h"

bool BambuNozzleRack::isRackModel(const std::optional<QString>& model) {
    if (!model)
        return false;
    // The model is normalised by BambuDualNozzle before it is compared with this list.
    static const QStringList kModels{"H2C", "O1C", "O1C2", "BAMBUH2C"};
    return kModels.contains(BambuDualNozzle::normalizedModel(*model));
}

std::optional<QList<int>> BambuNozzleRack::resolveMapping(const QList<int>& extruders,
                                                          std::optional<int> liveNozzleId) {
    // Accepts between 1 and kMappingSize extruder entries.
    if (extruders.isEmpty() || extruders.size() > kMappingSize)
        return std::nullopt;
    // A mapping is built only when the live rack nozzle id is known and lies in 16..21.
    if (!liveNozzleId || *liveNozzleId < 16 || *liveNozzleId > 21)
        return std::nullopt;
    if (!extruders.contains(0))
        return std::nullopt;
    // Example: extruders [0,-1,1] with live nozzle 17 give [17,-1,1], padded with -1 up to
    // kMappingSize.
    QList<int> mapping(kMappingSize, -1);
    for (qsizetype i = 0; i < extruders.size(); ++i) {
        switch (extruders[i]) {
        case -1:
            break;
        case 0:
            mapping[i] = *liveNozzleId;
            break;
        case 1:
            mapping[i] = 1;
            break;
        default:
            // Any extruder value other than -1, 0 or 1 (e.g. 2) discards the whole mapping.
            return std::nullopt;
        }
    }
    return mapping;
}
