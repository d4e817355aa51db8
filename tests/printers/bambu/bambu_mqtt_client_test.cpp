/*
 * Tests the MQTT client against a simulated printer peer on a loopback address, with a manual
 * clock standing in for time. Covered: connecting and access-code rejection, startup requests,
 * merging reports into snapshots, command payloads and sequence ids, dismissing finished or failed
 * jobs, developer-mode detection, reconnect back-off, forced reconnects after silence, and
 * destruction mid-reconnect. The peer is scripted with control and controlSync and records every
 * request the client publishes, while the fixture stores each callback value in a vector. Helpers
 * interleave real event processing with virtual time so the client's timers fire.
 */
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "printers/bambu/bambu_access_code_rejected.h"
#include "printers/bambu/bambu_mqtt_client.h"
#include "support/bambu_printer_peer.h"
#include "support/coro_test.h"

namespace {

// Matches the code the peer is built with, so makeClient's default connects; TearDown scans the
// log for it.
const QString kCode = QStringLiteral("ac5ecr3t");

// A simulated printer on its own loopback address, a client for it, and virtual time.
class BambuMqttClientTest : public testing::Test {
protected:
    // Clearing the log first lets countLog see only this test's lines.
    void SetUp() override {
        appLog().clear();
        peer.start();
    }

    void TearDown() override {
        // The client is destroyed before the log scan, and processEvents runs whatever its
        // destruction queued, so lines written during shutdown are checked too.
        client.reset();
        processEvents(10);
        // Whatever happened, the access code never reached the log.
        for (const QString& line : appLog().entries())
            EXPECT_FALSE(line.contains(kCode)) << line.toStdString();
    }

    // Replaces any earlier client. Each callback appends to a fixture vector, so tests can check
    // both the values and how often a callback fired. The name getter returns "pending", which is
    // why the expected log lines read "pending …".
    BambuMqttClient& makeClient(const QString& code = kCode) {
        BambuMqttClient::Callbacks cb;
        cb.onSnapshot = [this](const BambuPrinterSnapshot& s) { snapshots.push_back(s); };
        cb.onFirmwareDetected = [this](const QString& v) { firmware << v; };
        cb.onModelDetected = [this](const QString& m) { models << m; };
        cb.onDeveloperModeChanged = [this](std::optional<bool> v) { devModes.push_back(v); };
        cb.onAccessCodeRejectedChanged = [this](bool v) { rejected.push_back(v); };
        client = std::make_unique<BambuMqttClient>(
            peer.address(), peer.serial(), code, std::nullopt, [] { return QStringLiteral("pending"); }, cb);
        return *client;
    }

    // Runs a task that mixes real I/O with waits on the manual clock: virtual time moves only
    // while nothing else happens, at about the pace of real time.
    void drive(QCoro::Task<void> task) {
        // Starts the task, then loops: each round waits up to 20 ms of real time for it to finish
        // and, if it hasn't, moves virtual time by 50 ms, so 400 rounds allow up to 20 s of
        // virtual time. The task's exception is rethrown, so a failed connect reaches the caller,
        // as in the rejection test.
        std::exception_ptr error;
        bool done = false;
        coro_test_detail::captureVoid(std::move(task), &error, &done);
        for (int i = 0; i < 400 && !done; ++i) {
            if (!waitUntil([&] { return done; }, 20))
                clock.advance(Duration(50));
        }
        ASSERT_TRUE(done);
        if (error)
            std::rethrow_exception(error);
    }

    void connect() { drive(client->connect()); }

    // Advances virtual time, letting real I/O settle after every step.
    void advance(Duration total, Duration step = Duration(1000)) {
        // Example: a total of 15000 with the default step makes fifteen 1 s advances, each
        // followed by 5 ms of real events; std::min clips the last step when the total isn't a
        // multiple of the step.
        for (Duration d(0); d < total; d += step) {
            clock.advance(std::min(step, total - d));
            processEvents(5);
        }
    }

    // Lets virtual time run in small steps until `done` holds (real I/O interleaved).
    bool advanceUntil(const std::function<bool()>& done) {
        // Same pacing as drive; the final done() catches a condition that became true during the
        // last advance.
        for (int i = 0; i < 400; ++i) {
            if (waitUntil(done, 20))
                return true;
            clock.advance(Duration(50));
        }
        return done();
    }

    bool waitForLog(const QString& text, int timeoutMs = 5000) {
        return waitUntil([&] { return countLog(text) > 0; }, timeoutMs);
    }
    // Counts the lines containing the text, across everything logged since SetUp or the last
    // clear.
    int countLog(const QString& text) const {
        int n = 0;
        for (const QString& line : appLog().entries())
            n += line.contains(text) ? 1 : 0;
        return n;
    }

