/*
 * Table-driven tests of the helpers that turn a print job's JSON into the tray mappings sent with
 * a print command. mappingForPrint combines the job, the printer model, the slice's extruder, the
 * slice's filament ids and each slot's extruder into a use-AMS flag, a flat list of numbers and a
 * list of ams_id/slot_id objects, which gains extruder_id on two-nozzle models. The other tests
 * pin how an extruder is read from the command and how the flat and object forms convert into each
 * other.
 */
#include <gtest/gtest.h>

#include "printers/bambu/bambu_ams_print.h"

namespace {

// Dumps the list as a JSON array so it compares as text, as in "[2,-1,4]".
std::string dumpList(const QList<int>& list) {
    Json out = Json::array();
    for (int v : list)
        out.push_back(v);
    return out.dump();
}

} // namespace

TEST(BambuAmsPrint, MappingForPrint) {
    struct Case {
        const char* name;
        Json job;
        std::optional<QString> model;
        std::optional<int> sliceExtruder;
        QList<int> filamentIds;
        QList<int> slotExtruders;
        bool useAms;
        const char* amsMapping;
        const char* amsMapping2;
    };
    // In the expected flat lists a tray appears as ams_id * 4 + slot (ams 0 slot 2 is 2, ams 1
    // slot 0 is 4) and an unused slot as -1; in the object form an unused slot is ams_id 255 with
    // slot_id 255, and the external spool is slot 0 of ams_id 255, or of 254 for the second
    // extruder. The highest filament id sets the length: ids {1, 3} give three slots with slot 2
    // unused.
    const std::vector<Case> cases{
        {"single nozzle, chosen trays serve the slice's filaments in order",
         R"({"ams": [{"ams_id": 0, "id": 2}, {"ams_id": 1, "id": 0}]})"_json,
         QString("X1C"),
         std::nullopt,
         {1, 3},
         {},
         true,
         "[2,-1,4]",
         R"([{"ams_id":0,"slot_id":2},{"ams_id":255,"slot_id":255},{"ams_id":1,"slot_id":0}])"},
        {"trays inside the ams object, keys in camel case",
         R"({"ams": {"ams": true, "amsTray": [{"amsId": "1", "amsTrayId": "3"}]}})"_json,
         QString("P1S"),
         std::nullopt,
         {},
         {},
         true,
         "[7]",
         R"([{"ams_id":1,"slot_id":3}])"},
        {"ams off, one filament, single nozzle",
         R"({"ams": {"ams": false, "ams_tray": [{"ams_id": 0, "id": 1}]}})"_json,
         QString("X1C"),
         std::nullopt,
         {1},
         {},
         false,
         "[-1]",
         R"([{"ams_id":255,"slot_id":0}])"},
        {"ams given as an empty list is off",
         R"({"ams": []})"_json,
         std::nullopt,
         std::nullopt,
         {2},
         {},
         false,
         "[-1,-1]",
         R"([{"ams_id":255,"slot_id":255},{"ams_id":255,"slot_id":0}])"},
        {"two nozzles without AMS: each slot takes the spool of its extruder",
         R"({"ams": {"ams": false}})"_json,
         QString("H2D"),
         std::nullopt,
         {1, 2},
         {0, 1},
         false,
         "[-1,-1]",
         R"([{"ams_id":255,"slot_id":0,"extruder_id":0},{"ams_id":254,"slot_id":0,"extruder_id":1}])"},
        {"two nozzles without AMS: an unused slot falls back to the slice's extruder",
         R"({"ams": {"ams": false}, "nozzle": "right"})"_json,
         QString("h2d"),
         1,
         {1, 2},
         {0, -1},
         false,
         "[-1,-1]",
         R"([{"ams_id":255,"slot_id":0,"extruder_id":0},{"ams_id":254,"slot_id":0,"extruder_id":1}])"},
        {"external spool tray on a single nozzle printer",
         R"({"ams": [{"ams_id": 255, "slot_id": 0}]})"_json,
         QString("A1"),
         std::nullopt,
         {1},
         {},
         true,
         "[-1]",
         R"([{"ams_id":255,"slot_id":0}])"},
        {"no slice ids and no trays with the AMS used",
         Json::object(),
         QString("X1C"),
         std::nullopt,
         {},
         {},
         true,
         "[0,-1,-1,-1]",
         R"([{"ams_id":0,"slot_id":0},{"ams_id":255,"slot_id":255},{"ams_id":255,"slot_id":255},{"ams_id":255,"slot_id":255}])"},
        {"the command's own flat mapping, padded",
         R"({"amsMapping": [5, "x", 300]})"_json,
         QString("X1C"),
         std::nullopt,
         {},
         {},
         true,
         "[5,-1,-1,-1]",
         R"([{"ams_id":1,"slot_id":1},{"ams_id":255,"slot_id":255},{"ams_id":255,"slot_id":0},{"ams_id":255,"slot_id":255}])"},
        {"two nozzles, trays name the deputy extruder, external spool goes to 254",
         R"({"ams": [{"ams_id": 0, "id": 1, "extruder_id": "left"}, {"ams_id": 255}]})"_json,
         QString("H2D"),
         std::nullopt,
         {1, 2},
         {},
         true,
         "[1,-1]",
         R"([{"ams_id":0,"slot_id":1,"extruder_id":1},{"ams_id":254,"slot_id":0,"extruder_id":1}])"},
        {"two nozzles: the slice's extruder wins over the command's",
         R"({"nozzle": "left"})"_json,
         QString("Bambu H2D-Pro"),
         0,
         {2},
         {},
         true,
         "[-1,0]",
         R"([{"ams_id":255,"slot_id":255},{"ams_id":0,"slot_id":0,"extruder_id":0}])"},
        {"slice ids outside 1..16 fall back to the tray count",
         R"({"ams": {"ams_tray": [{"ams_id": 2, "id": 3}, {"ams_id": 0, "id": 0}]}})"_json,
         QString("X1C"),
         std::nullopt,
         {17, 0},
         {},
         true,
         "[11,0]",
         R"([{"ams_id":2,"slot_id":3},{"ams_id":0,"slot_id":0}])"},
        {"more filaments than trays leave the rest empty",
         R"({"ams": [{"ams_id": 0, "id": 3}]})"_json,
         QString("X1C"),
         std::nullopt,
         {2, 1},
         {},
         true,
         "[-1,3]",
         R"([{"ams_id":255,"slot_id":255},{"ams_id":0,"slot_id":3}])"},
    };
    // Cases to note: trays serve the ids in the order given, so {2, 1} with one tray puts it at
    // slot 2; ids outside 1..16 are replaced by one per tray; the model text is matched regardless
    // of case or extra words; and on two nozzles the slice's extruder overrides the one the
    // command names.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last two arguments are the slice's filament ids and each slot's extruder, where -1
        // means the slot takes the slice's extruder.
        const BambuPrintAmsMapping m =
            BambuAmsPrint::mappingForPrint(c.job, c.model, c.sliceExtruder, c.filamentIds, c.slotExtruders);
        EXPECT_EQ(m.useAms, c.useAms);
        EXPECT_EQ(dumpList(m.amsMapping), c.amsMapping);
        EXPECT_EQ(m.amsMapping2.dump(), c.amsMapping2);
    }
}

