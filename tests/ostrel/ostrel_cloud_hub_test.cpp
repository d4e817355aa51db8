/*
 * Tests OstrelCloudHub against a fake Socket.IO cloud. Socket I/O is real and pumped by waitUntil
 * and processEvents, while every time-out runs on a manual clock and fires only when a test
 * advances it. Each test starts with a cleared log, a cloud whose pings are an hour apart, and a
 * hub whose drop callback records each reason, or "(none)" when there is none. The tests cover
 * shared connect attempts, the welcome challenge, one request at a time with per-request
 * time-outs, command dispatch, filtering of upload-URL answers, drop reporting, listener lifetime,
 * and disposing of a hub while it waits.
 */
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "ostrel/ostrel_cloud_hub.h"
#include "support/coro_test.h"
#include "support/fake_ostrel_cloud.h"
#include "support/pending_task.h"

namespace {

// Duplicates the fixture header's helper, which this file does not include.
bool logged(const QString& tag, const QString& text) {
    for (const QString& line : appLog().entries())
        if (line.contains("[" + tag + "] " + text))
            return true;
    return false;
}

// Payloads are built before the co_await: braced string literals inside one do not compile.
QCoro::Task<void> sayHello(OstrelCloudHub& hub) {
    // Wraps hello in a void task so the disposal cases can all start their work through one
    // function type.
    Json payload = Json::object();
    payload["serialNumber"] = "OC9";
    co_await hub.hello(std::move(payload));
}

// The same wrapper for registerPrinter.
QCoro::Task<void> registerAt(OstrelCloudHub& hub) {
    Json payload = Json::object();
    payload["mfg"] = "bambu";
    co_await hub.registerPrinter(std::move(payload));
}

class OstrelCloudHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        appLog().clear();
        QString error;
        cloud.pingIntervalMs = 3'600'000; // virtual time runs far ahead of the real pings
        ASSERT_TRUE(cloud.start(&error)) << error.toStdString();
        hub = std::make_unique<OstrelCloudHub>(
            Credentials{"me@example.org", "1234"},
            [this](std::optional<QString> reason) { drops << reason.value_or("(none)"); }, cloud.url());
    }

    template <typename T> void settle(PendingTask<T>& task) {
        // Fails the test if the task has not finished within waitUntil's default bound.
        ASSERT_TRUE(waitUntil([&] { return task.done(); })) << "task did not finish";
    }
    // Connects for real (the clock does not need to move for that).
    void connectHub() {
        // Can be called while already connected; the first test shows that this opens no second
        // socket.
        auto c = startTask(hub->ensureConnected());
        settle(c);
        ASSERT_FALSE(c.failed()) << c.errorText().toStdString();
    }

    ManualClock manual;
    ManualClock::Scope scope{manual};
    FakeOstrelCloud cloud;
    QStringList drops;
    std::unique_ptr<OstrelCloudHub> hub;
};

TEST_F(OstrelCloudHubTest, ConnectsWithTheChallengeAndTakesALaterOne) {
    connectHub();
    ASSERT_TRUE(hub->challenge());
    // The default welcome gives a 32-character challenge.
    EXPECT_EQ(hub->challenge()->size(), 32);
    EXPECT_TRUE(hub->socketConnected());
    // Already connected: no second socket.
    connectHub();
    EXPECT_EQ(cloud.count("connected"), 1);

    // A later welcome replaces the challenge the hub holds.
    cloud.sendWelcome("second-challenge");
    ASSERT_TRUE(waitUntil([&] { return hub->challenge() == QString("second-challenge"); }));
    // A non-text challenge is taken as text.
    cloud.emitTo("welcome", Json{{"challenge", 12345}});
    ASSERT_TRUE(waitUntil([&] { return hub->challenge() == QString("12345"); }));
}

TEST_F(OstrelCloudHubTest, ConcurrentConnectsShareOneAttempt) {
    auto a = startTask(hub->ensureConnected());
    // Both calls start before either finishes. Advancing 50 ms per poll lets any virtual timers
    // run, and a single "connected" record shows the two calls shared one attempt.
    auto b = startTask(hub->ensureConnected());
    ASSERT_TRUE(waitUntil([&] {
        manual.advance(std::chrono::milliseconds(50));
        return a.done() && b.done();
    }));
    EXPECT_FALSE(a.failed());
    EXPECT_FALSE(b.failed());
    EXPECT_EQ(cloud.count("connected"), 1);
}