    // Requests with a given top-level key and command, in order.
    std::vector<Json> requestsOf(const char* key, const char* command) {
        // Each recorded request carries the published JSON under "payload"; only payloads whose
        // given top-level key holds the given command are kept.
        std::vector<Json> out;
        for (const Json& r : peer.requests()) {
            const Json& p = r["payload"];
            if (p.contains(key) && p[key].value("command", "") == command)
                out.push_back(p);
        }
        return out;
    }

    // Declared before scope, so the scope is built after the clock and destroyed before it.
    ManualClock clock;
    ManualClock::Scope scope{clock};
    // Built with kCode, so only a client using kCode is accepted until changeAccessCode.
    BambuPrinterPeer peer{BambuPrinterPeer::Options{{QStringLiteral("01S00A000000007")}, kCode, {}, 8883}};
    std::unique_ptr<BambuMqttClient> client;
    std::vector<BambuPrinterSnapshot> snapshots;
    std::vector<std::optional<bool>> devModes;
    std::vector<bool> rejected;
    QStringList firmware;
    QStringList models;
};

} // namespace

TEST_F(BambuMqttClientTest, WrongAccessCodeIsRejectedWithTheConnectCode) {
    // A wrong code fails connect with the shared AccessCodeRejected type, whose concrete type
    // carries CONNACK code 5.
    auto& c = makeClient(QStringLiteral("wrong000"));
    try {
        connect();
        FAIL() << "connected with a wrong access code";
    } catch (const AccessCodeRejected& e) {
        // The session knows only the shared type; the family's type carries the code.
        const auto* bambu = dynamic_cast<const BambuAccessCodeRejected*>(&e);
        ASSERT_NE(bambu, nullptr);
        EXPECT_EQ(bambu->connackCode(), 5);
        EXPECT_EQ(e.message(), QStringLiteral("BambuAccessCodeRejected"));
    }
    // After the failure: the rejected flag is set, the callback fired once with true, and one
    // ERROR line names the peer address.
    EXPECT_TRUE(c.accessCodeRejected());
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ(rejected, std::vector<bool>{true});
    EXPECT_EQ(
        countLog(QStringLiteral("[ERROR] pending printer rejected the access code at ") + peer.address()), 1);
    // A failed connect schedules nothing.
    advance(Duration(120000), Duration(10000));
    EXPECT_EQ(countLog(QStringLiteral("reconnect")), 0);
    // TearDown looks only for kCode, so the wrong code is searched for here.
    EXPECT_FALSE(appLog().entries().join('\n').contains(QStringLiteral("wrong000")));
}

TEST_F(BambuMqttClientTest, ConnectSubscribesPushesAllAndMergesReports) {
    // Setting fun to "0" before connecting makes the first report show developer mode on.
    peer.controlSync({{"op", "set"}, {"print", {{"fun", "0"}}}});
    auto& c = makeClient();
    connect();
    EXPECT_TRUE(c.isConnected());
    EXPECT_FALSE(c.accessCodeRejected());
    EXPECT_TRUE(rejected.empty());

    // The info request is the last of the three sent after connect, so once it arrives all three
    // are recorded; their sequence ids start at 1000 and count up.
    ASSERT_FALSE(peer.waitForRequest([](const Json& p) { return p.contains("info"); }).is_null());
    const auto requests = peer.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0]["payload"].dump(),
              R"({"pushing":{"sequence_id":"1000","command":"pushall","version":1,"push_target":1}})");
    EXPECT_EQ(requests[1]["payload"].dump(), R"({"print":{"command":"push_status","sequence_id":"1001"}})");
    EXPECT_EQ(requests[2]["payload"].dump(), R"({"info":{"command":"get_version","sequence_id":"1002"}})");

    // Waits for both a snapshot and the firmware version from the get_version answer.
    ASSERT_TRUE(waitUntil([&] { return !snapshots.empty() && !firmware.isEmpty(); }));
    EXPECT_EQ(c.lastSnapshot()->gcodeState, QStringLiteral("IDLE"));
    EXPECT_EQ(c.lastSnapshot()->nozzleTemper, 25.0);
    EXPECT_EQ(c.lastSnapshot()->amsTrays.size(), 5u);
    // Only the first "ota" module counts.
    EXPECT_EQ(firmware, QStringList{QStringLiteral("01.08.02.00")});
    EXPECT_EQ(c.firmwareVersion(), QStringLiteral("01.08.02.00"));
    EXPECT_EQ(c.developerMode(), true);
    EXPECT_GE(c.messagesSinceConnect(), 2);
    // No print start is recorded while the state is IDLE.
    EXPECT_FALSE(c.localPrintStartedAt());

    // A delta changes what it carries and keeps the rest; an active state starts the local clock.
    const size_t before = snapshots.size();
    // The delta carries only gcode_state and mc_percent; the nozzle temperature must survive from
    // the full report.
    peer.control({{"op", "delta"}, {"print", {{"gcode_state", "RUNNING"}, {"mc_percent", 10}}}});
    ASSERT_TRUE(waitUntil([&] { return snapshots.size() > before; }));
    EXPECT_EQ(c.lastSnapshot()->gcodeState, QStringLiteral("RUNNING"));
    EXPECT_EQ(c.lastSnapshot()->nozzleTemper, 25.0);
    // Equal to clock.now() because virtual time is not advanced between the delta and this check;
    // the start is stamped when RUNNING arrives.
    EXPECT_EQ(c.localPrintStartedAt(), clock.now());
    // With the job RUNNING, ostrelStatus reports status 3 for the given ids.
    EXPECT_EQ(c.ostrelStatus(QStringLiteral("CLOUD1"), QStringLiteral("j1"))["status"], 3);

    // The printer follows pause, resume and stop.
    c.pause();
    ASSERT_TRUE(waitUntil([&] { return c.lastSnapshot()->gcodeState == QLatin1String("PAUSE"); }));
    c.resume();
    ASSERT_TRUE(waitUntil([&] { return c.lastSnapshot()->gcodeState == QLatin1String("RUNNING"); }));
    // Two identical lines: one when RUNNING first arrived and one after the resume; the PAUSE
    // report in between logs a different state.
    EXPECT_EQ(countLog(QStringLiteral(
                  "[MQTT] pending gcode_state=RUNNING nozzle=25.0 bed=24.0 progress=10% remain=0m")),
              2);

    // A report that only carries the info block gives no snapshot but feeds the model.
    const size_t count = snapshots.size();
    peer.controlSync(
        {{"op", "report"}, {"payload", {{"info", {{"command", "get_version"}, {"model", " C11 "}}}}}});
    ASSERT_TRUE(waitUntil([&] { return !models.isEmpty(); }));
    // The model arrives trimmed of its surrounding spaces.
    EXPECT_EQ(models, QStringList{QStringLiteral("C11")});
    EXPECT_EQ(snapshots.size(), count);

    // Payloads that are not JSON objects are dropped; the next report is handled.
    peer.control({{"op", "report"}, {"payload", "not json"}});
    peer.control({{"op", "report"}, {"payload", "[1,2]"}});
    peer.control({{"op", "report"}, {"payload", {{"print", 7}}}});
    peer.control({{"op", "delta"}, {"print", {{"subtask_name", "Würfel"}}}});
    ASSERT_TRUE(waitUntil([&] { return c.lastSnapshot()->subtaskName == QStringLiteral("Würfel"); }));
}

