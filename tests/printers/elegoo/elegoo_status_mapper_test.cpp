/*
 * Tests the Elegoo status logic without a network. It covers the lenient JSON readers, parsing an
 * SDCP status object into a snapshot, the status-code tables for SDCP and CC2 snapshots, and the
 * outgoing status, update and runtime payloads. A ManualClock fixes "now" at 12:00 UTC so derived
 * start times are exact. The sdcp and cc2 helpers fill just the fields the code mapping reads.
 */
#include <gtest/gtest.h>

#include "core/manual_clock.h"
#include "printers/elegoo/elegoo_cc2_status_mapper.h"
#include "printers/elegoo/elegoo_lenient.h"
#include "printers/elegoo/elegoo_status_mapper.h"

namespace {

// error defaults to 0 (no error). Passing std::nullopt explicitly tests a missing error number.
ElegooPrinterSnapshot sdcp(QList<int> current, std::optional<int> printStatus, std::optional<int> error = 0) {
    ElegooPrinterSnapshot s;
    s.currentStatus = current;
    s.printStatus = printStatus;
    s.errorNumber = error;
    return s;
}

} // namespace

TEST(ElegooLenientTest, ReadsNumbersAndTextsOfAnyShape) {
    const Json doc = Json::parse(R"({"i": 42.9, "n": -7.9, "s": " 12 ", "f": "3.5", "bad": "x1", "b": true,
                                   "t": "  Centauri  ", "e": "   ", "o": {"k": 1}, "big": 1e300})");
    using namespace ElegooLenient;
    // Numbers are truncated toward zero: 42.9 gives 42 and -7.9 gives -7.
    EXPECT_EQ(integerAt(doc, "i"), 42);
    EXPECT_EQ(integerAt(doc, "n"), -7);
    // A padded numeric string is trimmed and read ("12"). "3.5" is not an integer but realAt
    // accepts it. Text, booleans, absent keys and 1e300 (out of int range) all give std::nullopt.
    EXPECT_EQ(integerAt(doc, "s"), 12);
    EXPECT_EQ(integerAt(doc, "f"), std::nullopt);
    EXPECT_EQ(integerAt(doc, "bad"), std::nullopt);
    EXPECT_EQ(integerAt(doc, "b"), std::nullopt);
    EXPECT_EQ(integerAt(doc, "missing"), std::nullopt);
    EXPECT_EQ(integerAt(doc, "big"), std::nullopt);
    EXPECT_EQ(realAt(doc, "f"), 3.5);
    EXPECT_EQ(realAt(doc, "s"), 12.0);
    EXPECT_EQ(realAt(doc, "bad"), std::nullopt);
    EXPECT_EQ(textAt(doc, "t"), QStringLiteral("Centauri"));
    EXPECT_EQ(textAt(doc, "e"), std::nullopt);
    // textAt trims, treats blank text as absent, renders numbers as text, and gives nothing for a
    // non-object document.
    EXPECT_EQ(textAt(doc, "i"), QStringLiteral("42.9"));
    EXPECT_EQ(textAt(Json::array(), "t"), std::nullopt);
}

TEST(ElegooSnapshotTest, ReadsAStatusObjectLeniently) {
    const Json status = Json::parse(R"({"CurrentStatus": [1, "x", 2.7], "TempOfNozzle": "215.5",
        "TempTargetNozzle": 220, "TempOfHotbed": 60.25, "TempOfBox": "warm",
        "PrintInfo": {"Status": "13", "CurrentTicks": 120.6, "TotalTicks": 600, "Progress": 20,
                      "Filename": " cube.gcode ", "TaskId": "", "ErrorNumber": 0}})");
    const ElegooPrinterSnapshot s = ElegooPrinterSnapshot::fromStatus(status);
    // Non-numeric entries are skipped and 2.7 is truncated, so [1, "x", 2.7] becomes [1, 2].
    // machineState reads 1 here, and 0 for an empty list.
    EXPECT_EQ(s.currentStatus, QList<int>({1, 2}));
    EXPECT_EQ(s.machineState(), 1);
    EXPECT_EQ(s.printStatus, 13);
    EXPECT_EQ(s.nozzleTemp, 215.5);
    EXPECT_EQ(s.nozzleTarget, 220.0);
    EXPECT_EQ(s.bedTemp, 60.25);
    // Unreadable "warm" gives no box temperature, " cube.gcode " is trimmed, and an empty TaskId
    // counts as absent.
    EXPECT_EQ(s.boxTemp, std::nullopt);
    EXPECT_EQ(s.filename, QStringLiteral("cube.gcode"));
    EXPECT_EQ(s.taskId, std::nullopt);
    // A status of the wrong shape gives an empty snapshot, not a failure.
    const ElegooPrinterSnapshot odd =
        ElegooPrinterSnapshot::fromStatus(Json::parse(R"({"CurrentStatus": 5, "PrintInfo": [1]})"));
    EXPECT_TRUE(odd.currentStatus.isEmpty());
    EXPECT_EQ(odd.machineState(), 0);
    EXPECT_EQ(odd.printStatus, std::nullopt);
}