TEST_F(OstrelCloudHubTest, AnEmptyWelcomeTimesOutAfterFifteenSeconds) {
    // With an empty welcome the socket connects but no challenge arrives, so the attempt waits on
    // its welcome timer: 14900 ms leaves it pending and 100 ms more reaches 15000 ms, which fails
    // it.
    cloud.configure(Json{{"welcome", "empty"}});
    auto c = startTask(hub->ensureConnected());
    ASSERT_TRUE(cloud.waitForRecord([](const Json& r) { return r["type"] == "connected"; }));
    processEvents(50);
    manual.advance(std::chrono::milliseconds(14900));
    processEvents(20);
    EXPECT_FALSE(c.done());
    manual.advance(std::chrono::milliseconds(100));
    settle(c);
    EXPECT_EQ(c.errorText(), "Ostrel welcome challenge timed out");
}

TEST_F(OstrelCloudHubTest, ARefusedConnectionRaisesTheServersText) {
    // The server's rejection text becomes the task's error text unchanged.
    cloud.configure(Json{{"connect", "reject"}, {"connectMessage", "printer endpoint closed"}});
    auto c = startTask(hub->ensureConnected());
    settle(c);
    EXPECT_EQ(c.errorText(), "printer endpoint closed");
}

TEST_F(OstrelCloudHubTest, AStalledServerFailsTheAttemptInVirtualTime) {
    QTcpServer silent; // accepts TCP, never answers the WebSocket handshake
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // Empty credentials and a null drop callback are enough for a connect attempt against the
    // silent server.
    OstrelCloudHub stalled(Credentials{}, nullptr, QString("http://127.0.0.1:%1").arg(silent.serverPort()));
    auto c = startTask(stalled.ensureConnected());
    ASSERT_TRUE(waitUntil([&] { return silent.hasPendingConnections(); }));
    // Advancing in 1 s steps with events pumped in between lets each timer fire in turn rather
    // than all at once.
    advanceWithEvents(manual, std::chrono::seconds(31), std::chrono::seconds(1));
    settle(c);
    // The Socket.IO attempt bound (20 s) ends it before the hub's own 30 s limit.
    EXPECT_EQ(c.errorText(), "connect timeout");
}

TEST_F(OstrelCloudHubTest, HelloTimesOutAndTheNextRequestStillRuns) {
    // The cloud never answers hello. The register started right after is held back until the hello
    // times out at 30 s, and then it is sent and succeeds.
    cloud.configure(Json{{"hello", "silent"}});
    connectHub();
    auto hello = startTask(hub->hello(Json{{"serialNumber", "OC9"}}));
    auto reg = startTask(hub->registerPrinter(Json{{"mfg", "bambu"}, {"publicKey", "k"}}));
    ASSERT_TRUE(cloud.waitForEvents("hello"));
    processEvents(50);
    EXPECT_TRUE(cloud.events("register").isEmpty()) << "register must wait for the hello in flight";
    manual.advance(std::chrono::seconds(30));
    settle(hello);
    EXPECT_EQ(hello.errorText(), "Ostrel hello timed out");
    settle(reg);
    ASSERT_FALSE(reg.failed()) << reg.errorText().toStdString();
    EXPECT_EQ(reg.value()["status"], "SUCCESS");
    EXPECT_EQ(reg.value()["serialNumber"], "OC000001");
}

TEST_F(OstrelCloudHubTest, RegisterTimesOut) {
    // register has the same 30 s bound as hello.
    cloud.configure(Json{{"register", "silent"}});
    connectHub();
    auto reg = startTask(hub->registerPrinter(Json{{"mfg", "bambu"}}));
    ASSERT_TRUE(cloud.waitForEvents("register"));
    manual.advance(std::chrono::seconds(30));
    settle(reg);
    EXPECT_EQ(reg.errorText(), "Ostrel register timed out");
}