// Each command is checked by its exact published JSON, with the sequence id replaced by SEQ after
// checking that it is one more than the previous id.
TEST_F(BambuMqttClientTest, CommandsArriveOnTheRequestTopicWithTheirPayloads) {
    peer.controlSync({{"op", "set"}, {"print", {{"fun", "0"}}}});
    auto& c = makeClient();
    connect();
    ASSERT_TRUE(waitUntil([&] { return !snapshots.empty(); }));
    peer.clearRequests();

    struct Case {
        std::function<void()> action;
        std::vector<const char*> expected; // sequence ids written as SEQ
    };
    const std::vector<Case> cases{
        {[&] { c.stop(); }, {R"({"print":{"command":"stop","sequence_id":"SEQ"}})"}},
        {[&] { c.gcodeLine(QStringLiteral("G28")); },
         {R"({"print":{"command":"gcode_line","param":"G28\n","sequence_id":"SEQ"}})"}},
        {[&] { c.gcodeLine(QStringLiteral("M104 S0\n")); },
         {R"({"print":{"command":"gcode_line","param":"M104 S0\n","sequence_id":"SEQ"}})"}},
        {[&] { c.gcodeLine(QString()); },
         {R"({"print":{"command":"gcode_line","param":"\n","sequence_id":"SEQ"}})"}},
        // Text goes out as UTF-8, which is what the printer's JSON parser reads.
        {[&] { c.gcodeLine(QStringLiteral("M117 Grüße")); },
         {R"({"print":{"command":"gcode_line","param":"M117 Grüße\n","sequence_id":"SEQ"}})"}},
        {[&] { c.setChamberLight(false); },
         {R"({"system":{"sequence_id":"SEQ","command":"ledctrl","led_node":"chamber_light","led_mode":"off","led_on_time":500,"led_off_time":500,"loop_times":1,"interval_time":1000}})"}},
        {[&] { c.amsControl(QStringLiteral("resume")); },
         {R"({"print":{"command":"ams_control","param":"resume","sequence_id":"SEQ"}})"}},
        {[&] { c.amsLoadFilament(6); },
         {R"({"print":{"command":"ams_change_filament","sequence_id":"SEQ","ams_id":1,"slot_id":2,"target":6,"curr_temp":-1,"tar_temp":-1}})"}},
        {[&] { c.amsLoadFilament(254); },
         {R"({"print":{"command":"ams_change_filament","sequence_id":"SEQ","ams_id":255,"slot_id":254,"target":254,"curr_temp":-1,"tar_temp":-1}})"}},
        {[&] { c.amsLoadFilament(255); },
         {R"({"print":{"command":"ams_change_filament","sequence_id":"SEQ","ams_id":255,"slot_id":0,"target":255,"curr_temp":-1,"tar_temp":-1}})"}},
        {[&] { c.amsUnloadFilament(); },
         {R"({"print":{"command":"ams_change_filament","sequence_id":"SEQ","ams_id":255,"slot_id":255,"target":255,"curr_temp":210,"tar_temp":210}})"}},
        {[&] { c.enableTimelapse(true); },
         {R"({"camera":{"command":"ipcam_record_set","control":"enable","sequence_id":"SEQ"}})"}},
        // Not in a terminal state: only the plain clean-up, then a full push.
        {[&] { c.dismissTerminalState(); },
         {R"({"print":{"command":"clean_print_error","sequence_id":"SEQ","subtask_id":"","print_error":0,"reason":"SUCCESS","result":"SUCCESS"}})",
          R"({"pushing":{"sequence_id":"SEQ","command":"pushall","version":1,"push_target":1}})",
          R"({"print":{"command":"push_status","sequence_id":"SEQ"}})",
          R"({"info":{"command":"get_version","sequence_id":"SEQ"}})"}},
    };
    // The last id used at connect (1000, 1001, 1002); ids keep counting across all cases,
    // including the four requests from dismissTerminalState.
    int lastSeq = 1002;
    for (const Case& k : cases) {
        peer.clearRequests();
        k.action();
        // Waits for the expected count, then 20 ms more, so that an extra request would show up in
        // the size check.
        ASSERT_TRUE(waitUntil([&] { return peer.requests().size() >= k.expected.size(); }));
        processEvents(20);
        const auto got = peer.requests();
        ASSERT_EQ(got.size(), k.expected.size()) << k.expected[0];
        for (size_t i = 0; i < got.size(); ++i) {
            Json p = got[i]["payload"];
            // The first top-level member is the command body; its sequence_id is a decimal string.
            Json& body = p.begin().value();
            const int seq = std::stoi(body["sequence_id"].get<std::string>());
            EXPECT_EQ(seq, lastSeq + 1);
            lastSeq = seq;
            body["sequence_id"] = "SEQ";
            // Compared as dumped text, so the key order of the published JSON matters.
            EXPECT_EQ(p.dump(), k.expected[i]);
        }
    }
}

