/*
 * Drives ElegooCc2Client over MQTT against fake CC2 printers from ElegooFixture. The tests cover
 * registration and its refusals, the start-up requests, the merging of partial pushes into
 * snapshots, completion handling and reconnecting after a lost broker. Each test must call
 * addPrinter before makeClient, because addPrinter sets the host the client is built with. Results
 * are read from the fake peer's request records, its MQTT connection counters (open, max, total)
 * and the log, while virtual time is moved on by hand to fire the client's timers.
 */
#include "printers/elegoo/elegoo_cc2_access_code_rejected.h"
#include "printers/elegoo/elegoo_cc2_client.h"
#include "printers/elegoo/elegoo_cc2_connection_test.h"
#include "printers/elegoo/elegoo_cc2_status_mapper.h"
#include "printers/elegoo/elegoo_fixture.h"
#include "support/mosquitto_broker.h"

namespace {

// snapshots records every onSnapshot callback in order. calls records model and firmware
// detections as "model:..." and "firmware:...".
struct Cc2ClientTest : ElegooFixture {
    std::unique_ptr<ElegooCc2Client> client;
    QList<ElegooCc2Snapshot> snapshots;
    QStringList calls;
    QString host;

    // The keys set here are written after the caller's extra, so they override any id, kind,
    // serial or access code the caller passes. Other keys, such as registerError, pass through.
    void addPrinter(Json extra = Json::object()) {
        extra["id"] = "c2";
        extra["kind"] = "cc2";
        extra["serial"] = "SN-C2";
        extra["accessCode"] = toStd(kElegooCode);
        extra["pushInterval"] = 0.2;
        host = peer.addPrinter(extra);
    }

    // The default code matches the one given to the fake printer. Passing any other code makes it
    // refuse the MQTT login.
    void makeClient(const QString& code = kElegooCode) {
        ElegooCc2Client::Callbacks cb;
        cb.logLabel = [] { return QStringLiteral("SER2"); };
        cb.onSnapshot = [this](const ElegooCc2Snapshot& s) { snapshots << s; };
        cb.onModelDetected = [this](const QString& m) { calls << QStringLiteral("model:") + m; };
        cb.onFirmwareDetected = [this](const QString& v) { calls << QStringLiteral("firmware:") + v; };
        client = std::make_unique<ElegooCc2Client>(host, QStringLiteral("SN-C2"), code, cb);
    }

    // With no effective snapshot, it maps a default-constructed one. The mapper tests show that
    // all-empty CC2 snapshot maps to 0.
    int effectiveCode() {
        return ElegooCc2StatusMapper::statusCode(client->effectiveSnapshot().value_or(ElegooCc2Snapshot()));
    }

    // The method number of every request the fake printer recorded, in arrival order. A request
    // without a method counts as -1.
    QList<int> methods() {
        QList<int> list;
        for (const Json& r : peer.recordsOf(QStringLiteral("request")))
            list << r.value("method", -1);
        return list;
    }

    Json mqtt() { return peer.connections(QStringLiteral("c2"), QStringLiteral("mqtt")); }
};

} // namespace

TEST_F(Cc2ClientTest, RegistersAsksForEverythingAndMergesPartialPushes) {
    addPrinter();
    makeClient();
    finish(client->connect());
    EXPECT_TRUE(client->isConnected());
    ASSERT_TRUE(until([&] { return calls.size() == 2 && !snapshots.isEmpty() && client->canvas(); }));
    EXPECT_EQ(calls, QStringList({"model:Centauri Carbon 2", "firmware:01.03.02.11"}));
    // On connect, three queries (1001, 1002, 2005) go out, then 1042. The check on the last
    // request's params shows 1042 carries {"enable": true}.
    EXPECT_EQ(methods(), QList<int>({1001, 1002, 2005, 1042}));
    EXPECT_EQ(peer.recordsOf(QStringLiteral("request")).last()["params"], Json({{"enable", true}}));
    EXPECT_EQ(logLines(QStringLiteral("Elegoo CC2 connected SER2 (%1:1883)").arg(host)).size(), 1);
    EXPECT_EQ(client->effectiveSnapshot()->machineStatus, 1);

    // A push holding only "print_status" keeps the machine status received before.
    peer.set(QStringLiteral("c2"),
             Json{{"publish", {{"print_status", {{"state", "printing"}, {"current_layer", 4}}}}}});
    // The push carried only print_status. The snapshot merges it with earlier data, so the layer
    // updates while machine status 1 and the 26.0 nozzle temperature are kept.
    ASSERT_TRUE(until([&] { return snapshots.last().currentLayer == 4; }));
    EXPECT_EQ(snapshots.last().machineStatus, 1);
    EXPECT_EQ(snapshots.last().nozzleTemp, 26.0);
    EXPECT_EQ(effectiveCode(), 0); // a stale "printing" beside machine status 1

    // Refresh every 20 s; pings every 10 s.
    const int before = methods().size();
    // Moves virtual time 20 s in 1 s steps. The wait below expects exactly two new requests, the
    // 1002/2005 refresh pair, so the pings do not show up among the recorded requests.
    advanceWithEvents(manual, Duration(20000), Duration(1000));
    ASSERT_TRUE(until([&] { return methods().size() == before + 2; }));
    EXPECT_EQ(methods().mid(before), QList<int>({1002, 2005}));

    client->disconnect();
    ASSERT_TRUE(until([&] { return mqtt()["open"] == 0; }));
    // "max" is the highest number of MQTT connections open at once. One means no overlapping
    // sockets.
    EXPECT_EQ(mqtt()["max"], 1);
    EXPECT_FALSE(client->isConnected());
    // requestAndWait while disconnected fails at once.
    auto waited = startTask(client->requestAndWait(1002, Json::object(), Duration(5000)));
    ASSERT_TRUE(until([&] { return waited.done(); }));
    EXPECT_EQ(waited.errorText(), QStringLiteral("The printer is not connected"));
}