TEST(ElegooStatusMapperTest, StatusCodes) {
    struct Case {
        ElegooPrinterSnapshot snapshot;
        int code;
    } cases[] = {
        {sdcp({1}, 13, 3), 12}, // an error number wins
        {sdcp({10}, 13), 10},   // changing filament
        {sdcp({1}, 13), 3},          {sdcp({1}, 5), 4},
        {sdcp({1}, 6), 4},           {sdcp({1}, 7), 6},
        {sdcp({0}, 9), 15},          {sdcp({1}, 1), 2},
        {sdcp({1}, 10), 2},          {sdcp({1}, 16), 2},
        {sdcp({1}, 18), 2},          {sdcp({1}, 20), 2},
        {sdcp({1}, 21), 2},          {sdcp({0}, 0), 0},
        {sdcp({1}, 8), 3},           {sdcp({3}, std::nullopt), 2},
        {sdcp({}, std::nullopt), 0}, {sdcp({0}, 99, std::nullopt), 0},
    };
    // From the table: a nonzero error number gives 12, even while printing. Machine state 10 gives
    // 10. Print status 13 and 8 give 3, 5 and 6 give 4, 7 gives 6, and 9 with machine 0 gives 15.
    // Print statuses 1, 10, 16, 18, 20 and 21 give 2, and machine 3 with no print status also
    // gives 2. An unknown 99 gives 0.
    for (const Case& c : cases)
        EXPECT_EQ(ElegooStatusMapper::statusCode(c.snapshot), c.code)
            << "machine " << c.snapshot.machineState() << " print " << c.snapshot.printStatus.value_or(-1);
    EXPECT_EQ(ElegooStatusMapper::statusLabel(sdcp({0}, 9)), QStringLiteral("Clear build plate"));
    EXPECT_EQ(ElegooStatusFigures::label(7), QStringLiteral("Complete"));
    EXPECT_EQ(ElegooStatusFigures::label(14), QStringLiteral("Door open"));
    EXPECT_EQ(ElegooStatusFigures::label(1), QStringLiteral("Idle"));
}