TEST_F(BambuMqttClientTest, DismissingFinishedAndFailedJobsAndRefreshingTerminalStates) {
    // The printer reports subtask_id "0"; the clean-up later carries proj-9 instead, the id set
    // with setLastProjectId.
    peer.controlSync(
        {{"op", "set"}, {"print", {{"fun", "0"}, {"gcode_state", "RUNNING"}, {"subtask_id", "0"}}}});
    auto& c = makeClient();
    c.setLastProjectId(QStringLiteral("proj-9"));
    connect();
    ASSERT_TRUE(waitUntil([&] { return !snapshots.empty(); }));

    // Entering FINISH asks for a full push at once and then every 15 s; one log line per change.
    peer.clearRequests();
    peer.control({{"op", "delta"}, {"print", {{"gcode_state", "FINISH"}}}});
    // The push is requested as soon as FINISH arrives, without any advance of virtual time.
    ASSERT_FALSE(peer.waitForRequest([](const Json& p) { return p.contains("pushing"); }).is_null());
    peer.control({{"op", "delta"}, {"print", {{"gcode_state", "FINISH"}, {"mc_percent", 100}}}});
    ASSERT_TRUE(waitUntil([&] { return c.lastSnapshot()->mcPercent == 100.0; }));
    // A second FINISH delta, now with progress, doesn't log the state again.
    EXPECT_EQ(countLog(QStringLiteral("gcode_state=FINISH")), 1);
    peer.clearRequests();
    // 15 s of virtual time brings the periodic push while FINISH lasts.
    advance(Duration(15000));
    ASSERT_FALSE(peer.waitForRequest([](const Json& p) { return p.contains("pushing"); }).is_null());

    peer.clearRequests();
    c.dismissTerminalState();
    // For FINISH, dismissing sends clean_print_error with reason and result SUCCESS, plus a uiop
    // command closing the print_finish dialog.
    ASSERT_TRUE(waitUntil([&] { return requestsOf("system", "uiop").size() == 1; }));
    auto cleans = requestsOf("print", "clean_print_error");
    ASSERT_EQ(cleans.size(), 1u);
    // Sequence ids are removed so the rest compares as fixed text.
    cleans[0]["print"].erase("sequence_id");
    EXPECT_EQ(cleans[0].dump(),
              R"({"print":{"command":"clean_print_error","subtask_id":"proj-9","print_error":0,)"
              R"("reason":"SUCCESS","result":"SUCCESS"}})");
    Json dialog = requestsOf("system", "uiop")[0];
    dialog["system"].erase("sequence_id");
    EXPECT_EQ(
        dialog.dump(),
        R"({"system":{"command":"uiop","name":"print_finish","action":"close","source":1,"type":"dialog"}})");
    // The log line shows the state, the subtask id used and print_error.
    EXPECT_EQ(countLog(QStringLiteral(
                  "[MQTT] pending dismissTerminal: gcode_state=FINISH subtask_id=proj-9 print_error=0")),
              1);
    // The simulated printer answers the clean-up by going idle.
    ASSERT_TRUE(waitUntil([&] { return c.lastSnapshot()->gcodeState == QLatin1String("IDLE"); }));

    // A failed job: the error dialog with the error code in hexadecimal.
    peer.control({{"op", "delta"},
                  {"print", {{"gcode_state", "FAILED"}, {"print_error", 50348044}, {"subtask_id", "77"}}}});
    ASSERT_TRUE(waitUntil([&] { return c.lastSnapshot()->gcodeState == QLatin1String("FAILED"); }));
    peer.clearRequests();
    c.dismissTerminalState();
    ASSERT_TRUE(waitUntil([&] { return requestsOf("system", "uiop").size() == 1; }));
    cleans = requestsOf("print", "clean_print_error");
    ASSERT_EQ(cleans.size(), 1u);
    cleans[0]["print"].erase("sequence_id");
    // For FAILED, the clean-up carries the printer's subtask id 77 and print_error 0, with no
    // reason or result.
    EXPECT_EQ(cleans[0].dump(),
              R"({"print":{"command":"clean_print_error","subtask_id":"77","print_error":0}})");
    // 50348044 is 0x0300400C, sent as eight upper-case hex digits.
    EXPECT_EQ(requestsOf("system", "uiop")[0]["system"]["err"], "0300400C");
    EXPECT_EQ(requestsOf("system", "uiop")[0]["system"]["name"], "print_error");

    // Leaving the terminal state stops the 15 s refresh; only the 30 s push-all remains (at most
    // two in 45 s, where the refresh would add three more).
    ASSERT_TRUE(waitUntil([&] { return c.lastSnapshot()->gcodeState == QLatin1String("IDLE"); }));
    processEvents(50);
    peer.clearRequests();
    advance(Duration(45000));
    processEvents(100);
    EXPECT_LE(requestsOf("pushing", "pushall").size(), 2u);
}

