/*
 * Tests the QIDI Box and Snapmaker U1 filament readers and how their slots feed the shared
 * filament-to-slot mapping. QIDI slots come from a parsed filament list, plus Box variables and
 * per-slot stepper objects in a printer status. Snapmaker tools come from the print task config in
 * the status. Both produce FilamentSlot lists that FilamentSlotMapping::resolve matches against
 * G-code filaments. The mapping results are then written out as printer commands, either QIDI
 * SAVE_VARIABLE lines or a Snapmaker start command.
 */
#include <gtest/gtest.h>

#include "printers/filament_slot_mapping.h"
#include "printers/moonraker/qidi_box.h"
#include "printers/moonraker/qidi_filament_list.h"
#include "printers/moonraker/snapmaker_u1.h"

namespace {

// Only [filaN] sections that carry a type are used as types, so fila7 and [other] are dropped. In
// colordict, only numeric keys whose value starts with '#' are kept, and they are uppercased, so
// "3 = 0000FF" and "x" are dropped.
const char* kFilamentList = R"(# QIDI filament list
[fila1]
type = PLA
[fila3]
type = PETG
; comment
[fila7]
min_temp = 200
[colordict]
1 = #ff0000
2 = #00FF00
3 = 0000FF
x = #123456
[other]
type = ABS
)";

// Places the variables under save_variables.variables and copies each stepper entry to the top
// level of the status, which is the shape fromStatus reads.
Json boxStatus(Json variables, Json slotList) {
    Json status{{"save_variables", {{"variables", std::move(variables)}}}};
    for (auto it = slotList.begin(); it != slotList.end(); ++it)
        status[it.key()] = it.value();
    return status;
}

TEST(QidiBoxTest, FilamentList) {
    const QidiFilamentList list = QidiFilamentList::parse(QString::fromLatin1(kFilamentList));
    EXPECT_EQ(list.types, (QMap<int, QString>{{1, "PLA"}, {3, "PETG"}}));
    EXPECT_EQ(list.colors, (QMap<int, QString>{{1, "#FF0000"}, {2, "#00FF00"}}));
}

TEST(QidiBoxTest, SlotsFromVariablesAndSteppers) {
    // Stepper slot names come back sorted and other objects are filtered out. The same names
    // without box_extras give an empty list, as the next check shows.
    EXPECT_EQ(
        QidiBox::slotObjectsFrom({"box_stepper slot1", "save_variables", "box_stepper slot0", "box_extras"}),
        QStringList({"box_stepper slot0", "box_stepper slot1"}));
    EXPECT_TRUE(QidiBox::slotObjectsFrom({"box_stepper slot0", "save_variables"}).isEmpty());

    const QidiFilamentList list = QidiFilamentList::parse(QString::fromLatin1(kFilamentList));
    // Two Boxes: slot objects 0 to 7; slot 5 has no runout_button and is left out.
    Json steppers;
    // Even slots get runout_button 0 and odd slots get the text "1". The results show that 0 marks
    // a slot as loaded and "1" is read like the number 1, meaning empty.
    for (int i = 0; i < 8; ++i)
        steppers["box_stepper slot" + std::to_string(i)] =
            i == 5 ? Json::object() : Json{{"runout_button", i % 2 == 0 ? Json(0) : Json("1")}};
    // box_count is given as the text "2", so 8 slots are expected. With slot 5 dropped, 7 remain.
    // filament_slot2 = 9 has no fila9 section, so slot 2 has no type. Its colour key "2" is still
    // looked up as a number.
    const auto box = QidiBox::fromStatus(boxStatus(Json{{"box_count", "2"},
                                                        {"enable_box", 1},
                                                        {"filament_slot0", 3},
                                                        {"color_slot0", 1},
                                                        {"filament_slot2", 9},
                                                        {"color_slot2", "2"}},
                                                   steppers),
                                         list);
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->enabled);
    ASSERT_EQ(box->slotList.size(), 7);
    EXPECT_EQ(box->slotList[0], (FilamentSlot{0, true, QStringLiteral("PETG"), QStringLiteral("#FF0000")}));
    EXPECT_EQ(box->slotList[1], (FilamentSlot{1, false, std::nullopt, std::nullopt}));
    EXPECT_EQ(box->slotList[2], (FilamentSlot{2, true, std::nullopt, QStringLiteral("#00FF00")}));
    // Index 5 holds tray 6 because slot 5 was skipped.
    EXPECT_EQ(box->slotList[5].trayId, 6);
    // Without a filament list the slots carry no type or colour; a Box that is off is still read.
    const auto off = QidiBox::fromStatus(
        boxStatus(Json{{"box_count", 1}, {"enable_box", 0}, {"filament_slot0", 3}}, steppers), std::nullopt);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled);
    // box_count 1 limits the Box to the first 4 steppers, even though 8 are present.
    EXPECT_EQ(off->slotList.size(), 4);
    EXPECT_EQ(off->slotList[0].trayType, std::nullopt);
    // A box_count of 0, or a status with no save_variables at all, gives no Box.
    EXPECT_FALSE(QidiBox::fromStatus(boxStatus(Json{{"box_count", 0}}, steppers), list));
    EXPECT_FALSE(QidiBox::fromStatus(Json{{"box_stepper slot0", {{"runout_button", 0}}}}, list));
}