TEST_F(OstrelCloudHubTest, CommandsReachTheHandlerOnlyWhenInstalledAndFailuresAreLogged) {
    connectHub();
    // Before a handler is installed, a command is only logged as a warning.
    cloud.emitTo("pause", Json{{"type", "filament"}});
    ASSERT_TRUE(waitUntil([] { return logged("WARN", "Ostrel: no command handler for pause"); }));

    QList<std::pair<QString, Json>> seen;
    // The handler records every event it gets and throws for cancel; the throw becomes an ERROR
    // log entry and does not fail the hub.
    hub->setCommandHandler([&seen](QString event, Json payload) -> QCoro::Task<void> {
        seen.append({event, payload});
        if (event == "cancel")
            throw RorediError("printer refused");
        co_return;
    });
    cloud.emitTo("resume", Json::array({1})); // not an object: dropped without a word
    cloud.emitTo("print", Json{{"jobId", "J7"}, {"serialNumber", "OC1"}, {"gcodeFile", "http://x/a.gcode"}});
    cloud.emitTo("cancel", Json::object());
    // A nested payload reaches the handler whole.
    cloud.emitTo("jogPrinter", Json{{"jogPrinter", Json{{"x", 10}}}});
    cloud.emitTo("notACommand", Json::object());
    // The unknown event never reaches the handler, so only print, cancel and jogPrinter arrive.
    // The extra processEvents gives any further call time to land before the count of 3 is
    // asserted.
    ASSERT_TRUE(waitUntil([&] { return seen.size() >= 3; }));
    processEvents(50);
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen[0].first, "print");
    EXPECT_EQ(seen[0].second["gcodeFile"], "http://x/a.gcode");
    EXPECT_EQ(seen[1].first, "cancel");
    EXPECT_EQ(seen[2].second["jogPrinter"]["x"], 10);
    EXPECT_TRUE(logged("EVENT", "Ostrel: print file jobId=J7 serial=OC1"));
    EXPECT_TRUE(logged("ERROR", "Ostrel: cancel failed: printer refused"));
    // The dropped non-object resume did not produce a missing-handler warning either.
    EXPECT_FALSE(logged("WARN", "Ostrel: no command handler for resume"));
}

TEST_F(OstrelCloudHubTest, UploadUrlResponsesAreFiltered) {
    connectHub();
    // The cloud's own answer, possibly after a response of the wrong type or serial.
    cloud.configure(Json{{"getUrl", "wrongTypeFirst"}});
    auto a = startTask(hub->requestUploadUrl("J1", "OC5", "printing"));
    settle(a);
    ASSERT_TRUE(a.value());
    EXPECT_EQ((*a.value())["type"], "printing");
    EXPECT_TRUE(
        logged("UPLOAD", "OC5 getUrl ignored — type mismatch (expected printing, got idle) status=SUCCESS"));
    EXPECT_TRUE(logged("DEBUG", "OC5 getUrl request type=printing jobId=J1"));
    // A non-empty jobId is sent as a jobId key in the request.
    const Json request = cloud.events("getUrl").last()["payload"];
    EXPECT_EQ(request,
              (Json{{"serialNumber", "OC5"}, {"method", "post"}, {"type", "printing"}, {"jobId", "J1"}}));

    // An answer with a foreign serial is rejected the same way; with an empty jobId the request
    // carries no jobId key at all.
    cloud.configure(Json{{"getUrl", "wrongSerialFirst"}});
    auto b = startTask(hub->requestUploadUrl("", "OC5", "idle"));
    settle(b);
    ASSERT_TRUE(b.value());
    EXPECT_EQ((*b.value())["serialNumber"], "OC5");
    EXPECT_TRUE(logged("UPLOAD", "OC5 getUrl reject — serial mismatch (expected OC5, got OTHER)"));
    EXPECT_FALSE(cloud.events("getUrl").last()["payload"].contains("jobId"));

    // A rejection without a type ends the request at once.
    cloud.configure(Json{{"getUrl", "reject"}});
    auto c = startTask(hub->requestUploadUrl("", "OC5", "idle"));
    settle(c);
    // A rejection yields an empty optional, not a failed task.
    EXPECT_FALSE(c.value());
    EXPECT_TRUE(logged("UPLOAD", "OC5 getUrl rejected by cloud status=FAILED type=idle"));

    // Hand-made answers: no serial is fine; a failed status of the right type is handed back.
    cloud.configure(Json{{"getUrl", "silent"}});
    auto d = startTask(hub->requestUploadUrl("", "OC5", "idle"));
    // Requests accumulate across this test, so d's request is the fourth getUrl event (a, b, c, d)
    // and e's below is the fifth.
    ASSERT_TRUE(cloud.waitForEvents("getUrl", 4));
    cloud.emitTo("getUrlResponse", Json{{"type", "idle"}, {"status", "SUCCESS"}, {"url", "http://u"}});
    settle(d);
    ASSERT_TRUE(d.value());
    EXPECT_EQ((*d.value())["url"], "http://u");

    auto e = startTask(hub->requestUploadUrl("", "OC5", "idle"));
    ASSERT_TRUE(cloud.waitForEvents("getUrl", 5));
    // A non-success status of the right type is returned as the value, not filtered out.
    cloud.emitTo("getUrlResponse", Json{{"type", "idle"}, {"status", "EXPIRED"}, {"serialNumber", "OC5"}});
    settle(e);
    ASSERT_TRUE(e.value());
    EXPECT_EQ((*e.value())["status"], "EXPIRED");
    EXPECT_TRUE(logged("UPLOAD", "OC5 getUrl response status=EXPIRED responseSerial=OC5 type=idle"));
}