TEST_F(BambuMqttClientTest, DeveloperModeFromFunAndHms) {
    // fun given as the string "20000000" is logged as fun=0x20000000 and judged as developer mode
    // off, with exactly one WARN line.
    peer.controlSync({{"op", "set"}, {"print", {{"fun", "20000000"}}}});
    auto& c = makeClient();
    connect();
    ASSERT_TRUE(waitUntil([&] { return !devModes.empty(); }));
    EXPECT_EQ(c.developerMode(), false);
    EXPECT_EQ(c.devModeDetector().reason, QStringLiteral("fun=0x20000000"));
    EXPECT_EQ(countLog(QStringLiteral("[WARN] pending Developer Mode is OFF (fun=0x20000000)")), 1);

    // fun as the number 0 turns it on; each change fires the callback once, so devModes grows to
    // 2.
    peer.control({{"op", "delta"}, {"print", {{"fun", 0}}}});
    ASSERT_TRUE(waitUntil([&] { return devModes.size() == 2; }));
    EXPECT_EQ(c.developerMode(), true);
    EXPECT_EQ(countLog(QStringLiteral("[MQTT] pending developer_mode=on (fun=0x0)")), 1);

    // The HMS entry overrides "fun", and "fun" is ignored while the entry is there.
    peer.control(
        {{"op", "delta"},
         {"print", {{"fun", 0}, {"hms", Json::array({{{"attr", 0x05000500}, {"code", "65543"}}})}}}});
    // The reason joins attr 0x05000500 and code 65543 (0x10007) as two eight-digit hex fields:
    // 05000500 and 00010007.
    ASSERT_TRUE(waitUntil([&] { return devModes.size() == 3; }));
    EXPECT_EQ(c.developerMode(), false);
    EXPECT_TRUE(c.devModeDetector().reason.startsWith(QStringLiteral("HMS 0500050000010007")));
    // fun 0 without hms leaves the verdict off, because the entry is still held.
    peer.control({{"op", "delta"}, {"print", {{"fun", 0}}}});
    processEvents(100);
    EXPECT_EQ(c.developerMode(), false);

    // An empty hms list clears the entry, and the verdict becomes unknown (nullopt) instead of
    // being read from fun again.
    peer.control({{"op", "delta"}, {"print", {{"hms", Json::array()}}}});
    ASSERT_TRUE(waitUntil([&] { return devModes.size() == 4; }));
    EXPECT_EQ(c.developerMode(), std::nullopt);
    EXPECT_EQ(countLog(QStringLiteral("developer_mode=unknown (HMS 0500050000010007 cleared — re-checking)")),
              1);
}

