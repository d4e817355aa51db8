/*
 * Checks three static Bambu helpers with tables of cases: the model-family tests for dual-nozzle
 * and rack printers, the mapping of slicer extruders onto rack nozzles, and the parsing of AMS
 * load commands against the number of AMS units. SCOPED_TRACE names the case that failed.
 */
#include <gtest/gtest.h>

#include "printers/bambu/bambu_ams_load_command.h"
#include "printers/bambu/bambu_dual_nozzle.h"
#include "printers/bambu/bambu_nozzle_rack.h"

// Matching ignores case, surrounding spaces, a hyphen and a "bambu_" prefix, and also finds the
// family inside a longer name. Every rack model here is also a dual-nozzle model, but not the
// reverse.
TEST(BambuModels, TwoNozzleAndRackFamilies) {
    struct Case {
        std::optional<QString> model;
        bool dual;
        bool rack;
    };
    const std::vector<Case> cases{
        {QString("H2D"), true, false},
        {QString(" h2-d pro "), true, false},
        {QString("bambu_h2c"), true, true},
        {QString("O1C2"), true, true},
        {QString("o1c"), true, true},
        {QString("N6"), true, false},
        {QString("Some X2D model"), true, false},
        {QString("H2S"), false, false},
        {QString("X1C"), false, false},
        {QString("N7"), false, false},
        {QString(" - "), false, false},
        {std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model.value_or("(none)").toStdString());
        EXPECT_EQ(BambuDualNozzle::isDualNozzleModel(c.model), c.dual);
        EXPECT_EQ(BambuNozzleRack::isRackModel(c.model), c.rack);
    }
}

TEST(BambuNozzleRack, ResolveMapping) {
    // The mapping always has 32 entries, padded with -1. For {0, -1, 1} with live nozzle 18, slot
    // 0 (extruder 0) gets 18, slot 1 stays -1 and slot 2 (extruder 1) gets 1.
    QList<int> expected(32, -1);
    expected[0] = 18;
    expected[2] = 1;
    EXPECT_EQ(BambuNozzleRack::resolveMapping({0, -1, 1}, 18), expected);

    struct Case {
        const char* name;
        QList<int> extruders;
        std::optional<int> live;
    };
    // Across these cases, live nozzles 16, 18 and 21 are usable while 15 and 22 are refused, so
    // the rack spans 16 to 21.
    const std::vector<Case> refused{
        {"no live nozzle", {0, 1}, std::nullopt},
        {"live nozzle below the rack", {0, 1}, 15},
        {"live nozzle above the rack", {0, 1}, 22},
        {"only the fixed hotend", {1, -1}, 16},
        {"no slots", {}, 16},
        {"more than 32 slots", QList<int>(33, 0), 16},
        {"an extruder other than 0 and 1", {0, 2}, 21},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BambuNozzleRack::resolveMapping(c.extruders, c.live), std::nullopt);
    }
    // Exactly 32 slots is still accepted, and every extruder-0 slot takes the live nozzle.
    EXPECT_EQ(BambuNozzleRack::resolveMapping(QList<int>(32, 0), 21), QList<int>(32, 21));
}

TEST(BambuAmsLoadCommand, TargetsWithinThePrintersTrays) {
    struct Case {
        const char* command;
        int units;
        std::optional<int> target;
    };
    // A single number is a 0-based tray and must stay below four times the unit count. The "u_t"
    // form is 1-based: AMS_LOAD_2_4 gives (2-1)*4 + (4-1) = 7, which two units allow but one unit
    // refuses (AMS_LOAD_2_1 would be 4). Signs, zeros in the two-part form, extra parts, overflow,
    // lower case and zero units are all refused.
    const std::vector<Case> cases{
        {"AMS_LOAD_0", 1, 0},
        {"AMS_LOAD_3", 1, 3},
        {"AMS_LOAD_4", 1, std::nullopt},
        {"AMS_LOAD_7", 2, 7},
        {"AMS_LOAD_1_1", 1, 0},
        {"AMS_LOAD_2_4", 2, 7},
        {"AMS_LOAD_2_1", 1, std::nullopt},
        {"AMS_LOAD_1_5", 4, std::nullopt},
        {"AMS_LOAD_0_1", 4, std::nullopt},
        {"AMS_LOAD_1_0", 4, std::nullopt},
        {"AMS_LOAD_-1", 4, std::nullopt},
        {"AMS_LOAD_+1", 4, std::nullopt},
        {"AMS_LOAD_1_2_3", 4, std::nullopt},
        {"AMS_LOAD_", 4, std::nullopt},
        {"AMS_LOAD_99999999999", 4, std::nullopt},
        {"AMS_LOAD_1", 0, std::nullopt},
        {"ams_load_1", 1, std::nullopt},
        {"AMS_UNLOAD", 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(BambuAmsLoadCommand::parse(c.command, c.units), c.target);
    }
}