TEST_F(OstrelCloudHubTest, UploadUrlGivesNothingAfterFifteenSilentSeconds) {
    cloud.configure(Json{{"getUrl", "silent"}});
    connectHub();
    auto a = startTask(hub->requestUploadUrl("", "OC5", "idle"));
    ASSERT_TRUE(cloud.waitForEvents("getUrl"));
    // 14999 ms leaves the request pending; one more ms reaches 15000 and it ends with no value
    // rather than an error.
    manual.advance(std::chrono::milliseconds(14999));
    processEvents(20);
    EXPECT_FALSE(a.done());
    manual.advance(std::chrono::milliseconds(1));
    settle(a);
    EXPECT_FALSE(a.failed());
    EXPECT_FALSE(a.value());
    // A late answer changes nothing, and the next request is not confused by it.
    cloud.configure(Json{{"getUrl", "normal"}});
    auto b = startTask(hub->requestUploadUrl("", "OC5", "idle"));
    settle(b);
    ASSERT_TRUE(b.value());
    EXPECT_EQ((*b.value())["status"], "SUCCESS");
}

TEST_F(OstrelCloudHubTest, DropsAreReportedUnlessTheHubWasDisconnected) {
    connectHub();
    // A server-side drop reports "io server disconnect" and clears the held challenge.
    cloud.drop("server");
    ASSERT_TRUE(waitUntil([&] { return !drops.isEmpty(); }));
    EXPECT_EQ(drops, QStringList{"io server disconnect"});
    EXPECT_FALSE(hub->challenge());

    // A dropped hub connects again on demand.
    connectHub();
    EXPECT_EQ(cloud.count("connected"), 2);
    // The record with conn 2 shows the second socket closed. drops stays at one entry, because a
    // disconnect the hub asks for is not reported as a drop.
    runTask(hub->disconnect());
    ASSERT_TRUE(
        cloud.waitForRecord([](const Json& r) { return r["type"] == "disconnected" && r["conn"] == 2; }));
    processEvents(50);
    EXPECT_EQ(drops.size(), 1);
    EXPECT_FALSE(hub->hasSocket());
    hub->emitEvent("status", Json::object()); // no socket: nothing happens
    processEvents(20);
    EXPECT_TRUE(cloud.events("status").isEmpty());
}

TEST_F(OstrelCloudHubTest, ListenersEndWithTheirSocket) {
    connectHub();
    int calls = 0;
    // The listener belongs to the current socket. After the drop and reconnect it no longer fires,
    // and 200 pumped events leave calls at 1.
    hub->on("capabilitiesResponse", [&calls](const Json&) { ++calls; });
    cloud.emitTo("capabilitiesResponse", Json::object());
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    cloud.drop("close");
    ASSERT_TRUE(waitUntil([&] { return !drops.isEmpty(); }));
    EXPECT_EQ(drops, QStringList{"transport close"});
    connectHub();
    cloud.emitTo("capabilitiesResponse", Json::object());
    processEvents(200);
    EXPECT_EQ(calls, 1);
}

