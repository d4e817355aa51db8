/*
 * Drives ElegooSdcpClient over a WebSocket (port 3030, "/websocket") against fake SDCP printers
 * from ElegooFixture. The tests cover the commands sent on connect, polling and disconnect, the
 * back-off for refused connections, dropping a printer that never answers, completion handling
 * with and without a print seen by the client, and tolerance of malformed frames. makeClient needs
 * the host returned by peer.addPrinter (or an unused address). The fixture's commands() lists the
 * SDCP command numbers a printer received, in order.
 */
#include "printers/elegoo/elegoo_fixture.h"
#include "printers/elegoo/elegoo_sdcp_client.h"
#include "printers/elegoo/elegoo_status_mapper.h"
#include "support/mosquitto_broker.h"

namespace {

struct SdcpClientTest : ElegooFixture {
    std::unique_ptr<ElegooSdcpClient> client;
    QList<ElegooPrinterSnapshot> snapshots;
    QStringList calls;

    void makeClient(const QString& host) {
        ElegooSdcpClient::Callbacks cb;
        cb.logLabel = [] { return QStringLiteral("SER1"); };
        cb.onSnapshot = [this](const ElegooPrinterSnapshot& s) { snapshots << s; };
        cb.onModelDetected = [this](const QString& m) { calls << QStringLiteral("model:") + m; };
        cb.onFirmwareDetected = [this](const QString& v) { calls << QStringLiteral("firmware:") + v; };
        // Records each reachability change as "reachable:1" or "reachable:0".
        cb.onConnectionChanged = [this](bool up) { calls << QStringLiteral("reachable:%1").arg(up); };
        client = std::make_unique<ElegooSdcpClient>(host, ElegooSdcpClient::defaultPort, cb);
    }

    // With no effective snapshot, it maps a default-constructed one. The mapper tests show an
    // empty CurrentStatus with no print status maps to 0.
    int effectiveCode() {
        return ElegooStatusMapper::statusCode(client->effectiveSnapshot().value_or(ElegooPrinterSnapshot()));
    }
};

} // namespace

TEST_F(SdcpClientTest, ConnectsAsksForEverythingAndClosesOnDisconnect) {
    const QString host = peer.addPrinter(Json{{"id", "cc"}, {"kind", "sdcp"}});
    makeClient(host);
    finish(client->connect());
    ASSERT_TRUE(until([&] { return !snapshots.isEmpty() && calls.size() == 3; }));
    EXPECT_EQ(calls, QStringList({"reachable:1", "model:Centauri Carbon", "firmware:V1.1.25"}));
    // On connect the client sends commands 1, 0 and 386, the third with data {"Enable": 1}.
    EXPECT_EQ(commands(QStringLiteral("cc")), QList<int>({1, 0, 386}));
    EXPECT_EQ(peer.recordsOf(QStringLiteral("cmd"))[2]["data"], Json({{"Enable", 1}}));
    EXPECT_EQ(client->cameraStatus(), 1);
    EXPECT_TRUE(client->isLanConnected());
    EXPECT_EQ(
        logLines(QStringLiteral("Elegoo SDCP connected SER1 (ws://%1:3030/websocket)").arg(host)).size(), 1);

    // Keep-alive pings and idle polls go over the same socket.
    advanceWithEvents(manual, Duration(10000), Duration(1000));
    ASSERT_TRUE(until([&] { return commands(QStringLiteral("cc")).size() == 4; }));
    EXPECT_EQ(commands(QStringLiteral("cc")).last(), 0);

    client->disconnect();
    ASSERT_TRUE(
        until([&] { return peer.connections(QStringLiteral("cc"), QStringLiteral("ws"))["open"] == 0; }));
    // Disconnect sends command 64 before the socket closes.
    EXPECT_EQ(commands(QStringLiteral("cc")).last(), 64);
    EXPECT_EQ(peer.connections(QStringLiteral("cc"), QStringLiteral("ws"))["total"], 1);
    // Nothing reconnects after a disconnect.
    advanceWithEvents(manual, Duration(120000), Duration(2000));
    processEvents(200);
    EXPECT_EQ(peer.connections(QStringLiteral("cc"), QStringLiteral("ws"))["total"], 1);
    // A command while disconnected is not queued. It is dropped and logged.
    client->sendCommand(129);
    EXPECT_EQ(logLines(QStringLiteral("Elegoo SER1 Cmd 129 dropped — not connected")).size(), 1);
}

