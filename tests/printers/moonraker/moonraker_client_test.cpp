/*
 * Tests MoonrakerClient against the fake Moonraker peer under virtual time. It covers probing and
 * identifying a printer, polling objects into snapshots, and a refused API key. It also covers
 * going offline after silence and back, judging a finished job by its end time, resolving the
 * webcam URL, and a klippy shutdown. Each test adds a printer to the peer, builds a client with
 * makeClient and awaits connect() with finish. It then drives the timers with advanceUntil or
 * advanceWithEvents and checks snapshots, the recorded callbacks and log lines.
 */
#include "printers/moonraker/moonraker_client.h"
#include "printers/moonraker/moonraker_connection_test.h"
#include "printers/moonraker/moonraker_fixture.h"
#include "printers/moonraker/moonraker_probe.h"
#include "support/mosquitto_broker.h"

namespace {

// Records the client's callbacks. Firmware and reachability changes go into calls as strings, and
// snapshots are only counted.
struct MoonrakerClientTest : MoonrakerFixture {
    std::unique_ptr<MoonrakerClient> client;
    QStringList calls;
    int snapshots = 0;

    void makeClient(const QString& host, const QString& key = kMoonrakerKey) {
        MoonrakerClient::Callbacks cb;
        // The label is the name used in log lines, as in "Moonraker OC-1 camera: none".
        cb.label = [] { return QStringLiteral("OC-1"); };
        cb.onFirmware = [this](const QString& v) { calls << QStringLiteral("firmware:") + v; };
        cb.onReachableChanged = [this](bool r) { calls << QStringLiteral("reachable:%1").arg(r); };
        cb.onSnapshot = [this](const MoonrakerSnapshot&) { ++snapshots; };
        client = std::make_unique<MoonrakerClient>(key, host, cb);
    }

    // Disconnects the client before the base teardown runs.
    void TearDown() override {
        if (client)
            client->disconnect();
        MoonrakerFixture::TearDown();
    }
};

TEST_F(MoonrakerClientTest, ProbeIdentifiesThePrinterOrSaysWhy) {
    // The CPU serial here is all zeros, so the identity falls back to the eth0 MAC, lower-cased,
    // together with the reported hostname.
    const QString host =
        addPrinter("p", Json{{"systemInfo",
                              {{"cpu_info", {{"serial_number", "0000"}}},
                               {"network", {{"eth0", {{"mac_address", "02:AA:00:00:00:01"}}}}}}},
                             {"hostname", "q1pro"}});
    const auto found = finish(MoonrakerProbe::probe(host, kMoonrakerKey));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->identity,
              (MoonrakerIdentity{QStringLiteral("02:aa:00:00:00:01"), QStringLiteral("q1pro")}));
    // Probing without the key yields no identity, with the result's second field set to true.
    EXPECT_EQ(finish(MoonrakerProbe::probe(host)), (MoonrakerProbeResult{std::nullopt, true}));

    struct Case {
        QString key;
        QString host;
        std::optional<QString> failure;
    };
    // A loopback address where nothing listens, for the unreachable case.
    const QString nobody = MosquittoBroker::freeLoopbackAddress(7125);
    // A printer whose systemInfo is empty, so no serial or MAC can be derived.
    const QString blank = addPrinter("blank", Json{{"systemInfo", Json::object()}});
    const Case cases[] = {
        {kMoonrakerKey, host, std::nullopt},
        {QStringLiteral("wrong"), host,
         QStringLiteral(
             "The printer rejected that API key. Copy it again from the printer's web page (http://%1) "
             "settings.")
             .arg(host)},
        {QString(), host,
         QStringLiteral("This printer only answers apps that have its API key. Open the printer's web page "
                        "(http://%1), copy the Moonraker API key from its settings, and enter it here.")
             .arg(host)},
        {kMoonrakerKey, nobody,
         QStringLiteral(
             "No Klipper printer answered at %1 on port 7125. Check the printer is on and on the same "
             "network as this computer.")
             .arg(nobody)},
        {kMoonrakerKey, blank,
         QStringLiteral(
             "The printer at %1 answered but did not report a board serial or network address, so it "
             "cannot be registered.")
             .arg(blank)},
    };
    // Each key and host pair must give either an identity or exactly the expected user-facing
    // failure text, never both.
    for (const auto& c : cases) {
        const auto result = finish(MoonrakerConnectionTest::identify(c.key, c.host));
        EXPECT_EQ(result.failure, c.failure) << c.host.toStdString();
        EXPECT_EQ(result.identity.has_value(), !c.failure.has_value());
    }
}

