/*
 * Tests that the Prusa status mapper turns a printer's raw status into a numeric status code and
 * label, a snapshot parsed from the printer and job JSON, the two outgoing status messages, and a
 * runtime state. Each test builds a PrusaPrinterSnapshot, by hand or through fromStatus, and
 * checks what the static mapper functions produce from it. The message tests install a ManualClock
 * so time-stamped fields can be compared exactly. Key order in the outgoing JSON is part of what
 * is checked.
 */
#include <gtest/gtest.h>

#include "core/manual_clock.h"
#include "printers/prusa/prusa_status_mapper.h"

namespace {

// Builds a snapshot with only the printer state and optional job state set, so each status-code
// case depends on those two fields alone.
PrusaPrinterSnapshot snapshot(const char* state, std::optional<QString> jobState = std::nullopt) {
    PrusaPrinterSnapshot s;
    s.printerState = QString::fromLatin1(state);
    s.jobState = std::move(jobState);
    return s;
}

// Returns the keys in the object's own iteration order, so comparing against a fixed list also
// checks the order in which the mapper wrote them.
QStringList keysOf(const Json& object) {
    QStringList keys;
    for (const auto& item : object.items())
        keys << toQ(item.key());
    return keys;
}

// One row of the status table; a null jobState means the snapshot has no job state at all.
struct CodeCase {
    const char* printerState;
    const char* jobState;
    int code;
    const char* label;
};

} // namespace

TEST(PrusaStatusMapper, StatusCodesAndLabels) {
    // State matching ignores case ("printing", "finished"), and a FINISHED job state wins over the
    // printer state: IDLE with job FINISHED gives 15, and so does PRINTING with job "finished". An
    // unknown state such as SOMETHING falls back to 0.
    const CodeCase cases[] = {
        {"IDLE", nullptr, 0, "Idle"},
        {"READY", nullptr, 0, "Idle"},
        {"STOPPED", nullptr, 0, "Idle"},
        {"PRINTING", nullptr, 3, "Job Printing"},
        {"printing", "PRINTING", 3, "Job Printing"},
        {"PAUSED", nullptr, 4, "Paused"},
        {"ATTENTION", nullptr, 4, "Paused"},
        {"BUSY", nullptr, 2, "Preparing"},
        {"ERROR", nullptr, 12, "Error"},
        {"FINISHED", nullptr, 15, "Clear build plate"},
        {"finished", nullptr, 15, "Clear build plate"},
        {"IDLE", "FINISHED", 15, "Clear build plate"},
        {"PRINTING", "finished", 15, "Clear build plate"},
        {"SOMETHING", nullptr, 0, "Idle"},
    };
    for (const auto& c : cases) {
        const auto s = snapshot(c.printerState,
                                c.jobState ? std::optional(QString::fromLatin1(c.jobState)) : std::nullopt);
        // The trace names the row as printer/job, with "-" for a missing job state, so a failing
        // row can be identified.
        SCOPED_TRACE(std::string(c.printerState) + "/" + (c.jobState ? c.jobState : "-"));
        EXPECT_EQ(PrusaStatusMapper::statusCode(s), c.code);
        EXPECT_EQ(PrusaStatusMapper::label(c.code), QString::fromLatin1(c.label));
    }
    // No printer state in the table reaches 6 or 7, but both still have their own labels; every
    // other unlisted code falls back to "Idle".
    EXPECT_EQ(PrusaStatusMapper::label(6), QStringLiteral("Canceling"));
    EXPECT_EQ(PrusaStatusMapper::label(7), QStringLiteral("Complete"));
    for (int other : {1, 5, 8, 9, 10, 11, 13, 14})
        EXPECT_EQ(PrusaStatusMapper::label(other), QStringLiteral("Idle")) << other;
}