TEST_F(Cc2ClientTest, RegistrationRefusalsAndAWrongAccessCode) {
    // A registerError of the form "(3/3)" is turned into the too-many-connections advice. The
    // later "busy" error is passed through verbatim after "Printer refused registration:".
    addPrinter(Json{{"registerError", "too many clients (3/3)"}});
    makeClient();
    // The peer answers on its own time: virtual time moves no faster than real time here, so a
    // slow answer on a loaded machine is not taken for a registration that never came.
    auto full = startTask(client->connect());
    // Each round moves virtual time on by only 10 ms.
    ASSERT_TRUE(until([&] { return full.done(); }, Duration(10)));
    EXPECT_EQ(full.errorText(),
              QStringLiteral("The printer already has too many connections. Close Elegoo Slicer or "
                             "the Elegoo app on other devices, then retry."));
    peer.set(QStringLiteral("c2"), Json{{"registerError", "busy"}});
    auto refused = startTask(client->connect());
    ASSERT_TRUE(until([&] { return refused.done(); }, Duration(10)));
    EXPECT_EQ(refused.errorText(), QStringLiteral("Printer refused registration: busy"));
    // A refused registration also closes the MQTT connection.
    ASSERT_TRUE(until([&] { return mqtt()["open"] == 0; }));

    makeClient(QStringLiteral("wrong-code"));
    // Each of three attempts with the wrong code throws ElegooCc2AccessCodeRejected with MQTT
    // return code 5.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            finish(client->connect());
            ADD_FAILURE() << "connected with a wrong access code";
        } catch (const ElegooCc2AccessCodeRejected& e) {
            EXPECT_EQ(errorText(e), QStringLiteral("Printer rejected the access code (MQTT not authorized)"));
            EXPECT_EQ(e.returnCode(), 5);
        }
    }
    EXPECT_TRUE(client->accessCodeRejected());
    // The rejection is logged once over the three attempts, and no attempt opens a second
    // connection at the same time.
    EXPECT_EQ(logLines(QStringLiteral("rejected the access code at %1").arg(host)).size(), 1);
    EXPECT_EQ(mqtt()["max"], 1);

    // verifyFailureReason returns a user-facing reason for a failed check. It returns std::nullopt
    // when the code works, once registerError is cleared, and an unreachable message when nothing
    // listens on port 1883.
    const auto described = finish(
        ElegooCc2ConnectionTest::verifyFailureReason(QStringLiteral("wrong"), host, QStringLiteral("SN-C2")));
    EXPECT_EQ(described,
              QStringLiteral("The printer rejected the access code. Check the code on the printer's LAN "
                             "Only Mode screen and try again."));
    peer.set(QStringLiteral("c2"), Json{{"registerError", nullptr}});
    EXPECT_EQ(
        finish(ElegooCc2ConnectionTest::verifyFailureReason(kElegooCode, host, QStringLiteral("SN-C2"))),
        std::nullopt);
    // A loopback address on which nothing listens on port 1883.
    const QString nobody = MosquittoBroker::freeLoopbackAddress(1883);
    EXPECT_EQ(
        finish(ElegooCc2ConnectionTest::verifyFailureReason(kElegooCode, nobody, QStringLiteral("SN-C2"))),
        QStringLiteral(
            "Could not reach the printer at %1 on port 1883. Check that LAN Only Mode is turned on.")
            .arg(nobody));
}

