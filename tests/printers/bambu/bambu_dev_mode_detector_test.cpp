/*
 * Checks the Developer Mode detector and the rack nozzle state with plain JSON reports and a fixed
 * monotonic time, with no printer or event loop. `onReport` turns each report into a verdict
 * (unknown, on or off) and a reason, and returns whether either changed. `shouldProbe`,
 * `buildProbe`, `checkProbeTimeout`, `recheck` and `reset` drive a probe command whose answer is
 * matched by sequence id.
 */
#include <gtest/gtest.h>

#include "printers/bambu/bambu_dev_mode_detector.h"
#include "printers/bambu/bambu_rack_state.h"

namespace {
// A monotonic clock reading (Clock::monotonic()).
constexpr Duration kT0 = std::chrono::hours(5);
} // namespace

// Each case feeds its steps in order to one detector and checks the return value, verdict and
// reason after each step. A step that keeps the verdict keeps the first reason, for example
// "3C000000" after "20000000" and a second refusal after the first.
TEST(BambuDevModeDetector, VerdictsFromReports) {
    struct Step {
        Json report;
        std::optional<bool> verdict;
        const char* reason;
        bool changed;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"fun as text and as integer",
         {{R"({"fun": "20000000"})"_json, false, "fun=0x20000000", true},
          {R"({"print": {"fun": "3C000000"}})"_json, false, "fun=0x20000000", false},
          {R"({"print": {"fun": 0}})"_json, true, "fun=0x0", true},
          {R"({"fun": ""})"_json, true, "fun=0x0", false}}},
        {"refusal of any command",
         {{R"({"print": {"command": "pause", "result": "FAILED", "reason": "MQTT message Verify Failed"}})"_json,
           false, "pause refused: MQTT message Verify Failed", true},
          {R"({"print": {"result": "failed", "reason": "verify failed"}})"_json, false,
           "pause refused: MQTT message Verify Failed", false}}},
        {"refusal without a command name",
         {{R"({"print": {"result": "failed", "reason": "verify failed"}})"_json, false,
           "command refused: verify failed", true},
          {R"({"print": {"result": "failed", "reason": "busy"}})"_json, false,
           "command refused: verify failed", false}}},
        {"HMS entry wins over fun until it clears",
         {{R"({"print": {"fun": 0, "hms": [{"attr": 83887360, "code": 65543}]}})"_json, false,
           "HMS 0500050000010007 (MQTT command verification failed)", true},
          {R"({"print": {"fun": "0", "hms": [{"attr": "83887360", "code": "65543"}]}})"_json, false,
           "HMS 0500050000010007 (MQTT command verification failed)", false},
          {R"({"print": {"hms": [{"attr": 1, "code": 2}]}})"_json, std::nullopt,
           "HMS 0500050000010007 cleared — re-checking", true},
          {R"({"print": {"fun": 0}})"_json, true, "fun=0x0", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BambuDevModeDetector d;
        for (const Step& s : c.steps) {
            EXPECT_EQ(d.onReport(s.report), s.changed) << s.report.dump();
            EXPECT_EQ(d.developerMode, s.verdict) << s.report.dump();
            EXPECT_EQ(d.reason, QString::fromUtf8(s.reason)) << s.report.dump();
        }
    }
}

TEST(BambuDevModeDetector, ProbeAnswersTimeOutsAndRecheck) {
    Json full = Json::object();
    // The print object holds 31 keys: k0…k29 plus `vt_tray`.
    Json print = Json::object();
    for (int i = 0; i < 30; ++i) {
        // Appended rather than `"k" + std::to_string(i)`: g++ 12 at -O3 reports a false -Wrestrict
        // inside the inlined string insert.
        std::string key = "k";
        key += std::to_string(i);
        print[key] = i;
    }
    print["vt_tray"] = R"({"tray_type": "PLA", "nozzle_temp_min": "190"})"_json;
    full["print"] = print;

    BambuDevModeDetector d;
    // A large report without `fun` asks for a probe, while one with `fun` already settles the
    // verdict.
    EXPECT_TRUE(d.shouldProbe(full));
    Json withFun = full;
    withFun["print"]["fun"] = "0";
    EXPECT_FALSE(d.shouldProbe(withFun));
    Json small = full;
    small["print"].erase("k0");
    EXPECT_FALSE(d.shouldProbe(small)); // 30 keys is not a full push

    // The probe copies `tray_type` and `nozzle_temp_min` from the tray, fills the other fields
    // with the fixed values shown, and carries the given sequence id.
    const Json probe = d.buildProbe(full["print"]["vt_tray"], QStringLiteral("1005"), kT0);
    EXPECT_EQ(probe.dump(),
              R"({"print":{"command":"ams_filament_setting","ams_id":255,"tray_id":0,"slot_id":0,)"
              R"("tray_info_idx":"","tray_type":"PLA","tray_sub_brands":"","tray_color":"00000000",)"
              R"("nozzle_temp_min":"190","nozzle_temp_max":0,"sequence_id":"1005"}})");
    EXPECT_FALSE(d.shouldProbe(full)); // in flight

    // Unanswered: one more probe after the first time-out, none after the second.
    d.checkProbeTimeout(kT0 + 9999ms);
    EXPECT_TRUE(d.probeSent);
    d.checkProbeTimeout(kT0 + 10s);
    EXPECT_EQ(d.probeTimeouts, 1);
    EXPECT_TRUE(d.shouldProbe(full));
    d.buildProbe(full["print"]["vt_tray"], QStringLiteral("1006"), kT0 + 11s);
    d.checkProbeTimeout(kT0 + 21s);
    EXPECT_EQ(d.probeTimeouts, 2);
    EXPECT_FALSE(d.shouldProbe(full));

    // A reconnect re-verifies; an inconclusive answer leaves the verdict unknown.
    d.recheck();
    EXPECT_TRUE(d.shouldProbe(full));
    d.buildProbe(Json(), QStringLiteral("1010"), kT0);
    EXPECT_TRUE(d.onReport(R"({"print": {"sequence_id": "1010", "result": "success"}})"_json));
    EXPECT_EQ(d.developerMode, true);
    EXPECT_EQ(d.reason, QStringLiteral("probe accepted"));
    EXPECT_FALSE(d.recheckPending);
    EXPECT_FALSE(d.shouldProbe(full)); // verdict known, no recheck pending
    d.recheck();
    EXPECT_EQ(d.developerMode, true); // a recheck keeps the verdict
    d.buildProbe(Json(), QStringLiteral("1011"), kT0);
    // The sequence id matches as an integer as well as text, and a result other than success
    // leaves the verdict unknown.
    EXPECT_TRUE(d.onReport(R"({"print": {"sequence_id": 1011, "result": "timeout"}})"_json));
    EXPECT_EQ(d.developerMode, std::nullopt);
    EXPECT_EQ(d.reason, QStringLiteral("probe inconclusive (result=\"timeout\")"));

    d.reset();
    EXPECT_EQ(d.developerMode, std::nullopt);
    EXPECT_EQ(d.reason, QString());
    EXPECT_FALSE(d.probeSent);
}

// Reports without a `print` wrapper or with a non-object `nozzle` are ignored. `src_id` is
// accepted as text, and an unreadable `tar_id` changes nothing.
TEST(BambuRackState, LiveNozzleFromSourceAndTarget) {
    BambuRackState rack;
    EXPECT_FALSE(rack.update(R"({"print": {"device": {"nozzle": "x"}}})"_json));
    EXPECT_FALSE(rack.update(R"({"device": {"nozzle": {"src_id": 1}}})"_json));
    EXPECT_TRUE(rack.update(R"({"print": {"device": {"nozzle": {"src_id": "3", "tar_id": 5}}}})"_json));
    EXPECT_EQ(rack.liveNozzleId(), 3);
    EXPECT_FALSE(rack.update(R"({"print": {"device": {"nozzle": {"src_id": 3, "tar_id": "bad"}}}})"_json));
    for (int tar : {16, 21}) {
        EXPECT_TRUE(rack.update(
            Json::parse("{\"print\":{\"device\":{\"nozzle\":{\"tar_id\":" + std::to_string(tar) + "}}}}")));
        EXPECT_EQ(rack.liveNozzleId(), tar);
    }
    // Target 22, unlike 16 and 21, is not taken as the live nozzle, so the source nozzle 3 is live
    // again.
    EXPECT_TRUE(rack.update(R"({"print": {"device": {"nozzle": {"tar_id": 22}}}})"_json));
    EXPECT_EQ(rack.liveNozzleId(), 3);
}