TEST(PrusaStatusMapper, SnapshotReadsNumbersFromTheirTextForm) {
    // Numbers arrive both as JSON numbers and as text, and the state is empty, to exercise each
    // parsing path.
    const Json printer =
        Json::parse(R"({"state":"","temp_nozzle":"215.5","target_nozzle":215,"temp_bed":"hot",
        "axis_z":1.2,"flow":"95","speed":100.5,"fan_hotend":3000,"status_printer":{"message":"Heating"}})");
    const Json job = Json::parse(R"({"id":"42","progress":"37.46","time_remaining":"600","time_printing":1.5,
        "state":"PRINTING"})");
    const auto s = PrusaPrinterSnapshot::fromStatus(printer, job);
    EXPECT_EQ(s.printerState, QStringLiteral("IDLE")) << "an empty state reads IDLE";
    EXPECT_EQ(s.tempNozzle, 215.5);
    EXPECT_EQ(s.targetNozzle, 215.0);
    EXPECT_EQ(s.tempBed, std::nullopt) << "a value that does not parse gives nothing";
    EXPECT_EQ(s.axisZ, 1.2);
    EXPECT_EQ(s.flow, 95);
    // speed is 100.5, a valid number, but integer fields reject anything with a fraction, so it
    // reads as nothing.
    EXPECT_EQ(s.speed, std::nullopt) << "integers take whole numbers only";
    EXPECT_EQ(s.fanHotend, 3000);
    EXPECT_EQ(s.fanPrint, std::nullopt);
    EXPECT_EQ(s.jobId, 42);
    EXPECT_EQ(s.progress, 37.46);
    EXPECT_EQ(s.estimatedTime, 600);
    // time_printing is 1.5, so the integer rule leaves printSeconds empty as well.
    EXPECT_EQ(s.printSeconds, std::nullopt);
    EXPECT_EQ(s.jobState, QStringLiteral("PRINTING"));
    EXPECT_EQ(s.statusPrinterMessage, QStringLiteral("Heating"));
    // A null printer object and an array for the job give a snapshot equal to the default one,
    // with every field empty.
    EXPECT_EQ(PrusaPrinterSnapshot::fromStatus(Json(), Json::array()), PrusaPrinterSnapshot());
}

TEST(PrusaStatusMapper, StatusMessagesWithAndWithoutCloudJob) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    PrusaPrinterSnapshot s = snapshot("PRINTING");
    s.progress = 37.46;
    s.jobId = 9;
    s.tempNozzle = 215.2;
    s.targetNozzle = 215.0;
    s.tempBed = 60.0;
    s.printSeconds = 300;
    s.estimatedTime = 700;
    GcodeInfo gcode;
    gcode.filamentMm = 1000;
    gcode.fileSize = 5000;

    // Cloud job id "J7" and G-code data are supplied, so the job id and filament fields come from
    // them rather than from the printer.
    const Json status =
        PrusaStatusMapper::toOstrelStatus(QStringLiteral("OC1"), s, QStringLiteral("J7"), gcode);
    EXPECT_EQ(keysOf(status), QStringList({"serialNumber", "status", "progress", "progressDetail", "tool0",
                                           "targetTool0", "bed", "targetBed", "printSeconds", "estimatedTime",
                                           "jobId", "filamentUsed", "bytesRead", "fileSize"}));
    EXPECT_EQ(status["status"], 3);
    EXPECT_EQ(status["progress"], "Job Printing");
    // Progress 37.46 is shown to one decimal, as 37.5.
    EXPECT_EQ(status["progressDetail"], "Printing Job: J7 Percent Complete: 37.5%");
    EXPECT_EQ(status["tool0"], 215.2);
    // The snapshot has no bed target, yet the key is still written, as a float zero rather than an
    // integer.
    EXPECT_EQ(status["targetBed"], 0.0);
    EXPECT_TRUE(status["targetBed"].is_number_float());
    EXPECT_EQ(status["jobId"], "J7");
    // The value is 1000 mm × 37.46 % = 374.6, rounded to 375.
    EXPECT_EQ(status["filamentUsed"], 375) << "the file's filament up to 37.46 %";
    EXPECT_EQ(status["fileSize"], 5000);

    const Json update =
        PrusaStatusMapper::toStatusUpdate(QStringLiteral("OC1"), s, QStringLiteral("J7"), gcode);
    EXPECT_EQ(
        keysOf(update),
        QStringList({"serialNumber", "status", "progress", "progressDetail", "estimatedTime", "filamentUsed",
                     "startTime", "printSeconds", "bytesRead", "fileSize", "temperature", "temperature_bed",
                     "targetTemperature", "targetTemperature_bed", "door", "file", "jobId", "jobID"}));
    // In the update, progress is the text "0" and the percentage moves into progressDetail as a
    // whole number, 37.
    EXPECT_EQ(update["progress"], "0");
    EXPECT_EQ(update["progressDetail"], "printer:37%");
    // startTime is taken from the installed manual clock, so it equals that clock's now in
    // milliseconds.
    EXPECT_EQ(update["startTime"], manual.now().toMSecsSinceEpoch());
    EXPECT_EQ(update["file"], "J7");
    EXPECT_EQ(update["jobID"], "J7");

    // Without a cloud job: the printer's own job id in the detail, no job in the ids.
    const Json local = PrusaStatusMapper::toOstrelStatus(QStringLiteral("OC1"), s);
    // With no cloud job, the detail falls back to the printer's own job id 9, the status job id
    // becomes "0", and with no G-code the filament is 0.
    EXPECT_EQ(local["progressDetail"], "Printing Job: 9 Percent Complete: 37.5%");
    EXPECT_EQ(local["jobId"], "0");
    EXPECT_EQ(local["filamentUsed"], 0);
    const Json localUpdate = PrusaStatusMapper::toStatusUpdate(QStringLiteral("OC1"), s, std::nullopt, {});
    // The update writes empty strings for all three id fields, where the status message writes
    // "0".
    EXPECT_EQ(localUpdate["jobId"], "");
    EXPECT_EQ(localUpdate["jobID"], "");
    EXPECT_EQ(localUpdate["file"], "");
}