TEST_F(Cc2ClientTest, CompletionSemantics) {
    addPrinter();
    makeClient();
    finish(client->connect());
    ASSERT_TRUE(until([&] { return !snapshots.isEmpty(); }));
    // A completion seen without a witnessed print reads idle at once.
    peer.set(QStringLiteral("c2"),
             Json{{"publish", {{"machine_status", {{"status", 1}, {"sub_status", 2077}}}}}});
    ASSERT_TRUE(until([&] { return snapshots.last().subStatus == 2077; }));
    EXPECT_EQ(effectiveCode(), 0);
    // A witnessed print that ends stays "Clear build plate", also once the printer says idle.
    peer.set(QStringLiteral("c2"), Json{{"publish",
                                         {{"machine_status", {{"status", 2}, {"sub_status", 0}}},
                                          {"print_status", {{"state", "printing"}, {"current_layer", 3}}}}}});
    // Status 2, "printing", at layer 3 gives code 3. From here the client has seen a print.
    ASSERT_TRUE(until([&] { return effectiveCode() == 3; }));
    peer.set(QStringLiteral("c2"), Json{{"publish", {{"print_status", {{"state", "complete"}}}}}});
    ASSERT_TRUE(until([&] { return effectiveCode() == 15; }));
    peer.set(QStringLiteral("c2"), Json{{"publish",
                                         {{"machine_status", {{"status", 1}, {"sub_status", 0}}},
                                          {"print_status", {{"state", ""}}}}}});
    // The printer now reports idle with an empty state. Because the print was seen, the code stays
    // 15 until the completion is acknowledged.
    ASSERT_TRUE(until([&] { return snapshots.last().machineStatus == 1 && !snapshots.last().state; }));
    EXPECT_EQ(effectiveCode(), 15);
    client->markCompletionAcknowledged();
    EXPECT_EQ(effectiveCode(), 0);

    // Unreadable messages are dropped; the connection stays.
    peer.set(QStringLiteral("c2"), Json{{"raw", "not json"}});
    // A machine_status that is a string and a current_layer that is an array are unreadable. The
    // non-JSON payload before them is dropped too.
    peer.set(QStringLiteral("c2"),
             Json{{"publish", {{"machine_status", "broken"}, {"print_status", {{"current_layer", {1}}}}}}});
    ASSERT_TRUE(
        until([&] { return !logLines(QStringLiteral("[DEBUG] Elegoo CC2 SER2 message on")).isEmpty(); }));
    // The broken machine_status leaves the snapshot with no machine status rather than the old
    // one. "total" staying 1 shows the connection was never replaced.
    ASSERT_TRUE(until([&] { return !snapshots.last().machineStatus; }));
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(mqtt()["total"], 1);
    client->disconnect();
}

TEST_F(Cc2ClientTest, ReconnectsAfterALostConnectionWithOneConnectionAtATime) {
    addPrinter();
    makeClient();
    finish(client->connect());
    ASSERT_TRUE(until([&] { return !snapshots.isEmpty(); }));
    // The printer stops for a while: its broker goes away and comes back.
    peer.command(Json{{"cmd", "remove"}, {"id", "c2"}});
    ASSERT_TRUE(until(
        [&] { return !logLines(QStringLiteral("Elegoo CC2 connection to %1 lost").arg(host)).isEmpty(); }));
    advanceWithEvents(manual, Duration(2000), Duration(500));
    // After the loss, the client schedules its next attempt 4 s on and logs that.
    ASSERT_TRUE(until([&] { return !logLines(QStringLiteral("retrying in 4s")).isEmpty(); }));
    // Still reachable for a while on the strength of recent messages.
    EXPECT_TRUE(client->isLanConnected());
    Json spec{{"cmd", "add"},      {"id", "c2"},          {"kind", "cc2"},
              {"serial", "SN-C2"}, {"host", toStd(host)}, {"accessCode", toStd(kElegooCode)}};
    // Brings the broker back at the same host with the same serial and code.
    ASSERT_TRUE(peer.command(spec).value("ok", false));
    // The retry is due 4 s on; its login and registration then take what real time they take.
    advanceWithEvents(manual, Duration(4000), Duration(500));
    ASSERT_TRUE(until([&] { return client->isConnected(); }, Duration(10)));
    EXPECT_EQ(mqtt()["max"], 1);
    // Two register records, one for each successful connection.
    EXPECT_EQ(peer.recordsOf(QStringLiteral("register")).size(), 2);
    client->disconnect();
    ASSERT_TRUE(until([&] { return mqtt()["open"] == 0; }));
}

TEST(Cc2ClientPureTest, StartParamsAndTextEncoding) {
    // slot_map pairs each tool index t with canvas_id 0 and the given tray: {0, 2} becomes t 0 →
    // tray 2, and {1, 0} becomes t 1 → tray 0.
    EXPECT_EQ(
        ElegooCc2Client::startPrintParams(QStringLiteral("cube.gcode"), {{0, 2}, {1, 0}}).dump(),
        R"({"storage_media":"local","filename":"cube.gcode","config":{"delay_video":false,"printer_check":true,"print_layout":"A","bedlevel_force":false,"slot_map":[{"t":0,"canvas_id":0,"tray_id":2},{"t":1,"canvas_id":0,"tray_id":0}]}})");
    // Encoding trace: 'a' becomes 0x61, 'é' (U+00E9) becomes one byte 0xE9, and '€' (U+20AC)
    // becomes two bytes 0x20 0xAC. decodeBytes reads 0xE9 back as 'é'.
    EXPECT_EQ(ElegooCc2Client::encodeText(QStringLiteral("aé\u20AC")), QByteArray("a\xE9\x20\xAC", 4));
    EXPECT_EQ(ElegooCc2Client::decodeBytes(QByteArray("a\xE9", 2)), QStringLiteral("aé"));
}