TEST(QidiBoxTest, PrintMappedThroughTheBoxSlots) {
    const QidiFilamentList list = QidiFilamentList::parse(QString::fromLatin1(kFilamentList));
    Json steppers;
    // Slot 1 alone reports runout_button 1, so it is the only empty slot. The others hold PLA red,
    // PLA green and PETG green.
    for (int i = 0; i < 4; ++i)
        steppers["box_stepper slot" + std::to_string(i)] = Json{{"runout_button", i == 1 ? 1 : 0}};
    const auto box = QidiBox::fromStatus(boxStatus(Json{{"box_count", 1},
                                                        {"enable_box", 1},
                                                        {"filament_slot0", 1},
                                                        {"color_slot0", 1},
                                                        {"filament_slot2", 1},
                                                        {"color_slot2", 2},
                                                        {"filament_slot3", 3},
                                                        {"color_slot3", 2}},
                                                   steppers),
                                         list);
    ASSERT_TRUE(box);
    // Tool 0 green PLA, tool 1 PETG: slot 2 (green PLA) and slot 3 (PETG).
    const GcodeFilaments filaments{{0, 1}, {{0, "#00FF10"}}, {{0, "PLA"}, {1, "PETG"}}};
    // Tool 0's #00FF10 is closer to slot 2's green than to slot 0's red among the PLA slots. Tool
    // 1 has no colour, and slot 3 is the only PETG slot.
    const auto assignment = FilamentSlotMapping::resolve(filaments, Json::object(), box->slotList);
    EXPECT_EQ(assignment, (FilamentSlotMapping::Assignment{{0, 2}, {1, 3}}));
    // There is one SAVE_VARIABLE line per tool, joined by newlines with none after the last. Each
    // slot name is single-quoted inside the double-quoted value.
    EXPECT_EQ(QidiBox::toolMapScript(assignment),
              QStringLiteral("SAVE_VARIABLE VARIABLE=value_t0 VALUE=\"'slot2'\"\n"
                             "SAVE_VARIABLE VARIABLE=value_t1 VALUE=\"'slot3'\""));
    // The cloud's choice of an empty slot is refused before anything reaches the printer.
    const Json chosen{{"ams", Json::array({Json{{"ams_id", 0}, {"slot_id", 1}}})}};
    // Slot 1 is the empty slot from above, so resolve throws instead of returning an assignment.
    EXPECT_THROW(FilamentSlotMapping::resolve(filaments, chosen, box->slotList), FilamentSlotError);
}