TEST(PrusaStatusMapper, JobIdsAndFilamentByCode) {
    GcodeInfo gcode;
    gcode.filamentMm = 1000;
    struct Case {
        const char* state;
        const char* statusJobId;
        const char* updateJobId;
        const char* updateFile;
        int filament;
        const char* updateDetail;
    };
    // Every row uses progress 50 and 1000 mm of filament. IDLE, ERROR and FINISHED report job id
    // "0"; ERROR and FINISHED still name J1 as the update's file. FINISHED counts the whole 1000
    // mm whatever the progress, the running states count 50 % × 1000 = 500, and IDLE and ERROR
    // count 0.
    const Case cases[] = {
        {"IDLE", "0", "", "", 0, "idle"},
        {"ERROR", "0", "", "J1", 0, "error"},
        {"FINISHED", "0", "", "J1", 1000, "clear build plate"},
        {"PAUSED", "J1", "J1", "J1", 500, "paused"},
        {"BUSY", "J1", "J1", "J1", 500, "preparing"},
        {"PRINTING", "J1", "J1", "J1", 500, "printer:50%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        PrusaPrinterSnapshot s = snapshot(c.state);
        s.progress = 50;
        const Json status =
            PrusaStatusMapper::toOstrelStatus(QStringLiteral("OC1"), s, QStringLiteral("J1"), gcode);
        const Json update =
            PrusaStatusMapper::toStatusUpdate(QStringLiteral("OC1"), s, QStringLiteral("J1"), gcode);
        EXPECT_EQ(status["jobId"], c.statusJobId);
        EXPECT_EQ(update["jobId"], c.updateJobId);
        EXPECT_EQ(update["file"], c.updateFile);
        EXPECT_EQ(status["filamentUsed"], c.filament);
        EXPECT_EQ(update["progressDetail"], c.updateDetail);
    }
    // Printing at under half a percent shows the label, not "printer:0%".
    PrusaPrinterSnapshot early = snapshot("PRINTING");
    // 0.4 % would be shown as 0 %, so the update shows the lower-case label instead.
    early.progress = 0.4;
    EXPECT_EQ(
        PrusaStatusMapper::toStatusUpdate(QStringLiteral("OC1"), early, std::nullopt, {})["progressDetail"],
        "job printing");
}

TEST(PrusaStatusMapper, RuntimeState) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    PrusaPrinterSnapshot s = snapshot("PRINTING");
    s.tempNozzle = 200;
    s.targetBed = 60;
    s.jobId = 12;
    s.printSeconds = 30;
    s.estimatedTime = 90;
    s.progress = 10;
    // The second argument is the connection flag. When it is true, the state is lanOnly and the
    // report is stamped with the manual clock's time.
    const PrinterRuntimeState online = PrusaStatusMapper::toRuntime(s, true);
    EXPECT_EQ(online.state, RorediConnectionState::lanOnly);
    EXPECT_EQ(online.reportedAt, manual.now());
    EXPECT_EQ(online.nozzleTemp, 200.0);
    EXPECT_EQ(online.bedTarget, 60.0);
    EXPECT_EQ(online.progressDetail, QStringLiteral("Job Printing"));
    EXPECT_EQ(online.jobId, QStringLiteral("12"));
    EXPECT_EQ(online.printSeconds, 30);
    EXPECT_EQ(online.estimatedTime, 90);
    // toRuntime is given no G-code, so filamentUsed stays empty and the numeric job id 12 becomes
    // the text "12".
    EXPECT_EQ(online.filamentUsed, std::nullopt);
    EXPECT_EQ(online.ostrelStatusCode, 3);
    EXPECT_EQ(online.gcodeState, QStringLiteral("PRINTING"));
    EXPECT_TRUE(online.lanConnected);
    EXPECT_FALSE(online.cloudConnected || online.accessCodeRejected || online.cloudKeyRejected);

    // When offline, the runtime state carries no report time and no LAN connection.
    const PrinterRuntimeState offline = PrusaStatusMapper::toRuntime(s, false);
    EXPECT_EQ(offline.state, RorediConnectionState::offline);
    EXPECT_FALSE(offline.reportedAt.has_value());
    EXPECT_FALSE(offline.lanConnected);
}
