#include <gtest/gtest.h>

#include "printers/bambu/bambu_dev_mode_detector.h"
#include "printers/bambu/bambu_printer_snapshot.h"
#include "printers/bambu/bambu_rack_state.h"
#include "printers/bambu/bambu_report_reader.h"

namespace {

const QDateTime kNow(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// A full push as printers send it: more than 30 keys in "print", one AMS unit, an external spool.
const char* const kFullPush = R"({"print": {
    "ams": {"ams": [{"id": "0", "humidity": "4", "temp": "24.5", "info": "1001", "tray": [
              {"id": "0", "remain": 80, "k": 0.02, "n": 1, "tag_uid": "0000000000000000",
               "tray_info_idx": "GFA00", "tray_type": "PLA", "tray_sub_brands": "PLA Basic",
               "tray_color": "FFFFFFFF", "nozzle_temp_max": "230", "cols": ["FFFFFFFF"]},
              {"id": "1", "tray_type": "PETG", "k": 1, "ctype": 0},
              {"id": "3"}]}],
            "ams_exist_bits": "1", "tray_now": "255", "version": 4, "insert_flag": true},
    "ams_status": 0, "bed_target_temper": 60.0, "bed_temper": 59.8, "big_fan1_speed": "0",
    "chamber_temper": 25.0, "command": "push_status", "cooling_fan_speed": "0", "fail_reason": "0",
    "fan_gear": 0, "filam_bak": [], "force_upgrade": false, "gcode_file": "",
    "gcode_start_time": "1772366000", "gcode_state": "RUNNING", "heatbreak_fan_speed": "0",
    "hms": [], "home_flag": 8388608, "hw_switch_state": 0,
    "ipcam": {"ipcam_dev": "1", "resolution": "1080p"}, "layer_num": 12, "lifecycle": "product",
    "lights_report": [{"node": "chamber_light", "mode": "on"}], "maintain": 0, "mc_percent": 42,
    "mc_print_line_number": "0", "mc_remaining_time": 61, "nozzle_diameter": "0.4",
    "nozzle_target_temper": 220, "nozzle_temper": 219.6, "print_error": 0, "print_type": "local",
    "project_id": "", "sdcard": true, "spd_lvl": 2, "stg": [1, 2], "stg_cur": -1,
    "subtask_id": 987, "subtask_name": "Benchy", "task_id": "654", "total_layer_num": 200,
    "upload": {"status": "idle", "progress": 0},
    "vt_tray": {"id": "254", "tray_type": "PLA", "tray_color": "FFFF00FF", "nozzle_temp_max": 240,
                "k": 0.02, "setting_id": "GFSL99"},
    "wifi_signal": "-40dBm", "xcam": {"print_halt": true}
}})";

std::optional<BambuPrinterSnapshot> mergedInto(const std::optional<BambuPrinterSnapshot>& base,
                                               std::optional<BambuPrinterSnapshot> part) {
    if (!part)
        return base;
    if (!base)
        return part;
    BambuPrinterSnapshot merged = *base;
    merged.mergeFrom(std::move(*part));
    return merged;
}

// The client's reading of a payload through the JSON tree.
std::optional<BambuPrinterSnapshot> treeMerge(const std::optional<BambuPrinterSnapshot>& base,
                                              const QByteArray& payload) {
    const Json report = parseJsonOrDiscarded(payload);
    if (!report.is_object())
        return base;
    return mergedInto(base, BambuPrinterSnapshot::parse(report, kNow));
}

// Equal, and equal in their JSON text too (1 and 1.0 compare equal as `Json` but print apart).
void expectSameSnapshot(const std::optional<BambuPrinterSnapshot>& fast,
                        const std::optional<BambuPrinterSnapshot>& tree) {
    ASSERT_EQ(fast.has_value(), tree.has_value());
    if (!fast)
        return;
    EXPECT_TRUE(*fast == *tree);
    EXPECT_EQ(Json(fast->amsTrays).dump(), Json(tree->amsTrays).dump());
    EXPECT_EQ(fast->amsRoot.value_or(Json("none")).dump(), tree->amsRoot.value_or(Json("none")).dump());
    EXPECT_EQ(fast->gcodeState, tree->gcodeState);
    EXPECT_EQ(fast->subtaskName, tree->subtaskName);
}