TEST_F(MoonrakerClientTest, PollsTheObjectsIntoSnapshots) {
    // The fake serves a chamber heater, one extra extruder and a running job. The job's metadata
    // gives 1799.6 s and 2500.2 mm, which the snapshot rounds to 1800 and 2500.
    const QString host = addPrinter(
        "p", Json{{"chamber", true},
                  {"extraExtruders", 1},
                  {"printingReads", 0},
                  {"printState", "printing"},
                  {"filename", "cube.gcode"},
                  {"files", {{"cube.gcode", {{"estimated_time", 1799.6}, {"filament_total", 2500.2}}}}}});
    makeClient(host);
    finish(client->connect());
    ASSERT_TRUE(
        advanceUntil([&] { return client->softwareVersion().has_value() && client->webcamResolved(); }));
    // Reachability is reported before firmware, and each only once.
    EXPECT_EQ(calls, QStringList({"reachable:1", "firmware:v0.12.0-1"}));
    ASSERT_TRUE(client->lastSnapshot());
    const MoonrakerSnapshot first = *client->lastSnapshot();
    EXPECT_EQ(first.printState, QStringLiteral("printing"));
    EXPECT_EQ(first.filename, QStringLiteral("cube.gcode"));
    EXPECT_EQ(first.chamberTemp, 35.5);
    EXPECT_EQ(first.chamberTarget, 40.0);
    EXPECT_EQ(first.nozzleTemp, 215.0);
    EXPECT_EQ(first.estimatedTotal, 1800);
    EXPECT_EQ(first.filamentTotal, 2500);
    EXPECT_EQ(first.progress, 0.25);
    EXPECT_EQ(first.filamentUsed, 0.0);
    EXPECT_EQ(logLines("Moonraker OC-1 chamber via \"heater_generic chamber\"").size(), 1);
    EXPECT_EQ(logLines("Moonraker OC-1 camera: none").size(), 1);

    // Every three seconds one more poll; the object list and the metadata are read once.
    const int before = snapshots;
    // Allows 10 virtual seconds for two more snapshots, with polls three seconds apart.
    ASSERT_TRUE(advanceUntil([&] { return snapshots >= before + 2; }, std::chrono::seconds(10)));
    EXPECT_GT(client->lastSnapshot()->filamentUsed.value_or(0), 0);
    const QStringList log = peer.requestLog(QStringLiteral("p"));
    // The object list and the file metadata are each requested once, while object queries repeat
    // with every poll. Every request must carry the API key.
    EXPECT_EQ(log.count(QStringLiteral("GET /printer/objects/list")), 1);
    EXPECT_EQ(log.count(QStringLiteral("GET /server/files/metadata")), 1);
    EXPECT_GE(log.count(QStringLiteral("GET /printer/objects/query")), 3);
    for (const Json& r : peer.recordsOf(QStringLiteral("request"), QStringLiteral("p")))
        EXPECT_TRUE(r.value("apiKey", false)) << r.value("path", "");
}