TEST(SnapmakerU1Test, ToolsFromPrintTaskConfig) {
    // Types are trimmed, and "NONE" or empty becomes no type. Colours lose their alpha byte and
    // are uppercased with '#'. "zz0000FF" is not hex and gives no colour. "123abc", with no alpha,
    // is accepted as it is.
    const Json status{{"print_task_config",
                       {{"filament_exist", {true, false, true, true}},
                        {"filament_type", {" PLA ", "NONE", "", "PETG"}},
                        {"filament_color_rgba", {"ff8800cc", "00FF00FF", "zz0000FF", "123abc"}}}}};
    const auto tools = SnapmakerU1::toolsFromStatus(status);
    ASSERT_TRUE(tools);
    // Tool 1 is not loaded, yet it keeps its colour.
    EXPECT_EQ(*tools, (QList<FilamentSlot>{{0, true, QStringLiteral("PLA"), QStringLiteral("#FF8800")},
                                           {1, false, std::nullopt, QStringLiteral("#00FF00")},
                                           {2, true, std::nullopt, std::nullopt},
                                           {3, true, QStringLiteral("PETG"), QStringLiteral("#123ABC")}}));
    // A config with only filament_type gives no tool list.
    EXPECT_FALSE(SnapmakerU1::toolsFromStatus(Json{{"print_task_config", {{"filament_type", {"PLA"}}}}}));
    // Mapped through the shared slot mapping: a PETG tool of that colour goes to toolhead 4 (index 3).
    const auto assignment = FilamentSlotMapping::resolve(GcodeFilaments{{0}, {{0, "#123ABD"}}, {{0, "PETG"}}},
                                                         Json::object(), *tools);
    EXPECT_EQ(assignment, (FilamentSlotMapping::Assignment{{0, 3}}));
}

TEST(SnapmakerU1Test, StartScriptWithToolMapAndMetadata) {
    const Json metadata{{"layer_height", 0.2},          {"filament_type", "PLA;;PETG"},
                        {"filament_weight", 12.5},      {"nozzle_diameter_list", {0.4, 0.4}},
                        {"process_flow_support", true}, {"slicer", "Snapmaker Orca"},
                        {"estimated_time", 100}};
    // The leading '/' is stripped from the file name, and the assignment pairs form MAP_TABLE. The
    // empty entry in "PLA;;PETG" becomes 'NONE'. filament_weight is sent as FILAMENT_USED_G, and
    // true is sent as True. estimated_time is not sent at all.
    EXPECT_EQ(SnapmakerU1::startScript(QStringLiteral("/cube.gcode"), metadata, {{0, 2}, {1, 0}}),
              QStringLiteral(
                  "SDCARD_PRINT_FILE_WITH_PARAMETERS FILENAME=\"cube.gcode\" MAP_TABLE=\"[[0,2],[1,0]]\" "
                  "LAYER_HEIGHT=\"0.2\" NOZZLE_DIAMETER_LIST=\"[0.4, 0.4]\" "
                  "FILAMENT_TYPE=\"['PLA', 'NONE', 'PETG']\" FILAMENT_USED_G=\"12.5\" "
                  "PROCESS_FLOW_SUPPORT=\"True\" SLICER=\"Snapmaker Orca\""));
    // With no metadata and no map, only FILENAME is sent.
    EXPECT_EQ(SnapmakerU1::startScript(QStringLiteral("a.gcode"), Json::object(), {}),
              QStringLiteral("SDCARD_PRINT_FILE_WITH_PARAMETERS FILENAME=\"a.gcode\""));
}

TEST(SnapmakerU1Test, HostileValuesStayInsideOneCommand) {
    // Values from the cloud's file: quotes, backslashes and line breaks cannot end the parameter
    // or the command.
    const Json metadata{{"slicer", "Orca\" \nM112\r\nFIRMWARE_RESTART \\"}, {"filament_type", "PLA';\n\"X"}};
    // In the file name, the quote is escaped, the backslash is doubled and the line break is
    // dropped, giving we\"ird\\M112.gcode.
    const QString script = SnapmakerU1::startScript(QStringLiteral("we\"ird\\\nM112.gcode"), metadata, {});
    EXPECT_FALSE(script.contains(QLatin1Char('\n')));
    EXPECT_FALSE(script.contains(QLatin1Char('\r')));
    // Worked trace: the filament type splits on ';' into "PLA'" and "\n\"X". The single quote is
    // backslash-escaped inside the list item. The whole value is then escaped for the double
    // quotes, which doubles that backslash. In the slicer, \r and \n vanish, so M112 and
    // FIRMWARE_RESTART stay inside the SLICER text.
    EXPECT_EQ(script, QStringLiteral("SDCARD_PRINT_FILE_WITH_PARAMETERS FILENAME=\"we\\\"ird\\\\M112.gcode\" "
                                     "FILAMENT_TYPE=\"['PLA\\\\'', '\\\"X']\" "
                                     "SLICER=\"Orca\\\" M112FIRMWARE_RESTART \\\\\""));
}

} // namespace