TEST(BambuAmsPrint, ExtruderFromCommand) {
    struct Case {
        const char* name;
        Json job;
        std::optional<int> extruder;
    };
    // Extruder 0 is named by right, R, main or 255 and extruder 1 by deputy, left, l, 1 or 254;
    // words are trimmed and case-insensitive, and other numbers and booleans name nothing.
    const std::vector<Case> cases{
        {"nothing named", R"({"ams": [{"ams_id": 0}]})"_json, std::nullopt},
        {"words, any case, trimmed", R"({"nozzle": " Deputy "})"_json, 1},
        {"short word", R"({"extruder": "R"})"_json, 0},
        {"number 254 is the deputy", R"({"extruder_id": 254})"_json, 1},
        {"number text 255 is the main", R"({"nozzleId": "255"})"_json, 0},
        {"the first present key decides, an unreadable one falls through to the ams object",
         R"({"nozzle": "middle", "extruder": 1, "ams": {"extruderId": "left"}})"_json, 1},
        {"first entry of the nozzle mapping", R"({"nozzle_mapping": ["main", "left"]})"_json, 0},
        {"an empty nozzle mapping is skipped", R"({"nozzle_mapping": [], "nozzleMapping": [1]})"_json, 1},
        {"the trays come last", R"({"ams": [{"ams_id": 0}, {"ams_id": 0, "extruder": "l"}]})"_json, 1},
        {"numbers other than 0, 1, 254, 255 are unknown", R"({"nozzle": 2})"_json, std::nullopt},
        {"a boolean is unknown", R"({"nozzle": true})"_json, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BambuAmsPrint::explicitExtruderFromPrintMessage(c.job), c.extruder);
        // The preferred extruder is the explicit one, or 0 when none is named.
        EXPECT_EQ(BambuAmsPrint::preferredExtruderFromPrintMessage(c.job), c.extruder.value_or(0));
    }
}

