/*
 * Tests how Moonraker printer snapshots (Klipper state, print state, filament used, times and
 * temperatures) become status codes, labels, runtime state and cloud status JSON. Each test builds
 * a snapshot with the snap helper and sets only the fields a case needs. Tests that depend on the
 * current time install a ManualClock for their scope, so start times and report times are fixed
 * values.
 */
#include <gtest/gtest.h>

#include "core/manual_clock.h"
#include "printers/moonraker/moonraker_status_mapper.h"

namespace {

// Builds a snapshot from the Klipper state and print state texts, plus an optional filament-used
// amount. Every other field keeps its default, so each case shows only what it changes.
MoonrakerSnapshot snap(const char* klippy, const char* print, std::optional<double> filament = std::nullopt) {
    MoonrakerSnapshot s;
    s.klippyState = QString::fromLatin1(klippy);
    s.printState = QString::fromLatin1(print);
    s.filamentUsed = filament;
    return s;
}

TEST(MoonrakerStatusMapperTest, StatusCodesAndLabels) {
    struct Case {
        MoonrakerSnapshot snapshot;
        int code;
        const char* label;
    };
    // Klipper shutdown, error or disconnected gives 12 whatever the print state is. When Klipper
    // is ready, "printing" counts as printing (3) only once filament used is above zero; zero or
    // unknown filament stays at preparing (2).
    const Case cases[] = {
        {snap("shutdown", "printing", 10), 12, "Error"},
        {snap("error", "standby"), 12, "Error"},
        {snap("disconnected", "standby"), 12, "Error"},
        {snap("startup", "complete"), 2, "Preparing"},
        {snap("ready", "printing", 0.5), 3, "Job Printing"},
        {snap("ready", "printing", 0), 2, "Preparing"},
        {snap("ready", "printing"), 2, "Preparing"},
        {snap("ready", "paused"), 4, "Paused"},
        {snap("ready", "complete"), 15, "Clear build plate"},
        {snap("ready", "error"), 12, "Error"},
        {snap("ready", "standby"), 0, "Idle"},
        {snap("ready", "cancelled"), 0, "Idle"},
    };
    // The streamed text names the failing Klipper/print pair, because the cases are otherwise
    // unnamed.
    for (const auto& c : cases) {
        EXPECT_EQ(MoonrakerStatusMapper::statusCode(c.snapshot), c.code)
            << c.snapshot.klippyState.toStdString() << "/" << c.snapshot.printState.toStdString();
        EXPECT_EQ(MoonrakerStatusMapper::statusLabel(c.snapshot), QString::fromLatin1(c.label));
    }
}

TEST(MoonrakerStatusMapperTest, RuntimeStateOfAJobThatHasNotExtrudedYet) {
    ManualClock clock(QDateTime(QDate(2026, 5, 4), QTime(10, 0), Qt::UTC));
    // The scope makes the mapper's notion of now read this clock, which reportedAt and startTime
    // below rely on.
    ManualClock::Scope scope(clock);
    MoonrakerSnapshot s = snap("ready", "printing", 0);
    s.printDuration = 120.4;
    s.progress = 0.1;
    s.nozzleTemp = 180.0;
    s.chamberTemp = 31.5;
    s.chamberTarget = 40.0;
    // With both flags true, the state comes out as LAN only with the access code marked rejected.
    // With both false (the idle case below) it is offline and carries no report time.
    const auto state = MoonrakerStatusMapper::toRuntime(s, true, true, std::nullopt);
    EXPECT_EQ(state.ostrelStatusCode, 2);
    EXPECT_EQ(state.gcodeState, QStringLiteral("PREPARING"));
    EXPECT_EQ(state.state, RorediConnectionState::lanOnly);
    EXPECT_EQ(state.reportedAt, clock.now());
    // The chamber reading and its target come from the snapshot's chamberTemp and chamberTarget.
    EXPECT_EQ(state.chamber, 31.5);
    EXPECT_EQ(state.targetChamber, 40.0);
    // A print duration of 120.4 seconds is cut to whole seconds, giving 120.
    EXPECT_EQ(state.printSeconds, 120);
    EXPECT_EQ(state.filamentUsed, 0);
    EXPECT_TRUE(state.accessCodeRejected);
    // Start time: now less the print duration.
    EXPECT_EQ(MoonrakerStatusMapper::startTime(s), QStringLiteral("2026-05-04T09:58:00Z"));
    // An idle printer has no running job, so its start time further down is simply the clock's
    // now, 10:00:00.
    const auto idle = MoonrakerStatusMapper::toRuntime(snap("ready", "standby"), false, false, std::nullopt);
    EXPECT_EQ(idle.state, RorediConnectionState::offline);
    EXPECT_FALSE(idle.reportedAt.has_value());
    EXPECT_EQ(idle.gcodeState, QStringLiteral("IDLE"));
    EXPECT_EQ(MoonrakerStatusMapper::startTime(snap("ready", "standby")),
              QStringLiteral("2026-05-04T10:00:00Z"));
}

// Without a file estimate, the total is extrapolated from progress: 600 / 0.25 = 2400, less 600
// elapsed, gives 1800.
TEST(MoonrakerStatusMapperTest, RemainingTimePrefersTheFileEstimate) {
    MoonrakerSnapshot s = snap("ready", "printing", 300);
    s.printDuration = 600;
    s.progress = 0.25;
    EXPECT_EQ(MoonrakerStatusMapper::remainingSeconds(s), 1800);
    s.estimatedTotal = 1000;
    // A file estimate takes precedence: 1000 − 600 = 400.
    EXPECT_EQ(MoonrakerStatusMapper::remainingSeconds(s), 400);
    s.estimatedTotal = 500;
    // An estimate already passed (500 − 600) is clamped to 0 rather than going negative.
    EXPECT_EQ(MoonrakerStatusMapper::remainingSeconds(s), 0);
    s.estimatedTotal.reset();
    s.progress = 0.005;
    // At a progress of 0.005 the extrapolation is not attempted, and no remaining time is given.
    EXPECT_EQ(MoonrakerStatusMapper::remainingSeconds(s), std::nullopt);
    s.printState = QStringLiteral("complete");
    // A completed job has no remaining time, yet it still reports its elapsed 600 seconds.
    EXPECT_EQ(MoonrakerStatusMapper::remainingSeconds(s), std::nullopt);
    EXPECT_EQ(MoonrakerStatusMapper::printSeconds(s), 600);
}

TEST(MoonrakerStatusMapperTest, CloudStatusMessages) {
    ManualClock clock(QDateTime(QDate(2026, 5, 4), QTime(10, 0), Qt::UTC));
    ManualClock::Scope scope(clock);
    MoonrakerSnapshot s = snap("ready", "printing", 812.6);
    s.filename = QStringLiteral("cube.gcode");
    s.progress = 0.4567;
    s.printDuration = 60;
    s.fileSize = 4096;
    s.nozzleTemp = 215.0;
    s.nozzleTarget = 215.0;
    s.bedTemp = 60.0;
    s.bedTarget = 60.0;
    // Worked values: the percent is 0.4567 × 100 shown as 45.7%. The estimate is 60 / 0.4567 ≈
    // 131.4 total, less 60, giving 71. Filament 812.6 rounds to 813. With no job id given, jobId
    // is "0".
    const Json status = MoonrakerStatusMapper::toOstrelStatus(QStringLiteral("OC1"), s, std::nullopt);
    EXPECT_EQ(
        dumpJson(status),
        R"({"serialNumber":"OC1","status":3,"progress":"Job Printing","progressDetail":"Printing Job: )"
        R"(cube.gcode Percent Complete: 45.7%","tool0":215.0,"targetTool0":215.0,"bed":60.0,"targetBed":60.0,)"
        R"("printSeconds":60,"estimatedTime":71,"jobId":"0","filamentUsed":813,"bytesRead":0,"fileSize":4096})");
    // The update form gives the percent as a whole number (46%). Its startTime is 10:00 less 60
    // seconds, which is 09:59:00. The given job id fills file, jobId and jobID.
    const Json update = MoonrakerStatusMapper::toStatusUpdate(QStringLiteral("OC1"), s, QStringLiteral("J7"));
    EXPECT_EQ(
        dumpJson(update),
        R"({"serialNumber":"OC1","status":3,"progress":"0","progressDetail":"printer:46%","estimatedTime":71,)"
        R"("filamentUsed":813,"startTime":"2026-05-04T09:59:00Z","printSeconds":60,"bytesRead":0,)"
        R"("fileSize":4096,"temperature":215.0,"temperature_bed":60.0,"targetTemperature":215.0,)"
        R"("targetTemperature_bed":60.0,"door":0,"file":"J7","jobId":"J7","jobID":"J7"})");
    // A finished job keeps its totals but no job id; an idle printer sends nothing of a job.
    s.printState = QStringLiteral("complete");
    // Here the job id J7 is passed, yet the output still carries "0" for a completed job.
    const Json done = MoonrakerStatusMapper::toOstrelStatus(QStringLiteral("OC1"), s, QStringLiteral("J7"));
    EXPECT_EQ(done["status"], 15);
    EXPECT_EQ(done["progressDetail"], "Clear build plate");
    EXPECT_EQ(done["jobId"], "0");
    EXPECT_EQ(done["filamentUsed"], 813);
    EXPECT_EQ(done["fileSize"], 4096);
    // In standby the job fields are emptied or zeroed even though the snapshot still holds the
    // file size and duration.
    s.printState = QStringLiteral("standby");
    const Json idle = MoonrakerStatusMapper::toStatusUpdate(QStringLiteral("OC1"), s, QStringLiteral("J7"));
    EXPECT_EQ(idle["progressDetail"], "idle");
    EXPECT_EQ(idle["file"], "");
    EXPECT_EQ(idle["jobID"], "");
    EXPECT_EQ(idle["fileSize"], 0);
    EXPECT_EQ(idle["printSeconds"], 0);
}

} // namespace