// The reader's control part carries the same values as the report at every key the info block,
// the Developer Mode detector and the rack read, and gives them the same results.
void expectSameControl(const Json& control, const Json& report) {
    for (const char* key : {"info", "fun"})
        EXPECT_EQ(control.contains(key) ? control[key].dump() : "-",
                  report.contains(key) ? report[key].dump() : "-")
            << key;
    ASSERT_EQ(control.contains("print"), report.contains("print"));
    if (!report.contains("print"))
        return;
    const Json& print = report["print"];
    if (!print.is_object()) {
        EXPECT_EQ(control["print"].dump(), print.dump());
        return;
    }
    for (const char* key : {"fun", "hms", "result", "reason", "sequence_id", "command", "device"}) {
        const Json& mine = control["print"];
        EXPECT_EQ(mine.contains(key) ? mine[key].dump() : "-", print.contains(key) ? print[key].dump() : "-")
            << key;
    }
    BambuDevModeDetector fromControl, fromReport;
    fromControl.probeSequenceId = fromReport.probeSequenceId = QStringLiteral("1000");
    EXPECT_EQ(fromControl.onReport(control), fromReport.onReport(report));
    EXPECT_EQ(fromControl.developerMode, fromReport.developerMode);
    EXPECT_EQ(fromControl.reason, fromReport.reason);
    EXPECT_EQ(fromControl.hmsVerifyFailed, fromReport.hmsVerifyFailed);
    BambuRackState rackFromControl, rackFromReport;
    EXPECT_EQ(rackFromControl.update(control), rackFromReport.update(report));
    EXPECT_EQ(rackFromControl.srcId, rackFromReport.srcId);
    EXPECT_EQ(rackFromControl.tarId, rackFromReport.tarId);
}

// Feeds the payloads in order, merging like the client; every fast read must agree with the tree.
void expectSameMerges(const std::vector<QByteArray>& payloads) {
    std::optional<BambuPrinterSnapshot> fast, tree;
    for (const QByteArray& payload : payloads) {
        SCOPED_TRACE(payload.toStdString());
        auto read = BambuReportReader::read(payload, kNow, fast ? &*fast : nullptr);
        ASSERT_TRUE(read) << "the reader refused a report the tree reads";
        expectSameControl(read->control, parseJsonOrDiscarded(payload));
        fast = mergedInto(fast, std::move(read->snapshot));
        tree = treeMerge(tree, payload);
        expectSameSnapshot(fast, tree);
    }
}

QByteArray withPrint(const char* printMembers) {
    return QByteArray(R"({"print": {)") + printMembers + "}}";
}

} // namespace

TEST(BambuReportReader, FullPushesAndDeltasMergeAsThroughTheTree) {
    Json changedTray = Json::parse(kFullPush);
    changedTray["print"]["ams"]["ams"][0]["tray"][1]["tray_color"] = "00FF00FF";
    Json emptySpool = Json::parse(kFullPush);
    emptySpool["print"]["vt_tray"]["tray_type"] = "Empty";
    Json otherSpoolKey = Json::parse(kFullPush);
    otherSpoolKey["print"]["vt_tray"]["tray_weight"] = "1000";
    expectSameMerges({
        kFullPush,
        kFullPush, // the same trays and AMS again: the reader leaves them out, the merge keeps them
        withPrint(R"("mc_percent": 50, "gcode_state": null, "print_time": 0)"),
        dumpJson(changedTray),
        dumpJson(emptySpool), // the external spool drops out of the tray list
        dumpJson(otherSpoolKey),
        kFullPush,
        withPrint(R"("ams": {"ams": []}, "vt_tray": {"type": "ABS"})"), // trays replaced by one
        withPrint(R"("ams": {"tray": "none"}, "home_flag": 0, "hms": [{"attr": 1, "code": 2}])"),
        R"({"info": {"command": "get_version", "module": [{"name": "ota", "sw_ver": "01.08"}]}})",
        R"({"nozzle_temper": 21, "vt_tray": {"tray_type": "TPU"}, "ams": {"tray": [{"id": "t"}]}})",
        R"({"ams": {"ams": [{"tray": [{"id": "u"}]}]}, "print": {"ams": {"tray": [{"id": "p"}]}}})",
    });
}