TEST(BambuAmsPrint, LegacyConversions) {
    // -1 becomes an unused slot, 6 is ams 1 slot 2, 254 and 255 become the external spools of
    // extruders 1 and 0, and the result is padded to 5 entries.
    EXPECT_EQ(BambuAmsPrint::mapping2FromLegacy({-1, 6, 254, 255}, 1, true, 5).dump(),
              R"([{"ams_id":255,"slot_id":255},{"ams_id":1,"slot_id":2,"extruder_id":1},)"
              R"({"ams_id":254,"slot_id":0,"extruder_id":1},{"ams_id":255,"slot_id":0,"extruder_id":0},)"
              R"({"ams_id":255,"slot_id":255}])");
    // With the third argument false no extruder_id is written, 254 comes out as 255 slot 0, and
    // the list is cut to one entry.
    EXPECT_EQ(BambuAmsPrint::mapping2FromLegacy({254, 3}, 0, false, 1).dump(),
              R"([{"ams_id":255,"slot_id":0}])");
    // Back to flat: an unused slot gives -1, a text ams_id is read as a number ("2" slot 1 gives
    // 9), 254 stays, an unreadable ams_id gives -1 and a missing one gives 255.
    EXPECT_EQ(
        dumpList(BambuAmsPrint::legacyMappingFromMapping2(
            R"([{"ams_id": 255, "slot_id": 255}, {"ams_id": "2", "slot_id": 1}, {"ams_id": 254, "slot_id": 0},
                      {"ams_id": "x"}, {"slot_id": 3}])"_json)),
        "[-1,9,254,-1,255]");
    // For the wire, negatives, 254 and 255 become -1 while 253 and the other values pass through.
    EXPECT_EQ(dumpList(BambuAmsPrint::wireFlatMapping({-5, 0, 253, 254, 255, 7})), "[-1,0,253,-1,-1,7]");
    // With the AMS off the mapping is the single value 255.
    EXPECT_EQ(dumpList(BambuAmsPrint::mappingFromPrintMessage(R"({"ams": {"ams": false}})"_json)), "[255]");
    // ams 1 id 1 gives 5, a bare ams_id 255 stays 255, and slot_id serves like id, giving 2.
    EXPECT_EQ(dumpList(BambuAmsPrint::mappingFromPrintMessage(
                  R"({"ams": [{"ams_id": 1, "id": 1}, {"ams_id": 255}, {"ams_id": 0, "slot_id": 2},
                              {"id": 1}, {"id": 2}]})"_json)),
              "[5,255,2,1]");
    // Empty ids become 1 up to the count; ids all outside 1..16 with a count of 0 leave nothing.
    EXPECT_EQ(dumpList(BambuAmsPrint::normalizeFilamentIds({}, 3)), "[1,2,3]");
    EXPECT_EQ(dumpList(BambuAmsPrint::normalizeFilamentIds({0, 17}, 0)), "[]");
}
