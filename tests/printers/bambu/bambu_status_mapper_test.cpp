/*
 * Tests how Bambu printer reports become a BambuPrinterSnapshot and how BambuStatusMapper turns
 * that snapshot into cloud status maps, runtime state, status codes and elapsed time. Each report
 * is parsed with BambuPrinterSnapshot::parse, which gives nothing for reports it has no use for.
 * Later partial reports are merged onto earlier ones, so most cases build a full report first and
 * then apply a small delta. The fixture installs a ManualClock fixed at kNow, so clock-derived
 * values such as reportedAt and startTime can be compared exactly. The cloud map tests compare
 * whole JSON dumps, which checks key order as well as values.
 */
#include <gtest/gtest.h>

#include "core/manual_clock.h"
#include "printers/bambu/bambu_ams_status.h"
#include "printers/bambu/bambu_printer_snapshot.h"
#include "printers/bambu/bambu_status_mapper.h"

namespace {

// Fixed instant that is passed to parse as the parse time and that also sets the fixture clock;
// start times and elapsed seconds in these tests are derived from it.
const QDateTime kNow(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// Complete base report. Some numbers are strings ("59.8", "12.5") to check that both forms parse.
// Unit 0 has one tray with no fields, and unit 1 has the non-list "none". The AMS object also has
// its own tray list, and vt_tray is a loaded external spool.
Json fullPush() {
    return R"({"print": {
        "gcode_state": "RUNNING", "nozzle_temper": 219.6, "nozzle_target_temper": 220,
        "bed_temper": "59.8", "bed_target_temper": 60, "mc_percent": 25, "mc_remaining_time": 60,
        "subtask_name": "Benchy", "subtask_id": 987, "task_id": "654", "print_error": 0, "hms": [],
        "home_flag": 8388608, "filament_used": "12.5",
        "ams": {"ams": [{"id": "0", "humidity": "4", "temp": "24.5", "tray": [
                   {"id": "0", "tray_type": "PLA", "tray_color": "FFFFFFFF"}, {"id": "1"}]},
                        {"id": "1", "tray": "none"}],
                "tray": [{"id": "x"}]},
        "vt_tray": {"id": "254", "tray_type": "PETG", "tray_color": "000000FF"}
    }})"_json;
}

// Parses the reports in order and merges them like the MQTT client does.
BambuPrinterSnapshot feed(std::initializer_list<Json> reports) {
    // Stays empty until some report parses; reports that give nothing are skipped rather than
    // resetting the state.
    std::optional<BambuPrinterSnapshot> merged;
    for (const Json& r : reports) {
        auto part = BambuPrinterSnapshot::parse(r, kNow);
        if (!part)
            continue;
        // merge returns a combined snapshot, so each later report is laid over the state built so
        // far.
        merged = merged ? merged->merge(*part) : *part;
    }
    // If no report parsed at all, the empty snapshot is returned.
    return merged.value_or(BambuPrinterSnapshot::empty());
}

class BambuMapperTest : public testing::Test {
protected:
    // The clock starts at kNow in local time. The Scope member is declared after it, so it is
    // built from an initialised clock, and while the fixture lives it makes this clock the one the
    // mapper reads.
    ManualClock clock{kNow.toLocalTime()};
    ManualClock::Scope scope{clock};
};

} // namespace