TEST_F(MoonrakerClientTest, RefusedKeyIsFlaggedAndWarnedOnce) {
    const QString host = addPrinter("p");
    makeClient(host, QStringLiteral("not-the-key"));
    finish(client->connect());
    // Ten virtual seconds allow several poll attempts, yet the refusal must be logged only once.
    advanceWithEvents(manual, std::chrono::seconds(10));
    EXPECT_TRUE(client->unauthorized());
    // A refused key still counts as LAN connected, because the printer did answer.
    EXPECT_TRUE(client->isLanConnected());
    EXPECT_EQ(logLines("Moonraker OC-1 refused the request — API key missing or wrong").size(), 1);
}

TEST_F(MoonrakerClientTest, SilenceOfFortyFiveSecondsMeansOffline) {
    const QString host = addPrinter("p");
    makeClient(host);
    finish(client->connect());
    EXPECT_TRUE(client->isLanConnected());
    peer.setOnline(QStringLiteral("p"), false);
    // After 40 s of silence the client still counts as connected. It flips only past 45 s, so the
    // next wait allows 15 s more.
    advanceWithEvents(manual, std::chrono::seconds(40));
    EXPECT_TRUE(client->isLanConnected());
    ASSERT_TRUE(advanceUntil([&] { return !client->isLanConnected() && calls.contains("reachable:0"); },
                             std::chrono::seconds(15)));
    EXPECT_EQ(logLines("Moonraker OC-1 offline — no answer for 45s").size(), 1);
    peer.setOnline(QStringLiteral("p"), true);
    ASSERT_TRUE(advanceUntil([&] { return client->isLanConnected(); }, std::chrono::seconds(10)));
    // Each change of reachability is reported exactly once, in order.
    EXPECT_EQ(calls.filter(QStringLiteral("reachable")),
              QStringList({"reachable:1", "reachable:0", "reachable:1"}));
}

TEST_F(MoonrakerClientTest, UnwitnessedFinishedJobIsJudgedByItsEndTime) {
    struct Case {
        qint64 endedSecondsAgo;
        const char* effective;
        const char* verdict;
    };
    // A job that ended 13 hours ago is stale and shows as standby. One that ended an hour ago
    // shows as complete, waiting for the operator.
    const Case cases[] = {{13 * 3600, "standby", "stale"}, {3600, "complete", "awaiting operator"}};
    int n = 0;
    for (const auto& c : cases) {
        const QString id = QStringLiteral("p%1").arg(n++);
        // The end time is in seconds, taken relative to the virtual clock's epoch.
        const double end = double(manual.epochMs()) / 1000.0 - double(c.endedSecondsAgo);
        const QString host =
            addPrinter(id.toLatin1().constData(),
                       Json{{"printState", "complete"}, {"filename", "old.gcode"}, {"historyEnd", end}});
        makeClient(host);
        finish(client->connect());
        ASSERT_TRUE(advanceUntil([&] { return client->awaitingOperator().has_value(); }));
        EXPECT_EQ(client->lastSnapshot()->printState, QStringLiteral("complete"));
        EXPECT_EQ(client->effectiveSnapshot()->printState, QString::fromLatin1(c.effective));
        EXPECT_EQ(logLines(QStringLiteral("unwitnessed complete treated as %1").arg(c.verdict)).size(), 1);
        // The user's plate confirmation clears it on the printer.
        client->markCompletionAcknowledged();
        // Acknowledging makes the effective state standby at once. resetFinishedJob then sends
        // SDCARD_RESET_FILE so the printer's own state follows.
        EXPECT_EQ(client->effectiveSnapshot()->printState, QStringLiteral("standby"));
        EXPECT_TRUE(finish(client->resetFinishedJob()));
        ASSERT_TRUE(
            advanceUntil([&] { return client->lastSnapshot()->printState == QLatin1String("standby"); }));
        EXPECT_EQ(peer.recordsOf(QStringLiteral("gcode"), id).value(0).value("script", ""),
                  "SDCARD_RESET_FILE");
        client->disconnect();
        // The log is cleared so that each case's one-line counts start from nothing.
        AppLogger::instance().clear();
    }
    // isEndRecent is false without an end time or at epoch zero, and true for a time 60 s ahead of
    // the virtual clock.
    EXPECT_FALSE(MoonrakerClient::isEndRecent(std::nullopt));
    EXPECT_FALSE(MoonrakerClient::isEndRecent(0));
    EXPECT_TRUE(MoonrakerClient::isEndRecent(double(manual.epochMs()) / 1000.0 + 60));
}

