/*
 * Tests the status side of the socket client. Static helpers are checked directly: they round
 * temperatures, decide how to treat an incoming print, and mask a status map as preparing. The
 * fixture then checks live behaviour against a pre-registered printer OC5. Printer reports come in
 * through notifyPrinterState(state(...)), cloud commands through command(), and periodic sends are
 * driven by advancing the manual clock; tests call flush() before reading sent(). holdPrint and
 * failPrint decide how the fixture's print hand-off finishes.
 */
#include "ostrel_client_fixture.h"

#include <cmath>
#include <limits>

namespace {

class OstrelClientStatusTest : public OstrelClientTest {
protected:
    // Returns early on a fatal failure in the base set-up, so preRegister never runs on a
    // half-built fixture.
    void SetUp() override {
        OstrelClientTest::SetUp();
        if (HasFatalFailure())
            return;
        preRegister("OC5");
    }
    // Clearing after the connect drops the register, hello and first status records, so later
    // counts cover only what the test provoked.
    void start() {
        makeClient();
        connectClient();
        cloud.clearRecords();
    }
    // Sends a cloud command and waits until the client handled what it could synchronously.
    void command(const QString& event, const Json& payload) {
        cloud.emitTo(event, payload);
        flush();
        // Gives handlers that were queued by the command a short turn of the event loop after the
        // flush.
        processEvents(20);
    }
    // Returns a null Json when nothing was sent yet, so a field comparison fails instead of
    // reading from an empty list.
    Json lastStatus() { return sent("status").isEmpty() ? Json() : sent("status").last(); }
    Json lastUpdate() { return sent("statusUpdate").isEmpty() ? Json() : sent("statusUpdate").last(); }
};

TEST(OstrelClientRules, TemperaturesAreSentWithTwoDecimals) {
    // Only temperature keys are rounded to two decimals: 215.23456 becomes 215.23, 59.999 becomes
    // 60.0 and -0.004 becomes -0.0. Integers keep their integer type, 1e22 and NaN come back as
    // they were, strings are untouched, and "other" keeps every digit.
    Json m = {{"tool0", 215.23456},  {"targetTool0", 60},
              {"bed", 59.999},       {"targetBed", -0.004},
              {"temperature", 1e22}, {"temperature_bed", std::nan("")},
              {"other", 1.23456},    {"targetTemperature", "200.555"}};
    OstrelSocketClient::roundTemperatures(m);
    EXPECT_EQ(m["tool0"].get<double>(), 215.23);
    EXPECT_TRUE(m["targetTool0"].is_number_integer());
    EXPECT_EQ(m["bed"].get<double>(), 60.0);
    EXPECT_EQ(m["targetBed"].get<double>(), -0.0);
    EXPECT_EQ(m["temperature"].get<double>(), 1e22);
    EXPECT_TRUE(std::isnan(m["temperature_bed"].get<double>()));
    EXPECT_EQ(m["other"].get<double>(), 1.23456);
    EXPECT_EQ(m["targetTemperature"], "200.555");
}

TEST(OstrelClientRules, WholeDegreesRoundHalvesAwayFromZero) {
    // Halves round away from zero, so 200.5 gives 201 and -2.5 gives -3. A numeric string is
    // parsed, so "202.6" gives 203. A non-numeric string, null or an array gives no value.
    const std::vector<std::pair<Json, std::optional<int>>> cases = {{200.4, 200},
                                                                    {200.5, 201},
                                                                    {-2.5, -3},
                                                                    {60, 60},
                                                                    {"202.6", 203},
                                                                    {"hot", std::nullopt},
                                                                    {Json(), std::nullopt},
                                                                    {Json::array(), std::nullopt}};
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(OstrelSocketClient::roundedDegrees(value), expected) << value.dump();
}

TEST(OstrelClientRules, PrintDecisions) {
    using D = PrintDecision;
    struct Case {
        std::optional<QString> active;
        bool sending;
        QString incoming;
        bool busy, printing;
        D expected;
    };
    // The same id as the active job is a repeat while sending or while the printer is busy. With
    // the printer idle and nothing sending, the same id is accepted as a new run. A different or
    // empty id while sending, or any id while the printer is busy, is refused.
    const std::vector<Case> cases = {
        {std::nullopt, false, "J1", false, false, D::accept},
        {"J1", true, "J1", true, true, D::ignoreRepeat},
        {"J1", false, "J1", true, true, D::ignoreRepeat},
        {"J1", false, "J1", false, false, D::accept}, // finished and forgotten: a new run
        {"J1", true, "J2", false, true, D::refuseBusy},
        {std::nullopt, false, "J3", true, true, D::refuseBusy},
        {"J1", true, "", false, true, D::refuseBusy},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OstrelSocketClient::printDecision(c.active, c.sending, c.incoming, c.busy, c.printing),
                  c.expected)
            << c.incoming.toStdString();
}

// Status may be a number or a string, and "3" counts as active, so that map keeps J0. The idle map
// has progress fields, and they are rewritten. The legacy map gains no progress keys, but both
// jobId and jobID are set.
TEST(OstrelClientRules, PreparingRewritesOnlyInactiveMaps) {
    Json idle = {{"status", 0}, {"progress", "Idle"}, {"progressDetail", "Idle"}, {"jobId", "0"}};
    OstrelSocketClient::reportPreparing(idle, "J1", false, true);
    EXPECT_EQ(idle, (Json{{"status", 2},
                          {"progress", "Preparing"},
                          {"progressDetail", "Sending file to printer"},
                          {"jobId", "J1"}}));
    Json legacy = {{"status", "12"}, {"jobId", ""}, {"jobID", ""}};
    OstrelSocketClient::reportPreparing(legacy, "J1", true);
    EXPECT_EQ(legacy, (Json{{"status", 2}, {"jobId", "J1"}, {"jobID", "J1"}}));
    Json printing = {{"status", "3"}, {"jobId", "J0"}};
    OstrelSocketClient::reportPreparing(printing, "J1");
    EXPECT_EQ(printing["jobId"], "J0");
}

TEST_F(OstrelClientStatusTest, APrintShowsSendingThenPreparingUntilThePrinterPrints) {
    start();
    // holdPrint keeps the print hand-off pending so the sending state can be seen; completing it
    // with true ends sending.
    holdPrint = std::make_shared<OneShot<bool>>();
    command("print", Json{{"jobId", "J1"}, {"jobName", "benchy"}, {"gcodeFile", "http://x/benchy.gcode"}});
    ASSERT_TRUE(waitUntil([&] { return commands.size() == 2; }));
    // Bambu: time-lapse is switched on first, then the session gets the print.
    EXPECT_EQ(commands[0].first, "enableTimelapse");
    EXPECT_EQ(commands[0].second, (Json{{"enable", true}}));
    EXPECT_EQ(commands[1].first, "print");
    EXPECT_TRUE(client->sending());
    EXPECT_TRUE(logged("EVENT", "OC5: print command from cloud jobId=J1 name=benchy"));
    EXPECT_TRUE(uploaderCalls.contains("setPrinting 1 J1"));
    flush();
    // While sending, both status and statusUpdate are masked to status 2 with J1, and the update
    // also carries jobID.
    EXPECT_EQ(lastStatus()["status"], 2);
    EXPECT_EQ(lastStatus()["jobId"], "J1");
    EXPECT_EQ(lastStatus()["progressDetail"], "Sending file to printer");
    EXPECT_EQ(lastUpdate()["status"], 2);
    EXPECT_EQ(lastUpdate()["jobId"], "J1");
    EXPECT_EQ(lastUpdate()["jobID"], "J1");

    // Every periodic pair shows it too.
    manual.advance(std::chrono::seconds(30));
    flush();
    EXPECT_EQ(sent("status").size(), 2);
    EXPECT_EQ(lastStatus()["progressDetail"], "Sending file to printer");

    holdPrint->complete(true);
    ASSERT_TRUE(waitUntil([&] { return !client->sending(); }));
    flush();
    // After the hand-off the status stays 2, and only the detail changes from sending to
    // Preparing.
    EXPECT_EQ(lastStatus()["status"], 2);
    EXPECT_EQ(lastStatus()["progressDetail"], "Preparing");

    // An idle report from the printer still shows preparing; printing ends the mask.
    client->notifyPrinterState(state(0));
    flush();
    EXPECT_EQ(lastStatus()["status"], 2);
    client->notifyPrinterState(state(3, "RUNNING"));
    flush();
    EXPECT_EQ(lastStatus()["status"], 3);
    EXPECT_EQ(lastStatus()["progressDetail"], "Printing Job");
    // Once running, the job id comes from the printer driver's state, not from the cloud's J1.
    EXPECT_EQ(lastUpdate()["jobId"], "J-driver");
}

// A repeat of J1 while it is still sending is only logged. J2 is refused and reported to the cloud
// as a canceled job. Neither reaches the printer, and J1 stays the followed job.
TEST_F(OstrelClientStatusTest, RepeatedAndBusyPrintsAreNotPassedOn) {
    start();
    holdPrint = std::make_shared<OneShot<bool>>();
    command("print", Json{{"jobId", "J1"}});
    ASSERT_TRUE(waitUntil([&] { return client->sending(); }));
    const int before = int(commands.size());

    command("print", Json{{"jobId", "J1"}});
    EXPECT_TRUE(logged(
        "WARN", "OC5: ignoring repeated print for jobId=J1 — it is already being sent to the printer"));
    command("print", Json{{"jobId", "J2"}});
    EXPECT_TRUE(logged("WARN", "OC5: refusing print jobId=J2 — still sending jobId=J1 to the printer"));
    flush();
    ASSERT_EQ(sent("job").size(), 1);
    EXPECT_EQ(sent("job")[0], (Json{{"serialNumber", "OC5"}, {"jobId", "J2"}, {"state", "canceled"}}));
    EXPECT_EQ(int(commands.size()), before);
    EXPECT_EQ(client->jobId(), QString("J1")) << "the followed job is not disturbed";
    // Releasing the hold lets the pending hand-off finish before teardown.
    holdPrint->complete(true);
    ASSERT_TRUE(waitUntil([&] { return !client->sending(); }));
}

TEST_F(OstrelClientStatusTest, APrintWhileThePrinterRunsALocalJobIsRefused) {
    start();
    // A local run with no cloud job turns on printing and the fast cadence, and the uploader is
    // told with an empty job id. A cloud print for J3 is then refused as busy and reported with a
    // job message for J3.
    client->notifyPrinterState(state(3, "RUNNING"));
    EXPECT_TRUE(client->fastCadenceActive());
    EXPECT_TRUE(client->printing());
    EXPECT_TRUE(uploaderCalls.contains("setPrinting 1 ")) << "a local print is followed without a job id";
    command("print", Json{{"jobId", "J3"}});
    EXPECT_TRUE(logged("WARN", "OC5: refusing print jobId=J3 — printer is busy (jobId=started locally)"));
    flush();
    ASSERT_EQ(sent("job").size(), 1);
    EXPECT_EQ(sent("job")[0]["jobId"], "J3");
    EXPECT_TRUE(commands.isEmpty());
}

TEST_F(OstrelClientStatusTest, AFailedPrintHandOffClearsSendingAndReportsAgain) {
    start();
    // failPrint makes the hand-off fail. Sending clears, and the status pair sent after the
    // failure still says Preparing.
    failPrint = true;
    command("print", Json{{"jobId", "J4"}});
    ASSERT_TRUE(waitUntil([&] { return logged("ERROR", "Ostrel: print failed: upload refused"); }));
    EXPECT_FALSE(client->sending());
    flush();
    // Sending (2, "Sending file…"), then the pair after the failure, still preparing for J4.
    ASSERT_GE(sent("status").size(), 2);
    EXPECT_EQ(lastStatus()["progressDetail"], "Preparing");
}

TEST_F(OstrelClientStatusTest, BedCleanHidesTheFinishedStateUntilThePrinterIsIdle) {
    // After FINISH (15), acknowledgePlateCleared makes both reports read idle: status 0, jobId "0"
    // and an empty jobID. The mask holds on every tick while the printer still says 15; a real
    // idle report ends it, so a later 15 shows again.
    start();
    client->notifyPrinterState(state(15, "FINISH"));
    flush();
    EXPECT_EQ(lastStatus()["status"], 15);
    client->acknowledgePlateCleared();
    flush();
    EXPECT_TRUE(logged("PRINT", "bedclean: reporting idle to Ostrel Cloud"));
    EXPECT_EQ(lastStatus()["status"], 0);
    EXPECT_EQ(lastStatus()["progress"], "idle");
    EXPECT_EQ(lastStatus()["progressDetail"], "idle");
    EXPECT_EQ(lastStatus()["jobId"], "0");
    EXPECT_EQ(lastUpdate()["status"], 0); // Bambu: the update is masked too
    EXPECT_EQ(lastUpdate()["jobID"], "");
    EXPECT_TRUE(logged("DEBUG", "OC5: code=0 gcode_state=IDLE (ack) nozzle=24.5°"));

    // Still 15 at the printer: still idle for the cloud, on every tick.
    client->notifyPrinterState(state(15, "FINISH"));
    manual.advance(std::chrono::seconds(30));
    flush();
    EXPECT_EQ(lastStatus()["status"], 0);

    // The printer is idle: the acknowledgement ends, and a new 15 shows again.
    client->notifyPrinterState(state(0, "IDLE"));
    EXPECT_FALSE(client->plateClearedAck());
    client->notifyPrinterState(state(15, "FINISH"));
    flush();
    EXPECT_EQ(lastStatus()["status"], 15);
}

TEST_F(OstrelClientStatusTest, OnlyLargeTemperatureMovesSendAtOnce) {
    // An immediate send needs a large enough move from the last sent value. From 200.4, 202.4 is a
    // move of 2.0 and sends nothing; 203.0 is a move of 2.6 and sends. The sent values are
    // rounded, as in status tool0 and update temperature.
    tool0 = 200.4;
    start();
    client->notifyPrinterState(state(0, "IDLE"));
    flush();
    const auto base = sent("status").size();
    tool0 = 202.4;
    client->notifyPrinterState(state(0, "IDLE"));
    flush();
    EXPECT_EQ(sent("status").size(), base);
    tool0 = 203.0;
    client->notifyPrinterState(state(0, "IDLE"));
    flush();
    EXPECT_EQ(sent("status").size(), base + 1);
    EXPECT_EQ(lastStatus()["tool0"], 203.0);
    tool0 = 215.23456;
    bed = 60;
    client->notifyPrinterState(state(0, "IDLE"));
    flush();
    EXPECT_EQ(lastStatus()["tool0"], 215.23);
    EXPECT_EQ(lastUpdate()["temperature"], 215.23);
}

// Idle sends 2 statuses per 60 s, one every 30 s. PREPARE (2) raises that to 6, one every 10 s,
// and FINISH (7) drops it back to 2.
TEST_F(OstrelClientStatusTest, CadenceIsFastWhileActive) {
    start();
    auto countOver = [&](std::chrono::seconds span) {
        flush();
        const auto before = sent("status").size();
        advanceWithEvents(manual, span, std::chrono::seconds(1));
        flush();
        return int(sent("status").size() - before);
    };
    EXPECT_EQ(countOver(std::chrono::seconds(60)), 2);
    client->notifyPrinterState(state(2, "PREPARE"));
    EXPECT_EQ(countOver(std::chrono::seconds(60)), 6);
    client->notifyPrinterState(state(7, "FINISH"));
    EXPECT_EQ(countOver(std::chrono::seconds(60)), 2);
}

// After a run, printing stays on until an idle report arrives 300 s after the first idle one: at
// 299 s it is still printing, and at 300 s it stops and the uploader gets setPrinting 0.
TEST_F(OstrelClientStatusTest, TheCameraStaysInPrintingModeForFiveIdleMinutes) {
    start();
    client->notifyPrinterState(state(3, "RUNNING"));
    client->notifyPrinterState(state(0, "IDLE"));
    manual.advance(std::chrono::seconds(299));
    client->notifyPrinterState(state(0, "IDLE"));
    EXPECT_TRUE(client->printing());
    manual.advance(std::chrono::seconds(1));
    client->notifyPrinterState(state(0, "IDLE"));
    EXPECT_FALSE(client->printing());
    EXPECT_EQ(uploaderCalls.last(), "setPrinting 0 ");
}

TEST_F(OstrelClientStatusTest, CancelAndCompletionEndTheJob) {
    start();
    // The hand-off sends two commands, so cancel is the third. It reports J5 as canceled and
    // forgets the job id; J6 then brings the count to 5.
    command("print", Json{{"jobId", "J5"}});
    ASSERT_TRUE(waitUntil([&] { return !client->sending() && commands.size() == 2; }));
    command("cancel", Json::object());
    ASSERT_TRUE(waitUntil([&] { return commands.size() == 3; }));
    EXPECT_EQ(commands[2].first, "cancel");
    flush();
    ASSERT_EQ(sent("job").size(), 1);
    EXPECT_EQ(sent("job")[0]["state"], "canceled");
    EXPECT_EQ(sent("job")[0]["jobId"], "J5");
    EXPECT_FALSE(client->jobId());

    command("print", Json{{"jobId", "J6"}});
    ASSERT_TRUE(waitUntil([&] { return !client->sending() && commands.size() == 5; }));
    timelapseFile = "/tmp/J6.mp4";
    // Completion sends the print time and the filament used, and hands the timelapse file to the
    // uploader with the job id. It then ends printing and clears the job, so a second completion
    // only logs a warning.
    runTask(client->emitJob("completed", std::nullopt, 3600, 1234));
    flush();
    EXPECT_EQ(sent("job").last(), (Json{{"serialNumber", "OC5"},
                                        {"jobId", "J6"},
                                        {"state", "completed"},
                                        {"printSeconds", 3600},
                                        {"filamentUsed", 1234}}));
    EXPECT_TRUE(uploaderCalls.contains("timelapse /tmp/J6.mp4 J6"));
    EXPECT_FALSE(client->printing());
    EXPECT_FALSE(client->jobId());
    runTask(client->emitJob("completed"));
    EXPECT_TRUE(logged("WARN", "OC5: job completed NOT sent — no jobId"));
}

TEST_F(OstrelClientStatusTest, ALanGateHoldsBackEveryStatus) {
    // With the gate set and the LAN down, no status or statusUpdate goes out, even during a run.
    // Once the LAN is up, one status goes out within 10 s.
    gated = true;
    lanUp = false;
    start();
    client->notifyPrinterState(state(3, "RUNNING"));
    advanceWithEvents(manual, std::chrono::seconds(30), std::chrono::seconds(1));
    flush();
    EXPECT_TRUE(sent("status").isEmpty());
    EXPECT_TRUE(sent("statusUpdate").isEmpty());
    lanUp = true;
    advanceWithEvents(manual, std::chrono::seconds(10), std::chrono::seconds(1));
    flush();
    EXPECT_EQ(sent("status").size(), 1);
}

// A change logs a line at once, with ? for missing values. Unchanged ticks stay silent until 30 s
// have passed, and that line carries a (30s) mark.
TEST_F(OstrelClientStatusTest, StatusLinesAreLoggedOnChangeAndEveryThirtySeconds) {
    start();
    appLog().clear();
    client->notifyPrinterState(state(3, "RUNNING"));
    EXPECT_TRUE(logged("EVENT", "OC5 statusUpdate status=3 detail=printing nozzle=24.5° bed=22.0° targetN=?° "
                                "targetB=?° remain=?s elapsed=?s jobId=J-driver file="));
    appLog().clear();
    advanceWithEvents(manual, std::chrono::seconds(20), std::chrono::seconds(1)); // two unchanged ticks
    EXPECT_FALSE(logged("EVENT", "OC5 statusUpdate"));
    advanceWithEvents(manual, std::chrono::seconds(10), std::chrono::seconds(1));
    EXPECT_TRUE(logged("EVENT", "OC5 statusUpdate (30s) status=3"));
}

} // namespace