TEST_F(BambuMqttClientTest, DeveloperModeFromTheProbe) {
    struct Case {
        const char* name;
        bool verifyFailed;
        std::optional<bool> verdict;
        const char* reason;
    };
    // Each case makes a new client after scripting the peer. The log is not cleared between cases,
    // so the probe line count is cumulative: 1 after the first case, 2 after the second.
    for (const Case& k : {Case{"accepted", false, true, "probe accepted"},
                          Case{"refused", true, false, "probe refused: mqtt message verify failed"}}) {
        SCOPED_TRACE(k.name);
        devModes.clear();
        snapshots.clear();
        peer.controlSync({{"op", "verify_failed"}, {"value", k.verifyFailed}});
        peer.clearRequests();
        auto& c = makeClient();
        connect();
        ASSERT_TRUE(waitUntil([&] { return !snapshots.empty(); }));
        // No probe goes out right after connect; it is sent within the next 5 s of virtual time.
        EXPECT_TRUE(requestsOf("print", "ams_filament_setting").empty());
        advance(Duration(5000), Duration(500));
        const Json probe = peer.waitForRequest([](const Json& p) {
            return p.contains("print") && p["print"].value("command", "") == "ams_filament_setting";
        });
        ASSERT_FALSE(probe.is_null());
        Json body = probe["print"];
        body.erase("sequence_id");
        // The probe's body is fixed apart from its sequence id.
        EXPECT_EQ(
            body.dump(),
            R"({"command":"ams_filament_setting","ams_id":255,"tray_id":0,"slot_id":0,"tray_info_idx":"GFL99",)"
            R"("tray_type":"PLA","tray_sub_brands":"","tray_color":"FFFF00FF","nozzle_temp_min":190,)"
            R"("nozzle_temp_max":240,"setting_id":"GFSL99"})");
        // The verdict follows the peer's answer: accepted means on, a verify failure means off.
        ASSERT_TRUE(waitUntil([&] { return !devModes.empty(); }));
        EXPECT_EQ(c.developerMode(), k.verdict);
        EXPECT_EQ(c.devModeDetector().reason, QString::fromUtf8(k.reason));
        EXPECT_EQ(countLog(QStringLiteral("probing Developer Mode via ams_filament_setting (seq=")),
                  k.verifyFailed ? 2 : 1);
    }
}

TEST_F(BambuMqttClientTest, UnansweredProbeIsSentOnceMore) {
    // The peer never answers the probe, so the client can only time it out.
    peer.controlSync({{"op", "unanswered"}, {"commands", Json::array({"ams_filament_setting"})}});
    auto& c = makeClient();
    connect();
    ASSERT_TRUE(waitUntil([&] { return !snapshots.empty(); }));
    advance(Duration(5000), Duration(500));
    ASSERT_TRUE(waitUntil([&] { return requestsOf("print", "ams_filament_setting").size() == 1; }));

    // Ten seconds later the next full report notices the time-out, and a second probe goes out.
    for (int round = 0; round < 2; ++round) {
        // 10 s pass, then a full report; waiting on messagesSinceConnect makes sure the client has
        // handled it before the next round. The first round sends the second probe, and the second
        // round times that one out too and sends no third.
        advance(Duration(10000), Duration(1000));
        const int reports = c.messagesSinceConnect();
        peer.control({{"op", "full"}});
        ASSERT_TRUE(waitUntil([&] { return c.messagesSinceConnect() > reports; }));
        processEvents(100);
    }
    processEvents(100);
    EXPECT_EQ(requestsOf("print", "ams_filament_setting").size(), 2u);
    EXPECT_EQ(c.devModeDetector().probeTimeouts, 2);
    // Two timeouts leave the verdict unknown.
    EXPECT_EQ(c.developerMode(), std::nullopt);
}