TEST_F(SdcpClientTest, RefusedConnectionsBackOffUpToThirtySeconds) {
    // Nothing listens on this address.
    const QString host = MosquittoBroker::freeLoopbackAddress(3030);
    makeClient(host);
    finish(client->connect());
    const QString failed = QStringLiteral("Elegoo SDCP connect failed SER1");
    ASSERT_EQ(logLines(failed).size(), 1);
    QList<int> attempts{0};
    for (int second = 1; second <= 100; ++second) {
        manual.advance(Duration(1000));
        // Waits only 60 ms of real time per virtual second for a new failure line.
        until([&] { return logLines(failed).size() > attempts.size(); }, Duration(0), 60);
        if (logLines(failed).size() > attempts.size())
            attempts << second;
    }
    // Gaps between attempts are 2, 4, 8 and 16 s, doubling each time. After that the gap is capped
    // at 30 s (30 → 60 → 90).
    EXPECT_EQ(attempts, QList<int>({0, 2, 6, 14, 30, 60, 90}));
    client->disconnect();
}

TEST_F(SdcpClientTest, ASilentPrinterIsDroppedAfterThirtySecondsWithOneSocketAtATime) {
    const QString host = peer.addPrinter(Json{{"id", "mute"}, {"kind", "sdcp"}, {"silent", true}});
    makeClient(host);
    finish(client->connect());
    qint64 openedAt = manual.monotonicMs();
    for (int round = 1; round <= 3; ++round) {
        // Dropped once the liveness check sees 30 s without a frame (it looks every 5 s)...
        ASSERT_TRUE(
            until([&] { return logLines(QStringLiteral("no reply for 3")).size() == round; }, Duration(500)));
        const qint64 droppedAt = manual.monotonicMs();
        EXPECT_GE(droppedAt - openedAt, 30000);
        EXPECT_LE(droppedAt - openedAt, 35500);
        // ...and reopened 2 s later each time: every open resets the back-off.
        ASSERT_TRUE(until(
            [&] {
                return peer.connections(QStringLiteral("mute"), QStringLiteral("ws"))["total"] == round + 1;
            },
            Duration(250)));
        openedAt = manual.monotonicMs();
        EXPECT_GE(openedAt - droppedAt, 2000);
        // The reconnect comes 2 to 2.75 s after each drop, the first back-off step again, not a
        // doubled one.
        EXPECT_LE(openedAt - droppedAt, 2750);
    }
    EXPECT_EQ(peer.connections(QStringLiteral("mute"), QStringLiteral("ws"))["max"], 1);
    // Never reachable: not one frame arrived.
    EXPECT_FALSE(client->isLanConnected());
    client->disconnect();
}

TEST_F(SdcpClientTest, UnwitnessedCompletionCountsOnlyWhenTheHistoryShowsItRecent) {
    struct Case {
        int hoursAgo;
        int code;
        const char* verdict;
    } cases[] = {{11, 15, "awaiting operator"}, {13, 0, "stale"}};
    for (const Case& c : cases) {
        AppLogger::instance().clear();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString id = QStringLiteral("done%1").arg(c.hoursAgo);
        // t-old is listed first, even though t-older ended more recently (100 s ago). The client
        // asks about t-old alone (Id ["t-old"]), so it uses the first history entry.
        const Json history =
            Json::array({Json{{"id", "t-old"}, {"TaskStatus", 1}, {"EndTime", now - c.hoursAgo * 3600}},
                         Json{{"id", "t-older"}, {"TaskStatus", 1}, {"EndTime", now - 100}}});
        const QString host = peer.addPrinter(
            Json{{"id", toStd(id)}, {"kind", "sdcp"}, {"printStatus", 9}, {"history", history}});
        makeClient(host);
        finish(client->connect());
        ASSERT_TRUE(until([&] { return !logLines(QStringLiteral("unwitnessed completion")).isEmpty(); }));
        // Print status 9 at connect, with no print seen, adds command 320 and then 321 to the
        // usual 1, 0, 386.
        EXPECT_EQ(commands(id), QList<int>({1, 0, 386, 320, 321}));
        EXPECT_EQ(peer.recordsOf(QStringLiteral("cmd"), id).last()["data"],
                  Json({{"Id", Json::array({"t-old"})}}));
        EXPECT_EQ(effectiveCode(), c.code) << c.hoursAgo;
        EXPECT_TRUE(
            logLines(QStringLiteral("unwitnessed completion treated as ")).first().contains(c.verdict));
        // Later status frames of the same completion do not ask again.
        client->requestStateRefresh();
        ASSERT_TRUE(until([&] { return commands(id).size() == 6; }));
        processEvents(100);
        EXPECT_EQ(commands(id).count(320), 1);
        client->disconnect();
    }
}

