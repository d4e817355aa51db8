/*
 * Checks that BambuProjectFileCommand builds the "project_file" print request, covering the exact
 * key order and values, the cleaning of AMS mapping entries, how a subtask name is derived from
 * the file name, and the project id derived from a time in milliseconds.
 */
#include <gtest/gtest.h>

#include "printers/bambu/bambu_ams_print.h"
#include "printers/bambu/bambu_project_file_command.h"

TEST(BambuProjectFileCommand, WholeCommandInThePrintersKeyOrder) {
    // Two nozzles without AMS: slot 2 prints from the deputy extruder's spool; "extruder_id" stays
    // out of the published mapping.
    const BambuPrintAmsMapping mapping = BambuAmsPrint::mappingForPrint(
        R"({"ams": {"ams": false}})"_json, QString("H2C"), std::nullopt, {1, 2}, {0, 1});
    QList<int> nozzles(32, -1);
    nozzles[0] = 18;
    nozzles[1] = 1;
    BambuProjectFileCommand::Params p;
    p.amsMapping = mapping.amsMapping;
    p.amsMapping2 = mapping.amsMapping2;
    p.fileName = "Cube.3mf";
    p.nozzleMapping = nozzles;
    p.plateId = 2;
    p.fallbackName = "Job";
    p.useAms = mapping.useAms;
    p.projectId = "123456";
    // Plate 2 selects "Metadata/plate_2.gcode", and the subtask name "Cube" comes from Cube.3mf.
    // The one project id fills project_id, subtask_id and task_id, and nozzle_mapping is sent with
    // all 32 entries.
    EXPECT_EQ(BambuProjectFileCommand::build(p).dump(),
              R"({"print":{"sequence_id":"20000","command":"project_file","param":"Metadata/plate_2.gcode",)"
              R"("url":"ftp:///Cube.3mf","file":"Cube.3mf","md5":"","bed_type":"auto","timelapse":false,)"
              R"("bed_leveling":true,"auto_bed_leveling":1,"flow_cali":false,"vibration_cali":false,)"
              R"("layer_inspect":false,"use_ams":false,"ams_mapping":[-1,-1],)"
              R"("ams_mapping2":[{"ams_id":255,"slot_id":0},{"ams_id":254,"slot_id":0}],"cfg":"0",)"
              R"("extrude_cali_flag":0,"extrude_cali_manual_mode":0,"nozzle_offset_cali":0,)"
              R"("subtask_name":"Cube","profile_id":"0","project_id":"123456","subtask_id":"123456",)"
              R"("task_id":"123456","nozzle_mapping":[18,1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,)"
              R"(-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1]}})");
}

TEST(BambuProjectFileCommand, MappingValuesAreCleanedAndEmptyNozzleMappingLeftOut) {
    BambuProjectFileCommand::Params p;
    // In ams_mapping, 2 is kept while 254, -3 and 300 all become -1. In ams_mapping2, text and
    // real numbers become integers, and both an entry without a usable id and the bare 7 become
    // ams_id 255, slot_id 255.
    p.amsMapping = {2, 254, -3, 300};
    p.amsMapping2 = R"([{"ams_id": "1", "slot_id": 2.0}, {"ams_id": "x"}, 7])"_json;
    // Stripping ".gcode.3mf" leaves nothing, so the fallback name is used. An unset plate id gives
    // plate 1.
    p.fileName = ".gcode.3mf";
    p.nozzleMapping = QList<int>();
    p.fallbackName = "From the cloud";
    p.projectId = "9";
    const Json print = BambuProjectFileCommand::build(p)["print"];
    EXPECT_EQ(print["ams_mapping"].dump(), "[2,-1,-1,-1]");
    EXPECT_EQ(print["ams_mapping2"].dump(),
              R"([{"ams_id":1,"slot_id":2},{"ams_id":255,"slot_id":255},{"ams_id":255,"slot_id":255}])");
    EXPECT_EQ(print["subtask_name"], "From the cloud");
    EXPECT_EQ(print["param"], "Metadata/plate_1.gcode");
    EXPECT_FALSE(print.contains("nozzle_mapping"));
}

TEST(BambuProjectFileCommand, SubtaskNameAndProjectId) {
    // Suffixes are matched case-insensitively. ".gcode" is stripped repeatedly but ".3mf" only
    // once: "a.gcode.gcode.3mf" gives "a" while "a.3mf.3mf" gives "a.3mf". An empty result falls
    // back.
    const std::vector<std::pair<const char*, const char*>> names{
        {"Cube.gcode.3mf", "Cube"}, {"Cube.3MF", "Cube"}, {"part.GCODE", "part"}, {"a.gcode.gcode.3mf", "a"},
        {"a.3mf.3mf", "a.3mf"},     {"plain", "plain"},   {".3mf", "fallback"},
    };
    for (const auto& [file, subtask] : names)
        EXPECT_EQ(BambuProjectFileCommand::subtaskName(file, "fallback"), subtask) << file;
    // The id is the milliseconds modulo 2147483647, so 2147483647 + 5 gives "5".
    EXPECT_EQ(BambuProjectFileCommand::projectIdAt(std::chrono::milliseconds(1765790000123LL)),
              QString::number(1765790000123LL % 2147483647LL));
    EXPECT_EQ(BambuProjectFileCommand::projectIdAt(std::chrono::milliseconds(2147483647LL + 5)), "5");
}