TEST_F(BambuMapperTest, FullPushIsReadFromSnakeAndCamelCase) {
    const BambuPrinterSnapshot s = feed({fullPush()});
    EXPECT_EQ(s.gcodeState, QStringLiteral("RUNNING"));
    EXPECT_EQ(s.nozzleTemper, 219.6);
    EXPECT_EQ(s.bedTemper, 59.8);
    EXPECT_EQ(s.mcRemainingTime, 60);
    EXPECT_EQ(s.subtaskId, QStringLiteral("987"));
    EXPECT_EQ(s.filamentUsed, 13); // 12.5 rounds half away from zero
    EXPECT_EQ(s.hmsCount, 0);
    // home_flag 8388608 is the same value the door test uses for an open door.
    EXPECT_TRUE(s.doorOpen);
    // The full push has no chamber key, so the chamber is not marked as seen.
    EXPECT_FALSE(s.hasChamber);
    EXPECT_TRUE(s.hasTelemetry);
    // Trays of every unit, then the AMS object's own trays, then the external spool.
    ASSERT_EQ(s.amsTrays.size(), 4u);
    // Unit 1's "none" adds nothing, so unit 0's two trays fill indices 0 and 1 and the AMS
    // object's own tray lands at index 2.
    EXPECT_EQ(s.amsTrays[2]["id"], "x");
    // The external spool is marked with __external so it can be told apart from AMS trays.
    EXPECT_EQ(s.amsTrays[3]["__external"], true);
    EXPECT_EQ(s.amsTrays[3]["tray_type"], "PETG");

    // Camel-case keys at the top level, without a print wrapper, are read too.
    const auto camel = BambuPrinterSnapshot::parse(
        R"({"gcodeState": "PAUSE", "nozzleTemper": 30, "chamberTemper": null, "mcRemainingTime": "7.5"})"_json,
        kNow);
    ASSERT_TRUE(camel);
    EXPECT_EQ(camel->gcodeState, QStringLiteral("PAUSE"));
    EXPECT_EQ(camel->nozzleTemper, 30.0);
    // A present but null chamberTemper still marks the chamber as seen, but without a value.
    EXPECT_TRUE(camel->hasChamber);
    EXPECT_FALSE(camel->chamberTemper);
    // The string "7.5" rounds up to 8.
    EXPECT_EQ(camel->mcRemainingTime, 8);
}

TEST_F(BambuMapperTest, ReportsWithoutInterestOrWithBadPrintGiveNothing) {
    // Non-object payloads, a print that isn't an object, and info or system replies all parse to
    // nothing, so a caller can drop them before merging.
    for (const char* text : {R"({"info": {"command": "get_version"}})", R"({"print": 5})",
                             R"({"print": "x"})", R"({"system": {"command": "ledctrl"}})", R"([1, 2])"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(BambuPrinterSnapshot::parse(Json::parse(text), kNow));
    }
    // A top-level "ams" alone is enough.
    auto amsOnly =
        BambuPrinterSnapshot::parse(R"({"ams": {"ams": [{"id": "0", "tray": [{"id": "0"}]}]}})"_json, kNow);
    ASSERT_TRUE(amsOnly);
    EXPECT_TRUE(amsOnly->hasTelemetry);
    // Without a state field, gcodeState stays empty rather than becoming IDLE, which is what an
    // explicit null in a delta gives.
    EXPECT_EQ(amsOnly->gcodeState, QString());
}

TEST_F(BambuMapperTest, DeltasKeepEarlierValues) {
    struct Case {
        const char* name;
        Json delta;
        std::function<void(const BambuPrinterSnapshot&)> check;
    };
    // Each delta is laid over fullPush, and each check confirms that fields absent from the delta,
    // or unreadable in it, keep their full-push values.
    const std::vector<Case> cases{
        {"progress only", R"({"print": {"mc_percent": 50}})"_json,
         [](const BambuPrinterSnapshot& s) {
             EXPECT_EQ(s.mcPercent, 50.0);
             EXPECT_EQ(s.nozzleTemper, 219.6);
             EXPECT_EQ(s.gcodeState, QStringLiteral("RUNNING"));
             EXPECT_EQ(s.amsTrays.size(), 4u);
             EXPECT_TRUE(s.doorOpen); // an open door stays open in the merge
         }},
        {"null state is IDLE", R"({"print": {"gcode_state": null}})"_json,
         [](const BambuPrinterSnapshot& s) { EXPECT_EQ(s.gcodeState, QStringLiteral("IDLE")); }},
        {"unreadable number keeps old", R"({"print": {"nozzle_temper": "hot", "bed_temper": true}})"_json,
         [](const BambuPrinterSnapshot& s) {
             // A non-numeric string and a boolean are both ignored rather than zeroing the
             // reading.
             EXPECT_EQ(s.nozzleTemper, 219.6);
             EXPECT_EQ(s.bedTemper, 59.8);
         }},
        {"empty trays keep old", R"({"print": {"vt_tray": {"tray_type": "Empty"}}})"_json,
         [](const BambuPrinterSnapshot& s) { EXPECT_EQ(s.amsTrays.size(), 4u); }},
    };
    // Each case starts again from a fresh fullPush, so the cases don't affect one another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(feed({fullPush(), c.delta}));
    }
}