TEST_F(BambuMqttClientTest, ReconnectsWithBackOffAfterTheBrokerDies) {
    peer.controlSync({{"op", "set"}, {"print", {{"fun", "0"}}}});
    auto& c = makeClient();
    connect();
    ASSERT_TRUE(waitUntil([&] { return !snapshots.empty(); }));
    const BambuPrinterSnapshot before = *c.lastSnapshot();

    // Killing the broker drops the session; the client logs the loss once and starts reconnecting.
    peer.killBroker();
    ASSERT_TRUE(waitForLog(QStringLiteral("[WARN] pending MQTT connection to ") + peer.address() +
                           QStringLiteral(" lost — reconnecting")));
    EXPECT_FALSE(c.isConnected());
    // 2, 4, 8, 16 s: each failed attempt doubles the wait.
    for (int delay : {2, 4, 8, 16}) {
        // One millisecond before a wait ends, the next failure line doesn't exist yet; at the end,
        // the attempt fails and logs the doubled wait. Example: with delay 2, there is no
        // "retrying in 4s" at 1999 ms, and it appears at 2000 ms.
        clock.advance(Duration(delay * 1000 - 1));
        processEvents(20);
        EXPECT_EQ(countLog(QStringLiteral("retrying in %1s").arg(delay * 2)), 0);
        clock.advance(Duration(1));
        ASSERT_TRUE(waitForLog(QStringLiteral("retrying in %1s").arg(delay * 2))) << delay;
    }
    // Four attempts give four failure lines.
    EXPECT_EQ(countLog(QStringLiteral("[WARN] pending MQTT reconnect to ") + peer.address() +
                       QStringLiteral(" failed (")),
              4);

    peer.restartBroker();
    // 32 s is the wait announced after the fourth failure.
    clock.advance(Duration(32000));
    const QString reconnected = QStringLiteral("[INFO] pending MQTT reconnected to ") + peer.address();
    ASSERT_TRUE(advanceUntil([&] { return countLog(reconnected) == 1; }));
    EXPECT_TRUE(c.isConnected());
    EXPECT_EQ(*c.lastSnapshot(), before); // the snapshot outlives the reconnect
    // The new session subscribes and asks for everything again.
    const size_t count = snapshots.size();
    ASSERT_TRUE(advanceUntil([&] { return snapshots.size() > count; }));
    // The fresh full report sets the developer-mode verdict again.
    EXPECT_EQ(c.developerMode(), true);

    // A disconnect is final: nothing reconnects afterwards.
    drive(c.disconnect());
    peer.killBroker();
    advance(Duration(180000), Duration(10000));
    // Still only the first loss is logged: after disconnect, the killed broker causes no loss line
    // in three minutes.
    EXPECT_EQ(countLog(QStringLiteral("lost — reconnecting")), 1);
}

TEST_F(BambuMqttClientTest, SilentPrinterForcesReconnectAfterNinetySeconds) {
    peer.controlSync({{"op", "set"}, {"print", {{"fun", "0"}}}});
    auto& c = makeClient();
    connect();
    ASSERT_TRUE(waitUntil([&] { return !snapshots.empty(); }));
    processEvents(50);
    // From now on the peer sends nothing, while the connection stays open.
    peer.controlSync({{"op", "silent"}});

    const QDateTime silentSince = clock.now();
    // At 89 s the connection is not yet stale and is still connected.
    advance(Duration(89000));
    EXPECT_EQ(countLog(QStringLiteral("forcing reconnect")), 0);
    EXPECT_TRUE(c.isConnected());
    const QString stale = QStringLiteral("[WARN] pending MQTT connected but no report from ") +
                          peer.address() + QStringLiteral(" for ");
    // Then half-second steps, up to 20 s more, until the stale line appears.
    for (int i = 0; i < 40 && countLog(stale) == 0; ++i)
        clock.advance(Duration(500));
    ASSERT_EQ(countLog(stale), 1);
    // Checked every 30 s: the silence is noticed between 90 and 120 s.
    EXPECT_GE(silentSince.secsTo(clock.now()), 90);
    // The bound of 121 leaves room for the last 500 ms step overshooting the check.
    EXPECT_LE(silentSince.secsTo(clock.now()), 121);
    // The stale connection has been dropped, and a reconnect follows.
    EXPECT_FALSE(c.isConnected());
    ASSERT_TRUE(advanceUntil([&] { return countLog(QStringLiteral("MQTT reconnected to")) == 1; }));
    EXPECT_TRUE(c.isConnected());

    // The new connection has delivered nothing (the printer stays silent): it is left alone.
    advance(Duration(300000), Duration(10000));
    EXPECT_EQ(countLog(QStringLiteral("forcing reconnect")), 1);
    EXPECT_TRUE(c.isConnected());
}

// The access code changed on the printer while connected: reconnects are refused (flag set, one
// ERROR line, back-off goes on) until the code is right again, which clears the flag silently.
TEST_F(BambuMqttClientTest, RefusedReconnectSetsAndLaterSuccessClearsTheRejectedFlag) {
    peer.controlSync({{"op", "set"}, {"print", {{"fun", "0"}}}});
    auto& c = makeClient();
    connect();
    ASSERT_TRUE(waitUntil([&] { return !snapshots.empty(); }));

    // The peer's code changes and the session is lost; from here, every connect with kCode is
    // refused.
    peer.changeAccessCode(QStringLiteral("n3wc0de9"));
    ASSERT_TRUE(waitForLog(QStringLiteral("lost — reconnecting")));
    clock.advance(Duration(2000));
    // The first reconnect, 2 s after the loss, is refused; the failure line shows the exception's
    // message as the reason.
    ASSERT_TRUE(waitForLog(QStringLiteral("failed (BambuAccessCodeRejected) — retrying in 4s")));
    EXPECT_TRUE(c.accessCodeRejected());
    // Only one callback, because the flag changed once.
    EXPECT_EQ(rejected, std::vector<bool>{true});
    clock.advance(Duration(4000));
    ASSERT_TRUE(waitForLog(QStringLiteral("retrying in 8s")));
    // The second refusal adds no ERROR line, only the back-off line.
    EXPECT_EQ(countLog(QStringLiteral("[ERROR] pending printer rejected the access code")), 1);

    peer.changeAccessCode(kCode);
    // 8 s reaches the attempt announced as "retrying in 8s", now made with the right code.
    clock.advance(Duration(8000));
    ASSERT_TRUE(advanceUntil([&] { return countLog(QStringLiteral("MQTT reconnected to")) == 1; }));
    EXPECT_FALSE(c.accessCodeRejected());
    // Clearing fires the callback with false and adds no ERROR line.
    EXPECT_EQ(rejected, (std::vector<bool>{true, false}));
    EXPECT_EQ(countLog(QStringLiteral("[ERROR]")), 1);
    // The new code must not be logged either; TearDown checks only kCode.
    EXPECT_FALSE(appLog().entries().join('\n').contains(QStringLiteral("n3wc0de9")));
}