TEST_F(MoonrakerClientTest, CameraAndFirmwareOfAPrinterThatWasOffAtStart) {
    const QString host = addPrinter("p", Json{{"camera", "relative"}});
    peer.setOnline(QStringLiteral("p"), false);
    makeClient(host);
    finish(client->connect());
    // For five seconds the printer stays off. The camera and firmware stay unknown, and capture
    // fails instead of waiting.
    advanceWithEvents(manual, std::chrono::seconds(5));
    EXPECT_FALSE(client->webcamResolved());
    EXPECT_FALSE(client->softwareVersion());
    EXPECT_FALSE(finish(client->captureFrame()));

    peer.setOnline(QStringLiteral("p"), true);
    // Once the printer is back, both lookups succeed, and firmware is still reported only once.
    ASSERT_TRUE(advanceUntil([&] { return client->webcamResolved() && client->softwareVersion(); }));
    // A relative snapshot path is resolved against the printer's host.
    EXPECT_EQ(client->webcamUrl(), QUrl(QStringLiteral("http://%1/webcam/?action=snapshot").arg(host)));
    const auto frame = finish(client->captureFrame());
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->startsWith("\xff\xd8"));
    EXPECT_EQ(calls.filter(QStringLiteral("firmware")), QStringList({"firmware:v0.12.0-1"}));
}

TEST_F(MoonrakerClientTest, CameraUrlsTheClientWillNotFollow) {
    struct Case {
        const char* camera;
        bool url;
    };
    // The 'foreign' URL points off the printer, so no URL is kept. 'html' resolves to a URL but
    // capture returns no frame. Only 'absolute' yields a frame.
    const Case cases[] = {{"foreign", false}, {"html", true}, {"absolute", true}};
    int n = 0;
    for (const auto& c : cases) {
        const QString id = QStringLiteral("c%1").arg(n++);
        const QString host = addPrinter(id.toLatin1().constData(), Json{{"camera", c.camera}});
        makeClient(host);
        finish(client->connect());
        ASSERT_TRUE(advanceUntil([&] { return client->webcamResolved(); })) << c.camera;
        EXPECT_EQ(client->webcamUrl().has_value(), c.url) << c.camera;
        const auto frame = finish(client->captureFrame());
        EXPECT_EQ(frame.has_value(), std::string(c.camera) == "absolute") << c.camera;
        client->disconnect();
    }
    // Only the foreign case logs the ignored-URL line, once.
    EXPECT_EQ(logLines("webcam snapshot URL ignored: it does not point at the printer").size(), 1);
}

TEST_F(MoonrakerClientTest, KlippyShutdownReadsAsAnErrorState) {
    // A printer whose klippy reports shutdown still gives a snapshot with that state and message,
    // and stays LAN connected. When the peer switches to ready, a later poll picks it up.
    const QString host = addPrinter("p", Json{{"klippy", "shutdown"}});
    makeClient(host);
    finish(client->connect());
    ASSERT_TRUE(client->lastSnapshot());
    EXPECT_EQ(client->lastSnapshot()->klippyState, QStringLiteral("shutdown"));
    EXPECT_EQ(client->lastSnapshot()->klippyMessage, QStringLiteral("Klippy is shutdown"));
    EXPECT_TRUE(client->isLanConnected());
    peer.set(QStringLiteral("p"), Json{{"klippy", "ready"}});
    ASSERT_TRUE(advanceUntil([&] { return client->lastSnapshot()->klippyState == QLatin1String("ready"); }));
}

} // namespace