TEST_F(BambuMapperTest, TheDoorFollowsEveryReportThatCarriesItsFlag) {
    const Json open = R"({"print": {"home_flag": 8388608}})"_json;
    const Json closed = R"({"print": {"home_flag": 0}})"_json;
    const Json otherBits = R"({"print": {"home_flag": 1}})"_json;
    const Json noFlag = R"({"print": {"mc_percent": 40}})"_json;
    struct Case {
        const char* name;
        std::vector<Json> reports;
        bool doorOpen;
    };
    // Every report that carries home_flag sets the door from that flag alone, so a value with only
    // other bits set closes it. A report without the flag leaves the last value, and a door that
    // was never reported reads as closed.
    const std::vector<Case> cases{
        {"opened", {closed, open}, true},
        {"closed again", {open, closed}, false},
        {"other bits only", {open, otherBits}, false},
        {"no flag keeps open", {open, noFlag}, true},
        {"no flag keeps closed", {open, closed, noFlag}, false},
        {"never reported", {noFlag}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<BambuPrinterSnapshot> merged;
        for (const Json& r : c.reports) {
            auto part = BambuPrinterSnapshot::parse(r, kNow);
            ASSERT_TRUE(part);
            // mergeFrom updates the snapshot in place; it is the in-place counterpart of the merge
            // used in feed.
            if (merged)
                merged->mergeFrom(std::move(*part));
            else
                merged = std::move(*part);
        }
        EXPECT_EQ(merged->doorOpen, c.doorOpen);
        const auto status = BambuStatusMapper::toOstrelStatus("S", *merged, std::nullopt, std::nullopt);
        // The cloud status carries a door key only while the door is open.
        EXPECT_EQ(status.contains("door"), c.doorOpen);
    }
}

TEST_F(BambuMapperTest, ChamberValuesAppearOnlyOnceSeenAndThenStay) {
    // Until a chamber reading has been seen, neither chamber key is emitted.
    const auto noChamber =
        BambuStatusMapper::toOstrelStatus("S", feed({fullPush()}), std::nullopt, std::nullopt);
    EXPECT_FALSE(noChamber.contains("chamber"));
    EXPECT_FALSE(noChamber.contains("targetChamber"));

    // The third report has no chamber field, yet the value from the second report stays.
    const auto s = feed({fullPush(), R"({"print": {"chamber_temper": 35.5}})"_json,
                         R"({"print": {"mc_percent": 30, "nozzle_temper": 1}})"_json});
    EXPECT_TRUE(s.hasChamber);
    EXPECT_EQ(s.chamberTemper, 35.5);
    const auto status = BambuStatusMapper::toOstrelStatus("S", s, std::nullopt, std::nullopt);
    EXPECT_EQ(status["chamber"], 35.5);
    // Only the reading is emitted, because no target chamber value has ever been reported.
    EXPECT_FALSE(status.contains("targetChamber"));
    const auto runtime = BambuStatusMapper::toRuntime(s, std::nullopt);
    EXPECT_EQ(runtime.chamber, 35.5);
}

TEST_F(BambuMapperTest, StatusCodes) {
    struct Case {
        const char* state;
        std::optional<int> printError;
        std::optional<int> hms;
        int code;
    };
    // Case doesn't matter: RUNNING gives 3, pause 4, PREPARE and SLICING 2, FINISH 15, and
    // anything else 0. FAILED or ERROR gives 12 only when printError or the HMS count is non-zero;
    // otherwise it falls back to 0.
    const std::vector<Case> cases{
        {"RUNNING", {}, {}, 3}, {"pause", {}, {}, 4},        {"PREPARE", {}, {}, 2},
        {"SLICING", {}, {}, 2}, {"FINISH", {}, {}, 15},      {"IDLE", {}, {}, 0},
        {"", {}, {}, 0},        {"WEIRD", {}, {}, 0},        {"FAILED", 0, 0, 0},
        {"FAILED", {}, {}, 0},  {"FAILED", 50348044, 0, 12}, {"ERROR", 0, 1, 12},
        {"failed", {}, 2, 12},
    };
    for (const Case& c : cases) {
        BambuPrinterSnapshot s = BambuPrinterSnapshot::empty();
        s.gcodeState = QString::fromLatin1(c.state);
        s.printError = c.printError;
        s.hmsCount = c.hms;
        EXPECT_EQ(BambuStatusMapper::statusCodeFor(s), c.code) << c.state;
    }
}

TEST_F(BambuMapperTest, ElapsedSecondsRules) {
    const qint64 nowSecs = kNow.toSecsSinceEpoch();
    struct Case {
        const char* name;
        std::optional<int> printTime;
        std::optional<qint64> start;
        std::optional<int> remaining;
        std::optional<double> percent;
        std::optional<int> localAgo;
        std::optional<int> expected;
    };
    // Order of precedence: a print time above 0 wins, then now minus a past start time, then an
    // estimate from remaining minutes and progress, then the local start passed in. Worked case:
    // 60 remaining minutes is 3600 s, and at 25% done elapsed is 3600 × 25 / 75 = 1200 s. Progress
    // of 0.5 is not used, and neither is 99.7 with 0 remaining. A future start time falls through
    // to the local start. With nothing usable, a print time of 0 is returned and an absent one
    // gives nullopt.
    const std::vector<Case> cases{
        {"print time wins", 77, nowSecs - 500, 60, 25.0, 10, 77},
        {"start time", 0, nowSecs - 500, 60, 25.0, 10, 500},
        {"from remaining and progress", 0, {}, 60, 25.0, 10, 1200},
        {"progress 99.7 falls through to local start", 0, {}, 0, 99.7, 42, 42},
        {"progress 0.5 is not used", {}, {}, 60, 0.5, {}, {}},
        {"nothing known keeps print time", 0, {}, {}, {}, {}, 0},
        {"start time in the future", {}, nowSecs + 100, {}, {}, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BambuPrinterSnapshot s = BambuPrinterSnapshot::empty();
        s.printTime = c.printTime;
        s.gcodeStartTime = c.start;
        s.mcRemainingTime = c.remaining;
        s.mcPercent = c.percent;
        std::optional<QDateTime> local;
        if (c.localAgo)
            local = clock.now().addSecs(-*c.localAgo);
        EXPECT_EQ(BambuStatusMapper::elapsedSeconds(s, local), c.expected);
    }
    // In a report: print_time when above 0, else now minus the start time.
    auto r = BambuPrinterSnapshot::parse(
        Json::parse(QStringLiteral(R"({"print": {"print_time": 0, "gcode_start_time": "%1"}})")
                        .arg(nowSecs - 90)
                        .toStdString()),
        kNow);
    // With print_time 0, the parser subtracts gcode_start_time, given as a string, from the parse
    // time kNow, which gives 90.
    EXPECT_EQ(r->printTime, 90);
}

TEST_F(BambuMapperTest, RuntimeStateWhilePrintingAndIdle) {
    const auto s = feed({fullPush()});
    const auto r = BambuStatusMapper::toRuntime(s, std::nullopt, QStringLiteral("job-7"));
    // With std::nullopt as the second argument, the state is lanOnly and lanConnected is true.
    EXPECT_EQ(r.state, RorediConnectionState::lanOnly);
    EXPECT_EQ(r.reportedAt, clock.now());
    EXPECT_EQ(r.ostrelStatusCode, 3);
    // Progress is printed with one decimal, after the job id passed in.
    EXPECT_EQ(r.progressDetail, QStringLiteral("Printing Job: job-7 Percent Complete: 25.0%"));
    // The full push has no print or start time, so 1200 comes from the remaining/progress estimate
    // traced in ElapsedSecondsRules; estimatedTime is the 60 remaining minutes in seconds.
    EXPECT_EQ(r.printSeconds, 1200);
    EXPECT_EQ(r.estimatedTime, 3600);
    EXPECT_EQ(r.gcodeState, QStringLiteral("RUNNING"));
    EXPECT_TRUE(r.lanConnected);
    EXPECT_FALSE(r.chamber);

    // Without a job id the detail names the job "local", and 33.33 prints as 33.3. The camel-case
    // delta key is merged like a snake-case one.
    const auto local = BambuStatusMapper::toRuntime(
        feed({fullPush(), R"({"print": {"mcPercent": 33.33}})"_json}), std::nullopt);
    EXPECT_EQ(local.progressDetail, QStringLiteral("Printing Job: local Percent Complete: 33.3%"));

    // While preparing, the detail is the subtask name, or "Preparing" when there is none.
    auto preparing = BambuPrinterSnapshot::empty();
    preparing.gcodeState = QStringLiteral("prepare");
    preparing.subtaskName = QStringLiteral("Plate 1");
    EXPECT_EQ(BambuStatusMapper::toRuntime(preparing, std::nullopt).progressDetail,
              QStringLiteral("Plate 1"));
    preparing.subtaskName.reset();
    EXPECT_EQ(BambuStatusMapper::toRuntime(preparing, std::nullopt).progressDetail,
              QStringLiteral("Preparing"));

    // A finished job shows "Clear build plate" whatever the job id, and a negative remaining time
    // gives an estimate of 0.
    auto finished =
        feed({fullPush(), R"({"print": {"gcode_state": "FINISH", "mc_remaining_time": -3}})"_json});
    const auto f = BambuStatusMapper::toRuntime(finished, std::nullopt, QStringLiteral("job-7"));
    EXPECT_EQ(f.progressDetail, QStringLiteral("Clear build plate"));
    EXPECT_EQ(f.estimatedTime, 0);
}

TEST_F(BambuMapperTest, CloudStatusMapsHaveTheirKeysInOrder) {
    const auto s = feed({fullPush()});
    // dump gives the exact string, so key order is checked too. Unit 1's missing humidity and temp
    // become "0" and "0.0", and its "none" trays become an empty list. Every tray gets every tray
    // key, with "" for missing ones. Only AMS units appear, not the AMS object's own tray or the
    // external spool.
    const auto status = BambuStatusMapper::toOstrelStatus("SER1", s, QStringLiteral("job-7"), std::nullopt);
    EXPECT_EQ(
        status.dump(),
        R"({"serialNumber":"SER1","status":3,"progress":"Printing","progressDetail":"Printing Job: job-7 Percent Complete: 25.0%",)"
        R"("door":1,"tool0":219.6,"targetTool0":220.0,"bed":59.8,"targetBed":60.0,"printSeconds":1200,"filamentUsed":13,)"
        R"("estimatedTime":3600,"jobId":"job-7","bytesRead":0,"fileSize":0,"ams":[)"
        R"({"id":"0","humidity":"4","temp":"24.5","info":"","tray":[{"id":"0","tag_uid":"","tray_info_idx":"","tray_type":"PLA","tray_sub_brands":"","tray_color":"FFFFFFFF"},)"
        R"({"id":"1","tag_uid":"","tray_info_idx":"","tray_type":"","tray_sub_brands":"","tray_color":""}]},)"
        R"({"id":"1","humidity":"0","temp":"0.0","info":"","tray":[]}]})");

    // This start time equals kNow in epoch seconds, so startTime renders as kNow in UTC with
    // milliseconds.
    const auto update = BambuStatusMapper::toStatusUpdate(
        "SER1", feed({fullPush(), R"({"print":{"gcode_start_time":"1772366400"}})"_json}),
        QStringLiteral("job-7"), std::nullopt);
    // The AMS list is removed before the string comparison; only its presence is checked below.
    Json withoutAms = update;
    withoutAms.erase("ams");
    EXPECT_EQ(
        withoutAms.dump(),
        R"({"serialNumber":"SER1","status":3,"progress":"0","progressDetail":"printer:25%","estimatedTime":3600,)"
        R"("filamentUsed":13,"startTime":"2026-03-01T12:00:00.000Z","printSeconds":1200,"bytesRead":0,"fileSize":0,)"
        R"("temperature":219.6,"temperature_bed":59.8,"targetTemperature":220.0,"targetTemperature_bed":60.0,)"
        R"("door":1,"file":"Benchy","jobId":"job-7","jobID":"job-7"})");
    EXPECT_TRUE(update.contains("ams"));
}

TEST_F(BambuMapperTest, IdlePrinterMasksTheJobIdAndDefaultsUnknowns) {
    const auto idle = BambuPrinterSnapshot::empty();
    const QDateTime started = clock.now().addSecs(-30);
    // For an idle printer the status map masks the job id as "0" and has no door key.
    const auto status = BambuStatusMapper::toOstrelStatus("S", idle, QStringLiteral("job-7"), std::nullopt);
    EXPECT_EQ(
        status.dump(),
        R"({"serialNumber":"S","status":0,"progress":"Idle","progressDetail":"Idle","tool0":0.0,"targetTool0":0.0,)"
        R"("bed":0.0,"targetBed":0.0,"printSeconds":0,"filamentUsed":0,"estimatedTime":0,"jobId":"0","bytesRead":0,"fileSize":0})");
    // The update masks the job id as "" instead and reports the door as 0. The snapshot has no
    // print or start time, so startTime and printSeconds come from the local start 30 s ago.
    const auto update = BambuStatusMapper::toStatusUpdate("S", idle, QStringLiteral("job-7"), started);
    EXPECT_EQ(update["jobId"], "");
    EXPECT_EQ(update["jobID"], "");
    EXPECT_EQ(update["door"], 0);
    EXPECT_EQ(update["file"], "");
    EXPECT_EQ(update["progressDetail"], "printer:0%");
    EXPECT_EQ(update["startTime"], "2026-03-01T11:59:30.000Z");
    EXPECT_EQ(update["printSeconds"], 30);

    // An error keeps the job id; a finished job masks it.
    auto failed = idle;
    failed.gcodeState = QStringLiteral("FAILED");
    failed.printError = 7;
    EXPECT_EQ(BambuStatusMapper::toOstrelStatus("S", failed, QStringLiteral("j"), std::nullopt)["jobId"],
              "j");
    failed.gcodeState = QStringLiteral("FINISH");
    EXPECT_EQ(BambuStatusMapper::toOstrelStatus("S", failed, QStringLiteral("j"), std::nullopt)["jobId"],
              "0");
}

TEST_F(BambuMapperTest, ExternalSpoolOnlyWhenLoaded) {
    struct Case {
        Json vt;
        bool added;
    };
    // "Empty" in either case and an empty type mean no spool. A "type" key is read like tray_type,
    // and a vt_tray that isn't an object adds nothing. Parse still succeeds in every case because
    // a print object is present.
    for (const Case& c :
         {Case{R"({"tray_type": "Empty"})"_json, false}, Case{R"({"tray_type": "EMPTY"})"_json, false},
          Case{R"({"tray_type": ""})"_json, false}, Case{R"({"type": "TPU"})"_json, true},
          Case{R"({"tray_type": "PLA"})"_json, true}, Case{R"("PLA")"_json, false}}) {
        SCOPED_TRACE(c.vt.dump());
        Json report = {{"print", {{"vt_tray", c.vt}}}};
        const auto s = BambuPrinterSnapshot::parse(report, kNow);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->amsTrays.size(), c.added ? 1u : 0u);
        if (c.added) {
            EXPECT_EQ(s->amsTrays[0]["__external"], true);
        }
    }
}

TEST_F(BambuMapperTest, AmsListForTheCloud) {
    // No list, an empty list, or a list with no object entries all give nothing rather than an
    // empty array.
    EXPECT_FALSE(BambuAmsStatus::toOstrelAmsList(std::nullopt));
    EXPECT_FALSE(BambuAmsStatus::toOstrelAmsList(R"({"ams": []})"_json));
    EXPECT_FALSE(BambuAmsStatus::toOstrelAmsList(R"({"ams": [1, "x"]})"_json));
    // Numeric id, humidity and temp become strings, with temp keeping one decimal. extruder_id
    // stays a number, the non-object tray is dropped, and missing tray fields become empty
    // strings.
    const auto list = BambuAmsStatus::toOstrelAmsList(
        R"({"ams": [{"id": 2, "humidity": 5, "temp": 25.0, "info": "x", "extruder_id": 1,
                     "tray": [{"id": 0, "tray_color": "FF0000FF"}, "bad"]}]})"_json);
    ASSERT_TRUE(list);
    EXPECT_EQ(
        list->dump(),
        R"([{"id":"2","humidity":"5","temp":"25.0","info":"x","extruder_id":1,"tray":[)"
        R"({"id":"0","tag_uid":"","tray_info_idx":"","tray_type":"","tray_sub_brands":"","tray_color":"FF0000FF"}]}])");
}