TEST(ElegooStatusMapperTest, PayloadsWhilePrintingAndWhenDone) {
    ManualClock clock(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
    ManualClock::Scope scope(clock);
    ElegooPrinterSnapshot s = sdcp({1}, 13);
    s.nozzleTemp = 215.5;
    s.nozzleTarget = 215;
    s.bedTemp = 60;
    s.bedTarget = 60;
    s.boxTemp = 31;
    s.currentTicks = 150.4;
    s.totalTicks = 600;
    // Worked numbers: 150.4 of 600 ticks is 25.07%, shown as 25.1%, and the printer's own 80 is
    // ignored. printSeconds truncates to 150, estimatedTime is 600 - 150 = 450, and filament is
    // 1000 × 0.2507 ≈ 250.7, rounded to 251.
    s.progress = 80; // ticks win over the printer's own percent
    s.taskId = QStringLiteral("task-9");
    GcodeInfo gcode;
    gcode.filamentMm = 1000;
    gcode.fileSize = 4096;

    const Json status =
        ElegooStatusMapper::toOstrelStatus(QStringLiteral("SER"), s, QStringLiteral("J1"), gcode);
    EXPECT_EQ(
        status.dump(),
        R"({"serialNumber":"SER","status":3,"progress":"Job Printing","progressDetail":"Printing Job: J1 Percent Complete: 25.1%","tool0":215.5,"targetTool0":215.0,"bed":60.0,"targetBed":60.0,"printSeconds":150,"estimatedTime":450,"jobId":"J1","filamentUsed":251,"bytesRead":0,"fileSize":4096})");
    // Without a cloud job the printer's task id names the job.
    EXPECT_EQ(
        ElegooStatusMapper::toOstrelStatus(QStringLiteral("SER"), s, std::nullopt, gcode)["progressDetail"],
        "Printing Job: task-9 Percent Complete: 25.1%");
    const Json update =
        ElegooStatusMapper::toStatusUpdate(QStringLiteral("SER"), s, QStringLiteral("J1"), gcode);
    EXPECT_EQ(
        update.dump(),
        R"({"serialNumber":"SER","status":3,"progress":"0","progressDetail":"printer:25%","estimatedTime":450,"filamentUsed":251,"startTime":"2026-03-01T11:57:30.000Z","printSeconds":150,"bytesRead":0,"fileSize":4096,"temperature":215.5,"temperature_bed":60.0,"targetTemperature":215.0,"targetTemperature_bed":60.0,"door":0,"file":"J1","jobId":"J1","jobID":"J1"})");

    // Done: the whole file's filament, timings kept, no remaining time, no job id.
    const ElegooPrinterSnapshot done = s.withPrintStatus(9);
    const Json doneStatus =
        ElegooStatusMapper::toOstrelStatus(QStringLiteral("SER"), done, QStringLiteral("J1"), gcode);
    EXPECT_EQ(doneStatus["status"], 15);
    EXPECT_EQ(doneStatus["filamentUsed"], 1000);
    EXPECT_EQ(doneStatus["printSeconds"], 150);
    EXPECT_EQ(doneStatus["estimatedTime"], 0);
    EXPECT_EQ(doneStatus["jobId"], "0");
    const Json doneUpdate =
        ElegooStatusMapper::toStatusUpdate(QStringLiteral("SER"), done, QStringLiteral("J1"), gcode);
    EXPECT_EQ(doneUpdate["progressDetail"], "clear build plate");
    EXPECT_EQ(doneUpdate["file"], "J1");
    EXPECT_EQ(doneUpdate["jobId"], "");
    // Once done, the whole file's filament (1000) is reported and no time remains. jobId becomes
    // "0" in the status and "" in the update. file keeps J1, and startTime is plain "now" (12:00),
    // not now minus print seconds.
    EXPECT_EQ(doneUpdate["startTime"], "2026-03-01T12:00:00.000Z");

    // The third argument true gives lanOnly with reportedAt set to now. The box temperature
    // becomes the chamber reading, and the state text is uppercased ("JOB PRINTING").
    const PrinterRuntimeState runtime = ElegooStatusMapper::toRuntime(s, gcode, true, std::nullopt);
    EXPECT_EQ(runtime.state, RorediConnectionState::lanOnly);
    EXPECT_EQ(runtime.reportedAt, clock.now());
    EXPECT_EQ(runtime.chamber, 31.0);
    EXPECT_EQ(runtime.gcodeState, QStringLiteral("JOB PRINTING"));
    EXPECT_EQ(runtime.estimatedTime, 450);
    EXPECT_EQ(runtime.filamentUsed, 251);
    const PrinterRuntimeState offline =
        ElegooStatusMapper::toRuntime(ElegooPrinterSnapshot(), {}, false, std::nullopt);
    EXPECT_EQ(offline.state, RorediConnectionState::offline);
    EXPECT_FALSE(offline.reportedAt.has_value());
    EXPECT_EQ(offline.progressDetail, QStringLiteral("Idle"));
    EXPECT_FALSE(offline.printSeconds.has_value());
}

namespace {

ElegooCc2Snapshot cc2(std::optional<int> machine, std::optional<int> sub,
                      std::optional<QString> state = std::nullopt, std::optional<int> layer = std::nullopt) {
    ElegooCc2Snapshot s;
    s.machineStatus = machine;
    s.subStatus = sub;
    s.state = state;
    s.currentLayer = layer;
    return s;
}

} // namespace

// Notable rows: sub-status 2801 or none at layer 0 means preparing (2), but another sub-status
// such as 1234 at layer 0 already counts as printing (3). Sub-status 2504 gives 0 even while
// "printing", and machine 1 beside a stale "printing" state also gives 0. Machine status 14 gives
// 12, 13 gives 10, and any other unlisted status such as 7 gives 2.
TEST(ElegooCc2StatusMapperTest, StatusCodes) {
    const QString printing = QStringLiteral("printing");
    struct Case {
        ElegooCc2Snapshot snapshot;
        int code;
        const char* what;
    } cases[] = {
        {cc2(14, 2077), 12, "machine error wins"},
        {cc2(2, 1063), 10, "filament change sub-status"},
        {cc2(2, 1140), 10, "filament change sub-status"},
        {cc2(2, 1166), 10, "filament change sub-status"},
        {cc2(1, 2077), 15, "completed"},
        {cc2(2, 2501), 4, "paused"},
        {cc2(2, 2505), 4, "paused"},
        {cc2(2, 2503), 6, "stopping"},
        {cc2(2, 2504, printing, 4), 0, "stopped"},
        {cc2(1, 0, printing, 5), 0, "stale printing state beside idle"},
        {cc2(2, std::nullopt, printing, 0), 2, "printing at layer 0 prepares"},
        {cc2(std::nullopt, std::nullopt, printing), 2, "printing without a layer prepares"},
        {cc2(2, std::nullopt, printing, 5), 3, "printing at layer 5"},
        {cc2(2, 2801, printing, 0), 2, "preparation stage"},
        {cc2(2, 2801, printing, 2), 3, "preparation stage with layers"},
        {cc2(2, 1234, printing, 0), 3, "other sub-status prints"},
        {cc2(2, 0, QStringLiteral("pausing")), 4, "pausing"},
        {cc2(2, 0, QStringLiteral("stopping")), 6, "stopping state"},
        {cc2(1, 0, QStringLiteral("finished")), 15, "finished state"},
        {cc2(2, 0, QStringLiteral("error")), 12, "error state"},
        {cc2(2, 0, QStringLiteral("canceled")), 0, "canceled"},
        {cc2(std::nullopt, std::nullopt), 0, "nothing known"},
        {cc2(2, 0, std::nullopt, 0), 2, "working without layers"},
        {cc2(2, 0, std::nullopt, 3), 3, "working with layers"},
        {cc2(13, 0), 10, "filament handling"},
        {cc2(7, 0), 2, "another machine status"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ElegooCc2StatusMapper::statusCode(c.snapshot), c.code) << c.what;
}

TEST(ElegooCc2StatusMapperTest, PayloadsFromTheCc2Fields) {
    ManualClock clock(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
    ManualClock::Scope scope(clock);
    ElegooCc2Snapshot s = cc2(2, 0, QStringLiteral("printing"), 12);
    s.progress = 42.25;
    s.printDuration = 600.4;
    s.remainingSeconds = -3;
    s.nozzleTemp = 210;
    s.bedTemp = 55;
    s.chamberTemp = 29;
    GcodeInfo gcode;
    gcode.filamentMm = 2000;
    // Worked numbers: progress 42.25 shows as "42.3%" and filament is 2000 × 0.4225 = 845. A
    // negative remaining time (-3) becomes 0, and 600.4 s becomes 600. With no cloud job the
    // detail names "local" and jobId is "0".
    const Json status = ElegooCc2StatusMapper::toOstrelStatus(QStringLiteral("C2"), s, std::nullopt, gcode);
    EXPECT_EQ(status["progressDetail"], "Printing Job: local Percent Complete: 42.3%");
    EXPECT_EQ(status["printSeconds"], 600);
    EXPECT_EQ(status["estimatedTime"], 0);
    EXPECT_EQ(status["filamentUsed"], 845);
    EXPECT_EQ(status["jobId"], "0");
    const Json update =
        ElegooCc2StatusMapper::toStatusUpdate(QStringLiteral("C2"), s, QStringLiteral("J7"), gcode);
    EXPECT_EQ(update["progressDetail"], "printer:42%");
    // startTime is 12:00 minus 600 s, that is 11:50. The update's percent is truncated to 42.
    EXPECT_EQ(update["startTime"], "2026-03-01T11:50:00.000Z");
    EXPECT_EQ(update["jobID"], "J7");
    // The chamber comes from chamberTemp 29, with no chamber target. accessCodeRejected is set
    // from one of the two flags passed.
    const PrinterRuntimeState runtime = ElegooCc2StatusMapper::toRuntime(s, true, gcode, true);
    EXPECT_TRUE(runtime.accessCodeRejected);
    EXPECT_EQ(runtime.chamber, 29.0);
    EXPECT_FALSE(runtime.targetChamber.has_value());
    EXPECT_EQ(runtime.progressDetail, QStringLiteral("Job Printing"));
}