// Silence is measured on the monotonic clock: a jump of the wall clock (a time correction, a
// resumed laptop) is not taken for a silent printer.
TEST_F(BambuMqttClientTest, AWallClockJumpIsNoSilence) {
    peer.controlSync({{"op", "set"}, {"print", {{"fun", "0"}}}});
    auto& c = makeClient();
    connect();
    ASSERT_TRUE(waitUntil([&] { return !snapshots.empty(); }));
    processEvents(50);
    // Only the wall clock moves, by two hours; the silence measured since the last report does not
    // grow with it.
    clock.shiftWallTime(std::chrono::hours(2));
    clock.advance(std::chrono::seconds(31)); // at least one staleness check
    processEvents(50);
    EXPECT_EQ(countLog(QStringLiteral("forcing reconnect")), 0);
    EXPECT_TRUE(c.isConnected());
}

// A client destroyed anywhere in a reconnect does nothing afterwards, however far time moves.
TEST_F(BambuMqttClientTest, DestroyedMidReconnectDoesNothingLater) {
    struct Case {
        const char* name;
        // Brings the reconnect to the point where it is suspended.
        std::function<void(BambuMqttClient&, std::unique_ptr<QTcpServer>&)> suspend;
    };
    // Three points where a reconnect can be suspended: in its back-off wait, in a TCP connect
    // whose TLS handshake never completes, and after connecting while waiting on the clock.
    const std::vector<Case> cases{
        {"waiting for the back-off", [](BambuMqttClient&, std::unique_ptr<QTcpServer>&) {}},
        {"connecting",
         [this](BambuMqttClient&, std::unique_ptr<QTcpServer>& stall) {
             // Accepts TCP on the printer's address, never answers the TLS handshake.
             stall = std::make_unique<QTcpServer>();
             // The broker was killed before suspend runs, so its address and port are free for
             // this server.
             ASSERT_TRUE(stall->listen(QHostAddress(peer.address()), BambuMqttClient::port));
             // 2 s is the first back-off; the reconnect's TCP connect lands on this server.
             clock.advance(Duration(2000));
             ASSERT_TRUE(waitUntil([&] { return stall->hasPendingConnections(); }));
             processEvents(50);
         }},
        {"subscribing",
         [this](BambuMqttClient& c, std::unique_ptr<QTcpServer>&) {
             peer.restartBroker();
             // The broker is back, so the first retry after 2 s connects.
             clock.advance(Duration(2000));
             // Connected, then waiting on the clock for the subscription to settle.
             ASSERT_TRUE(waitUntil([&] { return c.isConnected(); }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left the broker killed, so it is restarted before each case.
        peer.restartBroker();
        auto& client0 = makeClient();
        connect();
        ASSERT_TRUE(waitUntil([&] { return !snapshots.empty(); }));
        // Clearing here means the loss line is awaited from this case alone, not matched from an
        // earlier one.
        appLog().clear();
        peer.killBroker();
        ASSERT_TRUE(waitForLog(QStringLiteral("lost — reconnecting")));
        std::unique_ptr<QTcpServer> stall;
        c.suspend(client0, stall);
        // An ASSERT inside suspend leaves only that lambda, so the loop stops here on such a
        // failure.
        if (HasFatalFailure())
            return;
        // Counts the lines logged so far; none may be added once the client is gone.
        const int lines = int(appLog().entries().size());
        // Destroys the client while its reconnect is suspended.
        client.reset();
        // Three minutes of virtual time would cover several back-off steps and staleness checks
        // for a live client.
        advance(Duration(180000), Duration(5000));
        processEvents(50);
        EXPECT_EQ(int(appLog().entries().size()), lines) << appLog().entries().join('\n').toStdString();
        // Closes the stalled server's listening socket before the next case restarts the broker on
        // that address.
        stall.reset();
        // Cleared so that the next case's wait on snapshots needs a new report.
        snapshots.clear();
    }
}