// Destroying or disconnecting a hub while its work waits ends that work at once with "closed";
// the abandoned attempt leaves no timer behind, reports no drop and fails nothing later.
TEST_F(OstrelCloudHubTest, DisposingAHubFailsEveryWaitAtOnceAndLeavesNothingBehind) {
    QTcpServer silent; // accepts TCP, never answers the WebSocket handshake
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QString silentUrl = QString("http://127.0.0.1:%1").arg(silent.serverPort());
    // Each case starts work on a fresh hub and says when that work is suspended.
    struct Case {
        const char* name;
        Json cloudConfig;
        // Selects the silent TCP server instead of the fake cloud.
        bool stalledServer;
        std::function<PendingTask<void>(OstrelCloudHub&)> start;
        // True once the work is waiting mid-flight, so the disposal lands in that phase.
        std::function<bool()> suspended;
    };
    auto connecting = [](OstrelCloudHub& h) { return startTask(h.ensureConnected()); };
    auto hello = [](OstrelCloudHub& h) { return startTask(sayHello(h)); };
    auto registering = [](OstrelCloudHub& h) { return startTask(registerAt(h)); };
    // Builds a predicate that turns true once the cloud has recorded the named event.
    auto sent = [this](const char* event) {
        return [this, event] { return !cloud.events(event).isEmpty(); };
    };
    // Four cases, each run once with the hub destroyed and once with it disconnected, make eight
    // runs.
    const std::vector<Case> cases{
        {"mid-connect", Json::object(), true, connecting,
         [&silent] { return silent.hasPendingConnections(); }},
        {"mid-welcome", Json{{"welcome", "empty"}}, false, connecting,
         [this] { return cloud.count("connected") > 0; }},
        {"mid-hello", Json{{"hello", "silent"}}, false, hello, sent("hello")},
        {"mid-register", Json{{"register", "silent"}}, false, registering, sent("register")},
    };
    for (bool destroy : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (destroy ? " / destroyed" : " / disconnected"));
            // The cloud is first reset to answering normally and then given the case's overrides,
            // so a silent setting from one case cannot leak into the next.
            cloud.configure(Json{{"welcome", "random"}, {"hello", "normal"}, {"register", "normal"}});
            cloud.configure(c.cloudConfig);
            // Clearing records makes predicates such as count("connected") > 0 see only this run.
            cloud.clearRecords();
            drops.clear();
            auto owner = std::make_unique<OstrelCloudHub>(
                Credentials{"me@example.org", "1234"},
                [this](std::optional<QString> reason) { drops << reason.value_or("(none)"); },
                c.stalledServer ? silentUrl : cloud.url());
            auto work = c.start(*owner);
            ASSERT_TRUE(waitUntil(c.suspended));
            processEvents(50);
            // Confirms the work is still pending, so the disposal really interrupts it.
            ASSERT_FALSE(work.done());
            if (destroy)
                owner.reset();
            else
                runTask(owner->disconnect());
            // At once, without the clock moving.
            ASSERT_TRUE(waitUntil([&] { return work.done(); }, 2000));
            EXPECT_EQ(work.errorText(), "Ostrel connection closed");
            // 60 s passes every bound used here (15 s welcome, 20 s connect, 30 s requests), so
            // any timer left behind would have fired a drop or a late failure by now.
            manual.advance(std::chrono::seconds(60));
            processEvents(50);
            EXPECT_TRUE(drops.isEmpty());
            EXPECT_EQ(manual.pendingTimers(), 0);
            // Harmless when the hub was already destroyed; in the disconnect runs it disposes of
            // the hub before the next case.
            owner.reset();
            processEvents(20);
            // Deletes the sockets the silent server accepted, so the next stalled case's
            // hasPendingConnections sees only its own.
            while (silent.hasPendingConnections())
                delete silent.nextPendingConnection();
        }
    }
}

// A connect attempt that a disconnect superseded fails as "closed" and touches nothing of the
// attempt that follows it: the new link connects and stays up, and no stale time-out appears.
TEST_F(OstrelCloudHubTest, ASupersededAttemptLeavesTheNextOneAlone) {
    // The first attempt stays stuck waiting for a welcome that never comes until the disconnect
    // supersedes it.
    cloud.configure(Json{{"welcome", "empty"}});
    auto first = startTask(hub->ensureConnected());
    ASSERT_TRUE(cloud.waitForRecord([](const Json& r) { return r["type"] == "connected"; }));
    processEvents(50);
    runTask(hub->disconnect());
    // The next attempt gets a real welcome; first and second then account for the two "connected"
    // records.
    cloud.configure(Json{{"welcome", "random"}});
    auto second = startTask(hub->ensureConnected());
    auto third = startTask(hub->ensureConnected()); // shares the second attempt
    settle(first);
    EXPECT_EQ(first.errorText(), "Ostrel connection closed");
    settle(second);
    settle(third);
    ASSERT_FALSE(second.failed()) << second.errorText().toStdString();
    ASSERT_FALSE(third.failed()) << third.errorText().toStdString();
    EXPECT_EQ(cloud.count("connected"), 2);
    // Advancing past the first attempt's 15 s welcome bound shows that its timer no longer exists
    // to break the new link.
    manual.advance(std::chrono::seconds(60));
    processEvents(50);
    EXPECT_TRUE(hub->socketConnected());
    ASSERT_TRUE(hub->challenge());
    EXPECT_TRUE(drops.isEmpty());
    // The hub is not stuck "connecting": a request runs at once.
    auto hello = startTask(hub->hello(Json{{"serialNumber", "OC9"}}));
    settle(hello);
    EXPECT_FALSE(hello.failed()) << hello.errorText().toStdString();
}

} // namespace
