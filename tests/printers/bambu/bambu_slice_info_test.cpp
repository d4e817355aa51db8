/*
 * Tests BambuSliceInfo, which reads plate data from a 3MF project. It reads filament ids from the
 * plate section of slice_info.config and the plate number from XML attributes or plate G-code
 * entries. It also maps filament slots to physical extruders, using plate group and nozzle tags
 * together with project_settings.config JSON. fromTexts takes the XML, the settings JSON and the
 * archive entry names directly, while the read statics open the archive and fall back to defaults
 * when it cannot be read. The BambuThreeMfArchive tests check that entries pointing outside the
 * project, or sizes above the caps, raise BambuThreeMfRefused and that nothing is extracted.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include "printers/bambu/bambu_slice_info.h"
#include "printers/bambu/bambu_three_mf_archive.h"

namespace {

// Dumps a list as JSON so expectations read as text such as "[3,1]".
std::string dumpList(const QList<int>& list) {
    Json out = Json::array();
    for (int v : list)
        out.push_back(v);
    return out.dump();
}

// Writes a ZIP archive of the given entries (names stored as given).
void writeZip(const QString& path, const QList<std::pair<QString, QByteArray>>& entries) {
    QuaZip zip(path);
    ASSERT_TRUE(zip.open(QuaZip::mdCreate));
    for (const auto& [name, data] : entries) {
        QuaZipFile file(&zip);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly, QuaZipNewInfo(name)));
        ASSERT_EQ(file.write(data), data.size());
        file.close();
    }
    zip.close();
    // Zero means QuaZip reported no error while finishing the archive.
    ASSERT_EQ(zip.getZipError(), 0);
}

// The plate repeats filament 3 and contains a filament_map tag, which is not a filament. A
// filament outside the plate (id 5) must be ignored. Groups 0 and 1 sit on nozzles 0 and 1, which
// have extruder ids 1 and 2.
const char* kPlateXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<config>
  <header><header_item key="X-BBL-Client-Type" value="slicer"/></header>
  <plate>
    <metadata key="index" value="2"/>
    <filament id="3" type="PLA" color="#FFFFFF" group_id="1"/>
    <filament_map id="9"/>
    <filament id="1" type="PETG" color="#000000" group_id="0"/>
    <filament id="3" type="PLA" color="#FFFFFF" group_id="1"/>
    <nozzle id="0" extruder_id="1" nozzle_diameter="0.4"/>
    <nozzle id="1" extruder_id="2" nozzle_diameter="0.4"/>
  </plate>
  <filament id="5" type="ABS"/>
</config>)";

} // namespace

TEST(BambuSliceInfo, FilamentIdsOfThePlateOnly) {
    const auto info = BambuSliceInfo::fromTexts(kPlateXml, Json::object(), {});
    // Ids keep their first-seen order and drop duplicates, so 3, 1, 3 gives [3,1].
    EXPECT_EQ(dumpList(info.filamentIds()), "[3,1]");
    const QString outOfRange = R"(<plate><filament id="17"/><filament id="0"/><filament id="16"/></plate>)";
    // Ids 0 and 17 are dropped and 16 is kept, so this list accepts 1 to 16.
    EXPECT_EQ(dumpList(BambuSliceInfo::fromTexts(outOfRange, Json::object(), {}).filamentIds()), "[16]");
    // A plate section needs its closing tag.
    EXPECT_EQ(
        dumpList(BambuSliceInfo::fromTexts("<plate><filament id=\"1\"/>", Json::object(), {}).filamentIds()),
        "[]");
}

TEST(BambuSliceInfo, PlateId) {
    struct Case {
        const char* name;
        QString xml;
        QStringList entries;
        int plate;
    };
    // Order of preference: index_id when above 0, or when it is 0 and the matching G-code exists,
    // then plater_id, plate_id, id and the metadata index. After those comes the smallest numbered
    // plate G-code, matched in any case, and finally 1.
    const std::vector<Case> cases{
        {"index 0 with only the plate 1 G-code",
         R"(<plate index_id="0"></plate>)",
         {"Metadata/plate_1.gcode"},
         1},
        {"index 2 with the plate 2 G-code", R"(<plate index_id="2"></plate>)", {"Metadata/plate_2.gcode"}, 2},
        {"index without G-code is taken when above 0", R"(<plate index_id="3"></plate>)", {}, 3},
        {"index 0 without G-code tries the next attribute",
         R"(<plate index_id="0" plater_id="4" id="7"></plate>)",
         {},
         4},
        {"an unreadable attribute is skipped", R"(<plate index_id="x" plate_id="5"></plate>)", {}, 5},
        {"metadata index", R"(<plate index_id="0"><metadata key="index" value="6"/></plate>)", {}, 6},
        {"smallest plate G-code of the archive, any case",
         "",
         {"Metadata/plate_5.gcode", "metadata/PLATE_3.GCODE", "Metadata/plate_x.gcode"},
         3},
        {"nothing known", "", {"3D/3dmodel.model"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BambuSliceInfo::fromTexts(c.xml, Json::object(), c.entries).plateId(), c.plate);
    }
}

TEST(BambuSliceInfo, SlotExtruders) {
    const QString plainPlate = R"(<plate><filament id="1"/><filament id="2"/></plate>)";
    struct Case {
        const char* name;
        QString xml;
        Json settings;
        std::optional<std::string> extruders;
        bool share;
        const char* nozzleIds;
        std::optional<int> single;
    };
    // Trace of the first case: group 0 maps to nozzle 0, then extruder id 1, then map index 0,
    // giving physical 1; group 1 gives physical 0. Slot 1 (filament 1) is therefore 1, slot 2 is
    // unused (-1), and slot 3 is 0. nozzleIds lists the distinct physical extruders in use,
    // sorted, and single is set only when there is exactly one.
    const std::vector<Case> cases{
        {"groups through the nozzle map", kPlateXml,
         R"({"physical_extruder_map": [1, 0], "extruder_nozzle_stats": ["Standard#1", "Standard#1|High Flow#0"]})"_json,
         "[1,-1,0]", false, "[0,1]", std::nullopt},
        {"one extruder used and one group: every filament on it",
         R"(<plate><filament id="1" group_id="0"/><filament id="2" group_id="0"/></plate>)",
         R"({"physical_extruder_map": ["1", "0"], "extruder_nozzle_stats": ["Standard#0", "Standard#2"]})"_json,
         "[0,0]", false, "[0]", 0},
        {"group ids used directly without nozzles",
         R"(<plate><filament id="2" group_id="1"/><filament id="1" group_id="0"/></plate>)",
         R"({"physical_extruder_map": [1, 0], "extruder_nozzle_stats": []})"_json, "[1,0]", false, "[0,1]",
         std::nullopt},
        {"a nozzle tag without an extruder empties the nozzle map",
         R"(<plate><filament id="1" group_id="1"/><nozzle id="1" extruder_id="0"/><nozzle id="0" extruder_id="2"/></plate>)",
         R"({"physical_extruder_map": [1, 0]})"_json, "[0]", false, "[0]", 0},
        {"nozzles sharing an extruder",
         R"(<plate><filament id="1" group_id="0"/><filament id="2" group_id="1"/>
            <nozzle id="0" extruder_id="1"/><nozzle id="1" extruder_id="1"/></plate>)",
         R"({"physical_extruder_map": [1, 0]})"_json, "[1,1]", true, "[1]", 1},
        {"no groups: the filament nozzle map", plainPlate,
         R"({"physical_extruder_map": [1, 0], "filament_nozzle_map": [1, 0, 1, 7]})"_json, "[0,1,0]", false,
         "[0,1]", std::nullopt},
        {"no groups and no filament nozzle map", plainPlate, R"({"physical_extruder_map": [1, 0]})"_json,
         std::nullopt, false, "[]", std::nullopt},
        {"some filaments with a group, others without",
         R"(<plate><filament id="1" group_id="0"/><filament id="2"/></plate>)",
         R"({"physical_extruder_map": [1, 0]})"_json, std::nullopt, false, "[]", std::nullopt},
        {"a group outside the extruder map", R"(<plate><filament id="1" group_id="5"/></plate>)",
         R"({"physical_extruder_map": [1, 0]})"_json, std::nullopt, false, "[]", std::nullopt},
        {"a group missing from the nozzle map",
         R"(<plate><filament id="1" group_id="3"/><nozzle id="0" extruder_id="1"/></plate>)",
         R"({"physical_extruder_map": [1, 0]})"_json, std::nullopt, false, "[]", std::nullopt},
        {"a single-entry extruder map", R"(<plate><filament id="1" group_id="0"/></plate>)",
         R"({"physical_extruder_map": [0]})"_json, std::nullopt, false, "[]", std::nullopt},
        {"an extruder map with an unreadable item", R"(<plate><filament id="1" group_id="0"/></plate>)",
         R"({"physical_extruder_map": [1, "x"]})"_json, std::nullopt, false, "[]", std::nullopt},
        {"a filament id beyond 32", R"(<plate><filament id="33" group_id="0"/></plate>)",
         R"({"physical_extruder_map": [1, 0]})"_json, std::nullopt, false, "[]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = BambuSliceInfo::fromTexts(c.xml, c.settings, {});
        const auto slotExtruders = info.slotExtruders();
        ASSERT_EQ(slotExtruders.has_value(), c.extruders.has_value());
        if (slotExtruders) {
            EXPECT_EQ(dumpList(slotExtruders->extruders), *c.extruders);
            EXPECT_EQ(slotExtruders->nozzlesShareExtruder, c.share);
        }
        EXPECT_EQ(dumpList(info.nozzleExtruderIds()), c.nozzleIds);
        EXPECT_EQ(info.singleNozzleExtruder(), c.single);
    }
}

TEST(BambuSliceInfo, ReadsTheProjectArchive) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Cube.3mf");
    // The names use a backslash and a lowercase "metadata" folder, and the reader still finds
    // them.
    writeZip(path, {{"3D/3dmodel.model", "<model/>"},
                    {"Metadata\\slice_info.config", kPlateXml},
                    {"metadata/project_settings.config",
                     R"({"physical_extruder_map": [1, 0], "extruder_nozzle_stats": ["a#1", "b#1"]})"},
                    {"Metadata/plate_2.gcode", "G28\n"}});
    EXPECT_EQ(dumpList(BambuSliceInfo::readFilamentIds(path)), "[3,1]");
    // Plate 2 comes from the metadata index in kPlateXml.
    EXPECT_EQ(BambuSliceInfo::readPlateId(path), 2);
    const auto slotExtruders = BambuSliceInfo::readSlotExtruders(path);
    ASSERT_TRUE(slotExtruders);
    EXPECT_EQ(dumpList(slotExtruders->extruders), "[1,-1,0]");
    EXPECT_EQ(dumpList(BambuSliceInfo::readNozzleExtruderIds(path)), "[0,1]");
    // Two physical extruders are in use, so there is no single one.
    EXPECT_EQ(BambuSliceInfo::readSingleNozzleExtruder(path), std::nullopt);
}

TEST(BambuSliceInfo, UnreadableArchivesFallBack) {
    QTemporaryDir dir;
    const QString notZip = dir.filePath("a.3mf");
    QFile f(notZip);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file starts with a ZIP signature but holds no archive. It is treated like a missing
    // file.
    f.write("PK\x03\x04 not really a zip");
    f.close();
    const QString settingsBroken = dir.filePath("b.3mf");
    writeZip(settingsBroken,
             {{"Metadata/slice_info.config", "<plate><filament id=\"2\" group_id=\"0\"/></plate>"},
              {"Metadata/project_settings.config", "{not json"},
              {"Metadata/plate_4.gcode", ""}});
    for (const QString& path : {notZip, dir.filePath("missing.3mf")}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(dumpList(BambuSliceInfo::readFilamentIds(path)), "[]");
        EXPECT_EQ(BambuSliceInfo::readPlateId(path), 1);
        EXPECT_FALSE(BambuSliceInfo::readSlotExtruders(path));
    }
    // Broken settings JSON leaves the slice info readable but removes the slot mapping. Because
    // the XML names no plate, the plate comes from plate_4.gcode.
    EXPECT_EQ(dumpList(BambuSliceInfo::readFilamentIds(settingsBroken)), "[2]");
    EXPECT_EQ(BambuSliceInfo::readPlateId(settingsBroken), 4);
    EXPECT_FALSE(BambuSliceInfo::readSlotExtruders(settingsBroken));
}

TEST(BambuThreeMfArchive, RefusesEntriesLeavingTheProject) {
    // The second member of each case is the name as shown in the message, with backslashes turned
    // into forward slashes.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"../evil.txt", "../evil.txt"},
        {"Metadata/../../evil.txt", "Metadata/../../evil.txt"},
        {"Metadata\\..\\..\\evil.txt", "Metadata/../../evil.txt"},
        {"/tmp/evil.txt", "/tmp/evil.txt"},
        {"C:/evil.txt", "C:/evil.txt"},
    };
    for (const auto& [stored, shown] : cases) {
        SCOPED_TRACE(stored);
        QTemporaryDir dir;
        const QString work = dir.filePath("work");
        ASSERT_TRUE(QDir().mkpath(work));
        const QString path = work + "/Cube.3mf";
        writeZip(path, {{"Metadata/slice_info.config", kPlateXml}, {stored, "owned"}});
        try {
            BambuSliceInfo::read(path);
            ADD_FAILURE() << "no refusal";
        } catch (const BambuThreeMfRefused& e) {
            EXPECT_EQ(e.message(),
                      QStringLiteral("Refused print file Cube.3mf: entry \"%1\" points outside the project")
                          .arg(shown));
        }
        // Nothing may be written next to the work directory or inside it beyond the project file.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"work"});
        EXPECT_EQ(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"Cube.3mf"});
    }
    // Dots inside a name are no escape.
    QTemporaryDir dir;
    const QString path = dir.filePath("ok.3mf");
    // Dots inside a file name are not a parent reference, so the archive opens and plate_1.gcode
    // gives 1.
    writeZip(path, {{"Metadata/..plate..config", "x"}, {"Metadata/plate_1.gcode", ""}});
    EXPECT_EQ(BambuSliceInfo::readPlateId(path), 1);
}

TEST(BambuThreeMfArchive, RefusesAbsurdSizes) {
    QTemporaryDir dir;
    // An entry that declares 3 GiB once unpacked (stored raw with a forged size).
    const QString huge = dir.filePath("huge.3mf");
    {
        QuaZip zip(huge);
        ASSERT_TRUE(zip.open(QuaZip::mdCreate));
        QuaZipFile file(&zip);
        QuaZipNewInfo info("Metadata/plate_1.gcode");
        // 3 << 30 bytes is 3 GiB, above the 2048 MiB cap quoted in the message.
        info.uncompressedSize = 3UL << 30;
        ASSERT_TRUE(file.open(QIODevice::WriteOnly, info, nullptr, 0, 0, 0, true));
        file.write("G28\n");
        file.close();
        zip.close();
    }
    try {
        BambuSliceInfo::read(huge);
        ADD_FAILURE() << "no refusal";
    } catch (const BambuThreeMfRefused& e) {
        EXPECT_EQ(e.message(), "Refused print file huge.3mf: its contents unpack to more than 2048 MiB");
    }

    // Several entries together above the total cap.
    const QString many = dir.filePath("many.3mf");
    const QByteArray mib(1 << 20, '0');
    writeZip(many, {{"a", mib}, {"b", mib}, {"c", mib}});
    // Three 1 MiB entries total exactly 3 MiB. A cap equal to the total passes and one byte less
    // is refused, so the cap is inclusive.
    EXPECT_TRUE(BambuThreeMfArchive::open(many, 3 << 20));
    EXPECT_THROW(BambuThreeMfArchive::open(many, (3 << 20) - 1), BambuThreeMfRefused);

    // One entry read is bounded.
    const QString big = dir.filePath("big.3mf");
    writeZip(big, {{"Metadata/slice_info.config", QByteArray(2 << 20, ' ')}});
    // The third argument limits each single read to 1 MiB, while the total cap stays at its
    // default.
    const auto archive = BambuThreeMfArchive::open(big, BambuThreeMfArchive::kMaxTotalSize, 1 << 20);
    ASSERT_TRUE(archive);
    try {
        archive->read("Metadata/slice_info.config");
        ADD_FAILURE() << "no refusal";
    } catch (const BambuThreeMfRefused& e) {
        EXPECT_EQ(e.message(),
                  "Refused print file big.3mf: entry \"Metadata/slice_info.config\" is larger than 1 MiB");
    }
    // With the per-read limit at exactly 2 MiB, the whole entry is returned.
    EXPECT_EQ(BambuThreeMfArchive::open(big, BambuThreeMfArchive::kMaxTotalSize, 2 << 20)
                  ->read("Metadata/slice_info.config")
                  ->size(),
              2 << 20);
}