TEST_F(SdcpClientTest, AWitnessedCompletionWaitsForTheOperator) {
    const QString host = peer.addPrinter(Json{{"id", "w"}, {"kind", "sdcp"}});
    makeClient(host);
    finish(client->connect());
    ASSERT_TRUE(until([&] { return !snapshots.isEmpty(); }));
    peer.set(QStringLiteral("w"), Json{{"printStatus", 13}, {"machine", 1}, {"push", true}});
    // Print status 13 while machine state is 1 maps to 3 (printing).
    ASSERT_TRUE(until([&] { return effectiveCode() == 3; }));
    peer.set(QStringLiteral("w"), Json{{"printStatus", 9}, {"machine", 0}, {"push", true}});
    ASSERT_TRUE(until([&] { return effectiveCode() == 15; }));
    // The client saw this print, so it reaches 15 without asking for the history (no command 320).
    EXPECT_EQ(commands(QStringLiteral("w")).count(320), 0);
    client->markCompletionAcknowledged();
    EXPECT_EQ(effectiveCode(), 0);
    // A new job clears the acknowledgement.
    peer.set(QStringLiteral("w"), Json{{"printStatus", 13}, {"machine", 1}, {"push", true}});
    ASSERT_TRUE(until([&] { return effectiveCode() == 3; }));
    peer.set(QStringLiteral("w"), Json{{"printStatus", 9}, {"machine", 0}, {"push", true}});
    ASSERT_TRUE(until([&] { return effectiveCode() == 15; }));
    client->disconnect();
}

TEST_F(SdcpClientTest, UnreadableFramesAreDroppedWithoutEndingTheConnection) {
    const QString host = peer.addPrinter(Json{{"id", "g"}, {"kind", "sdcp"}});
    makeClient(host);
    finish(client->connect());
    ASSERT_TRUE(until([&] { return snapshots.size() == 1 && calls.size() == 3; }));
    const std::optional<QDateTime> firstFrame = client->lastFrameAt();
    // Moves virtual time on 3 s, so a later frame gives a lastFrameAt after firstFrame.
    manual.advance(Duration(3000));
    for (const char* raw : {"not json {", "[1, 2]", "pong", R"({"Status": 5, "Attributes": "x"})",
                            R"({"Status": {"CurrentStatus": "busy", "PrintInfo": {"Status": [13]}}})",
                            R"({"Topic": "sdcp/response/x", "Data": {"Cmd": {"n": 1}, "Data": "text"}})",
                            R"({"Topic": 7, "Data": [1]})", R"({"Attributes": {"MachineName": {"a": 1}}})"})
        peer.set(QStringLiteral("g"), Json{{"raw", raw}});
    // Of all the raw frames, only the Status frame with wrongly typed fields produces a snapshot,
    // with no print status and an empty CurrentStatus. Only the Attributes frame produces a model,
    // reported as the object's compact JSON text.
    ASSERT_TRUE(until([&] { return snapshots.size() == 2 && calls.size() == 4; }));
    EXPECT_EQ(snapshots.last().printStatus, std::nullopt);
    EXPECT_TRUE(snapshots.last().currentStatus.isEmpty());
    EXPECT_EQ(calls.last(), QStringLiteral(R"(model:{"a":1})"));
    EXPECT_GT(client->lastFrameAt(), firstFrame);
    EXPECT_FALSE(logLines(QStringLiteral("[DEBUG] Elegoo SER1 frame dropped")).isEmpty());
    EXPECT_TRUE(logLines(QStringLiteral("Elegoo SDCP disconnected")).isEmpty());
    // Dropped frames end nothing: no disconnect is logged and only one socket was ever opened.
    EXPECT_EQ(peer.connections(QStringLiteral("g"), QStringLiteral("ws"))["total"], 1);
    client->disconnect();
}