TEST(BambuReportReader, TrickyValuesReadAsThroughTheTree) {
    const std::vector<QByteArray> cases = {
        // integers and reals: types kept (1 and 1.0 differ in the stored AMS), rounding, text
        withPrint(R"("ams": {"ams": [{"tray": [{"k": 1}]}]}, "nozzle_temper": "  42.5 ")"),
        withPrint(R"("ams": {"ams": [{"tray": [{"k": 1.0}]}]}, "nozzle_temper": 42)"),
        withPrint(R"("ams": {"ams": [{"tray": [{"k": -0.0}]}]}, "bed_temper": -0)"),
        withPrint(R"("ams": {"ams": [{"tray": [{"k": 0.0}]}]}, "bed_temper": 1e2)"),
        withPrint(R"("mc_remaining_time": 2.5, "filament_used": "-2.5", "print_error": 4294967296,
                     "mc_percent": true, "gcode_start_time": 18446744073709551615, "task_id": 1e20,
                     "subtask_id": -12.50, "home_flag": "8388608")"),
        withPrint(R"("mc_remaining_time": "x", "bed_temper": [1], "chamber_target_temper": {"a": 1},
                     "subtask_name": {"b": [1, 2.0, null, "c"]}, "gcode_state": 5)"),
        // unicode escapes and text
        withPrint(
            R"("subtask_name": "\u00e9t\u00e9 \ud83d\ude00 \"q\" \\ \/ \u0000", "gcode_state": "pause")"),
        withPrint(R"("vt_tray": {"tray_type": "eMpTy"}, "subtask_id": "\u0030")"),
        // a key twice: the last value counts
        withPrint(
            R"("gcode_state": "A", "gcode_state": "FINISH", "ams": {"ams": [], "ams": [{"tray": [{}]}]})"),
        withPrint(R"("ams": {"ams": [{"tray": [{"id": "1", "id": "2"}]}]})"),
        withPrint(R"("vt_tray": {"tray_type": "PLA", "__external": false})"),
        // Developer Mode and rack parts
        withPrint(R"("fun": "20000000", "hms": [{"attr": 83886336, "code": "65543"}], "result": "failed",
                     "reason": "mqtt message verify failed", "command": "stop", "sequence_id": 1000,
                     "device": {"nozzle": {"src_id": "16", "tar_id": 17.4}})"),
        R"({"fun": 0, "print": {"result": "success", "sequence_id": "1000"}})",
        // nested deeply, but within the reader's depth
        withPrint(R"("x": [[[[[[[[[[{"y": [[[[[]]]]]}]]]]]]]]]], "gcode_state": "IDLE")"),
        // "print" that is not an object: no snapshot, the rest still read
        R"({"print": [1, 2], "info": {"model": "X1C"}})",
        R"({"print": null, "nozzle_temper": 30})",
        R"({})",
    };
    for (const QByteArray& payload : cases)
        expectSameMerges({kFullPush, payload});
    expectSameMerges(cases); // every case merged into the one before
}

TEST(BambuReportReader, RefusesWhatItCannotReadExactly) {
    // Not JSON, not an object, not UTF-8: the tree drops them as well (or reads them another
    // way), so the caller must parse them itself.
    const std::vector<QByteArray> refused = {
        "",
        "{",
        R"({"print": {"gcode_state": "RUNNING"})",
        R"({"print": {"a": 1,}})",
        R"({"print": {"subtask_name": "\ud800"}})",
        R"({"print": {"subtask_name": "\udc00x"}})",
        R"({"print": {"subtask_name": "\u00zz"}})",
        "{\"print\": {\"subtask_name\": \"\xff\"}}",
        "{\"print\": {\"subtask_name\": \"a\x01\"}}",
        R"({"print": {"mc_percent": 01}})",
        R"({"print": {"mc_percent": 1e400}})",
        R"([{"print": {}}])",
        R"("print")",
        "null",
        R"({"a": 1} {"b": 2})",
    };
    for (const QByteArray& payload : refused) {
        SCOPED_TRACE(payload.toStdString());
        EXPECT_FALSE(BambuReportReader::read(payload, kNow));
        EXPECT_FALSE(parseJsonOrDiscarded(payload).is_object());
    }

    // Valid JSON that this parse refuses but the tree reads: the caller's tree decides.
    const QByteArray deep = QByteArray("{\"x\": ") + QByteArray(1100, '[') + QByteArray(1100, ']') +
                            ", \"print\": {\"gcode_state\": \"RUNNING\"}}";
    for (const QByteArray& payload : {QByteArray(R"({"print": {"gcode_start_time": 18446744073709551616}})"),
                                      QByteArray(R"({"print": {"mc_percent": -9223372036854775809}})"),
                                      QByteArray("\xEF\xBB\xBF{\"print\": {\"mc_percent\": 1}}"), deep,
                                      QByteArray(R"({"print": {"mc_percent": 1, "x": ")") +
                                          QByteArray(BambuReportReader::maxPayload, 'x') + "\"}}"}) {
        SCOPED_TRACE(payload.left(80).toStdString());
        EXPECT_FALSE(BambuReportReader::read(payload, kNow));
        EXPECT_TRUE(parseJsonOrDiscarded(payload).is_object());
    }
}
