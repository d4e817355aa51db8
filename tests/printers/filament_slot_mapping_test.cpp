/*
 * Tests for FilamentSlotMapping, which assigns each tool used by a G-code job to a loaded printer
 * slot. A cloud payload's tray choices come first, in tool order. The other tools get the
 * nearest-coloured free slot whose material fits. When no colour is known, the slot with the
 * tool's number is taken, or else the first free slot. Unfillable tools raise FilamentSlotError
 * with a message naming the filament and slot. The tests also fix the tray-index parsing, the
 * material matching, the slot labels and the AMS list sent to the cloud.
 */
#include <gtest/gtest.h>

#include "printers/filament_slot_mapping.h"

namespace {

// A loaded slot. The colour is optional so that the tests can cover colourless slots.
FilamentSlot slot(int id, std::optional<QString> type, std::optional<QString> color = std::nullopt) {
    return FilamentSlot{id, true, std::move(type), std::move(color)};
}
FilamentSlot emptySlot(int id) {
    return FilamentSlot{id, false, std::nullopt, std::nullopt};
}

// Builds a job from its tool numbers, with optional per-tool colours and materials.
GcodeFilaments job(QList<int> tools, QMap<int, QString> colors = {}, QMap<int, QString> materials = {}) {
    return GcodeFilaments{std::move(tools), std::move(colors), std::move(materials)};
}

using A = FilamentSlotMapping::Assignment;

TEST(FilamentSlotMappingTest, AssignsChosenSlotsThenNearestFittingOnes) {
    struct Case {
        const char* name;
        GcodeFilaments filaments;
        const char* payload;
        QList<FilamentSlot> printerSlots;
        A expected;
    };
    const auto red = slot(0, "PLA", "#FF0000");
    const auto blue = slot(1, "PLA", "#0000FF");
    // Each case's expected map pairs a tool number with a slot id, not with a position in the slot
    // list.
    const Case cases[] = {
        {"nearest colour", job({0}, {{0, "#0000F0"}}), "{}", {red, blue}, {{0, 1}}},
        {"tie keeps the earlier slot",
         job({0}, {{0, "#800080"}}),
         "{}",
         {slot(4, "PLA", "#FF0080"), slot(2, "PLA", "#0000FF"), slot(3, "PLA", "#FF0080")},
         {{0, 4}}},
        {"no colour: slot with the tool's number",
         job({2}),
         "{}",
         {slot(0, "PLA"), slot(2, "PLA")},
         {{2, 2}}},
        {"no colour: else the first", job({2}), "{}", {slot(0, "PLA"), slot(1, "PLA")}, {{2, 0}}},
        {"unparsable colour counts as none",
         job({1}, {{1, "#12"}}),
         "{}",
         {slot(0, "PLA"), slot(1, "PLA")},
         {{1, 1}}},
        {"colourless slot only wins when first",
         job({0}, {{0, "#FFFFFF"}}),
         "{}",
         {slot(0, "PLA"), slot(1, "PLA", "#000000")},
         {{0, 1}}},
        {"colourless first slot without coloured competitor",
         job({0}, {{0, "#FFFFFF"}}),
         "{}",
         {slot(0, "PLA"), slot(1, "PLA")},
         {{0, 0}}},
        {"material must fit",
         job({0}, {{0, "#FF0000"}}, {{0, "PETG"}}),
         "{}",
         {red, slot(5, "PETG HF", "#00FF00")},
         {{0, 5}}},
        {"empty and used printerSlots are skipped",
         job({0, 1}, {{0, "#FF0000"}, {1, "#FF0000"}}),
         "{}",
         {emptySlot(3), red, blue},
         {{0, 0}, {1, 1}}},
        {"cloud chooses one tray for two tools",
         job({0, 1}, {{0, "#0000FF"}, {1, "#0000FF"}}),
         R"({"ams":[{"ams_id":0,"slot_id":"0"}]})",
         {red, blue},
         {{0, 0}, {1, 1}}},
        {"cloud choices in tool order",
         job({1, 3}),
         R"({"ams":{"ams_tray":[{"id":2},{"amsId":1,"amsTrayId":0}]}})",
         {slot(2, "PLA"), slot(4, "PLA")},
         {{1, 2}, {3, 4}}},
        {"amsTray list", job({0}), R"({"ams":{"amsTray":[{"id":1}]}})", {red, blue}, {{0, 1}}},
        {"ams switched off ignores its trays",
         job({0}),
         R"({"ams":{"ams":false,"ams_tray":[{"id":1}]}})",
         {red, blue},
         {{0, 0}}},
        {"external spool entries give no choice",
         job({0}),
         R"({"ams":[{"id":254},{"id":0,"ams_id":255}]})",
         {red, blue},
         {{0, 0}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FilamentSlotMapping::resolve(c.filaments, Json::parse(c.payload), c.printerSlots),
                  c.expected)
            << c.name;
}

// Filament numbers in the messages are one-based (tool 0 is filament 1), and slot labels follow
// slotLabel. The second case's ams 1 tray 2 is index 6, shown as 2C.
TEST(FilamentSlotMappingTest, RefusalsNameTheSlotAndTheFilament) {
    struct Case {
        GcodeFilaments filaments;
        const char* payload;
        QList<FilamentSlot> printerSlots;
        QString message;
    };
    const Case cases[] = {
        {job({0}),
         R"({"ams":[{"ams_id":0,"slot_id":1}]})",
         {slot(0, "PLA"), emptySlot(1)},
         "Ostrel Cloud chose 1B for filament 1, but that slot is empty. Load it or choose another slot."},
        {job({0, 2}),
         R"({"ams":[{"id":0},{"id":2,"ams_id":1}]})",
         {slot(0, "PLA")},
         "Ostrel Cloud chose 2C for filament 3, but that slot is empty. Load it or choose another slot."},
        {job({0}, {{0, "#FF0000"}}, {{0, "PETG"}}),
         "{}",
         {slot(0, "PLA", "#FF0000"), slot(1, "PLA Basic")},
         "No loaded slot for filament 1 (PETG #FF0000). Load a matching spool."},
        {job({0}, {{0, "#FF0000"}}, {{0, "PETG"}}),
         "{}",
         {emptySlot(0), emptySlot(1)},
         "No loaded slot for filament 1 (PETG #FF0000). Every slot is empty or already used."},
        {job({0, 1}),
         "{}",
         {slot(0, "PLA")},
         "No loaded slot for filament 2. Every slot is empty or already used."},
        {job({3}, {}, {{3, "ABS"}}),
         "{}",
         {slot(0, "PLA")},
         "No loaded slot for filament 4 (ABS). Load a matching spool."},
        {job({0}, {{0, "#00FF00"}}),
         "{}",
         {},
         "No loaded slot for filament 1 (#00FF00). Every slot is empty or already used."},
    };
    // Each case must throw. Reaching ADD_FAILURE means resolve returned a mapping where a refusal
    // was expected.
    for (const auto& c : cases) {
        try {
            FilamentSlotMapping::resolve(c.filaments, Json::parse(c.payload), c.printerSlots);
            ADD_FAILURE() << "no refusal for " << c.message.toStdString();
        } catch (const FilamentSlotError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(FilamentSlotMappingTest, TrayIndexMaterialFitAndLabels) {
    // The index is ams_id times four plus the tray id, so ams 2 tray 1 gives 9 and ams 1 tray 2
    // gives 6. An unparsable ams_id counts as unit 0. Ids 254 and 255, non-integer ids, negative
    // ids and an empty object give no index.
    const std::pair<const char*, std::optional<int>> trays[] = {
        {R"({"id":1,"ams_id":2})", 9},         {R"({"slot_id":"3"})", 3},
        {R"({"amsTrayId":2,"amsId":"1"})", 6}, {R"({"id":null,"slot_id":1,"ams_id":"x"})", 1},
        {R"({"id":254})", std::nullopt},       {R"({"id":0,"ams_id":255})", std::nullopt},
        {R"({"id":"a"})", std::nullopt},       {R"({"id":1.5})", std::nullopt},
        {R"({"id":-1})", std::nullopt},        {R"({})", std::nullopt},
    };
    for (const auto& [tray, index] : trays)
        EXPECT_EQ(FilamentSlotMapping::slotIndexFromTray(Json::parse(tray)), index) << tray;

    // A missing job material or a blank tray type always fits. Otherwise the comparison ignores
    // case and surrounding spaces, and "PLA" fits "PLA Basic" both ways. A hyphenated variant such
    // as PLA-CF does not fit, and neither does a different base name such as PET against PETG.
    const std::tuple<std::optional<QString>, std::optional<QString>, bool> fits[] = {
        {std::nullopt, "PLA", true}, {"PLA", " ", true},         {" pla ", "PLA", true},
        {"PLA", "PLA Basic", true},  {"PLA Basic", "PLA", true}, {"PLA", "PLA-CF", false},
        {"PLA", "PETG", false},      {"PETG", "PET", false},
    };
    for (const auto& [material, trayType, expected] : fits)
        EXPECT_EQ(FilamentSlotMapping::materialFits(material, trayType), expected)
            << material.value_or("-").toStdString() << " / " << trayType.value_or("-").toStdString();

    // The expectations imply four slots per unit: index 5 is unit 2, second letter.
    EXPECT_EQ(FilamentSlotMapping::slotLabel(0), "1A");
    EXPECT_EQ(FilamentSlotMapping::slotLabel(3), "1D");
    EXPECT_EQ(FilamentSlotMapping::slotLabel(5), "2B");
    // An unknown material prints as "?" and an unloaded slot as "empty". A missing colour leaves
    // the trailing space.
    EXPECT_EQ(slot(1, "PLA", "#FF0000").toString(), "slot 1 PLA #FF0000");
    EXPECT_EQ(slot(2, std::nullopt).toString(), "slot 2 ? ");
    EXPECT_EQ(emptySlot(3).toString(), "slot 3 empty ");
}

TEST(FilamentSlotMappingTest, AmsListGroupsSlotsByUnit) {
    // No slots give no list at all rather than an empty one.
    EXPECT_EQ(FilamentSlotMapping::toOstrelAmsList({}), std::nullopt);
    // Slot ids 0, 1 and 4 fall into units 0 and 1 by groups of four. Slot 1 is unloaded, so its
    // type and colour go out empty even though the struct holds them.
    const auto list = FilamentSlotMapping::toOstrelAmsList(
        {slot(0, "PLA", "#ff0000"), FilamentSlot{1, false, QStringLiteral("PLA"), QStringLiteral("#00FF00")},
         slot(4, std::nullopt)});
    ASSERT_TRUE(list);
    // A colour is sent upper-cased without "#" and with an FF alpha appended, so #ff0000 becomes
    // FF0000FF.
    const Json expected = Json::parse(R"([
      {"id":"0","humidity":"0","temp":"0.0","info":"","tray":[
        {"id":"0","tag_uid":"","tray_info_idx":"","tray_type":"PLA","tray_sub_brands":"","tray_color":"FF0000FF"},
        {"id":"1","tag_uid":"","tray_info_idx":"","tray_type":"","tray_sub_brands":"","tray_color":""}]},
      {"id":"1","humidity":"0","temp":"0.0","info":"","tray":[
        {"id":"0","tag_uid":"","tray_info_idx":"","tray_type":"","tray_sub_brands":"","tray_color":""}]}
    ])");
    EXPECT_EQ(*list, expected) << list->dump();
}

} // namespace
