#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <vector>

#include "core/json.h"
#include "printers/bambu/bambu_print_ams_mapping.h"

// Reads the cloud's print command (trays, extruder, AMS use) and computes the printer's filament
// mapping. Trays are addressed as (ams_id, slot_id); 254 and 255 are the external spools (254
// feeds extruder 1, 255 extruder 0) and 255/255 means no tray. The legacy single number of a
// tray is ams_id × 4 + slot_id, 254 or 255 for an external spool and -1 for none.
class BambuAmsPrint {
public:
    // The mapping for a print of `filamentIds` (the slice's filament slots) on `model`.
    // `sliceExtruder` is the one extruder the slice prints with, `slotExtruders` the extruder of
    // each filament slot (entry i for slot i + 1, -1 unused), both read from the 3MF.
    static BambuPrintAmsMapping mappingForPrint(const Json& job, const std::optional<QString>& model,
                                                std::optional<int> sliceExtruder,
                                                const QList<int>& filamentIds,
                                                const QList<int>& slotExtruders);

    // The command's tray objects; empty when it names none.
    static std::vector<Json> extractTrays(const Json& job);
    // False when the command turns the AMS off ("ams"."ams" false, or "ams" an empty list).
    static bool useAmsFromPrintMessage(const Json& job);
    // The extruder the command names (0 main/right, 1 deputy/left), if any.
    static std::optional<int> explicitExtruderFromPrintMessage(const Json& job);
    // The named extruder, else 0.
    static int preferredExtruderFromPrintMessage(const Json& job);
    // The legacy mapping the command gives: its own "ams_mapping", else its trays', 4 entries;
    // else [0, -1, -1, -1] with the AMS used and [255] without.
    static QList<int> mappingFromPrintMessage(const Json& job);
    static Json mapping2FromLegacy(const QList<int>& legacy, int extruder, bool dualNozzle, int count);
    static QList<int> legacyMappingFromMapping2(const Json& mapping2);
    // Every value outside 0..253 becomes -1.
    static QList<int> wireFlatMapping(const QList<int>& list);

    // "left"/"deputy"/"l", 1 and 254 give 1; "right"/"main"/"r", 0 and 255 give 0; else none.
    static std::optional<int> parseExtruder(const Json& value);
    static Json trayToAmsSlot(const Json& tray, bool dualNozzle, int defaultExtruder);
    static int legacySlotIndexFromTray(const Json& tray);
    static QList<int> padLegacyMapping(const Json& list);
    static Json legacyIndexToSlot(int n, int extruder, bool dualNozzle);
    // The ids 1..16 of `ids`; when none remain, 1..fallbackCount.
    static QList<int> normalizeFilamentIds(const QList<int>& ids, int fallbackCount);
};
