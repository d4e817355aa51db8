#include <gtest/gtest.h>

#include "core/app_logger.h"
#include "services/session_fixture.h"
#include "support/fake_ostrel_cloud.h"
#include "support/temp_env.h"

namespace {

// A session against the fake Ostrel Cloud on loopback, with virtual time for every delay.
struct SessionCloud : testing::Test, SessionFixture {
    FakeOstrelCloud cloud;
    std::unique_ptr<ScopedEnv> server;

    void SetUp() override {
        QString error;
        cloud.pingIntervalMs = 3'600'000; // virtual time runs far ahead of the real pings
        ASSERT_TRUE(cloud.start(&error)) << error.toStdString();
        server = std::make_unique<ScopedEnv>("ROREDI_STATUS_SERVER", cloud.url().toUtf8());
        credentials.email = QStringLiteral("me@example.com");
        credentials.pin = QStringLiteral("2468");
        AppLogger::instance().clear();
    }

    void startAuthenticated() {
        makeSession();
        runTask(session->start());
        ASSERT_TRUE(waitUntil([&] { return session->isCloudConnected(); })) << "hello did not succeed";
    }

    PrinterRuntimeState report(int code) {
        PrinterRuntimeState s;
        s.ostrelStatusCode = code;
        s.printSeconds = 600;
        s.filamentUsed = 1234;
        return s;
    }

    QList<Json> jobs() const { return cloud.events(QStringLiteral("job")); }

    // The payload of a recorded event.
    static Json payloadOf(const Json& record) { return record.value("payload", Json::object()); }

    void sendPrint(const char* jobId) {
        cloud.emitTo(QStringLiteral("print"),
                     Json{{"jobId", jobId}, {"gcodeFile", "http://127.0.0.1:9/a.gcode"}});
        ASSERT_TRUE(
            waitUntil([&] { return adapter->calls.contains(QStringLiteral("startCloudPrint:") + jobId); }));
        ASSERT_TRUE(waitUntil([&] { return last().jobId == QString::fromUtf8(jobId); }));
    }

    QStringList lines(const QString& part) const {
        QStringList found;
        for (const QString& line : AppLogger::instance().entries())
            if (line.contains(part))
                found << line;
        return found;
    }
};

} // namespace

TEST_F(SessionCloud, RegistersThenSaysHelloAndGoesOnline) {
    startAuthenticated();
    EXPECT_TRUE(config.registered);
    ASSERT_TRUE(config.cloudSerial.has_value());
    EXPECT_GE(configSaves, 1) << "the new cloud serial is saved";
    EXPECT_EQ(last().state, RorediConnectionState::online);
    EXPECT_EQ(cloudChanges.last(), true);
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("register"), 1));
    processEvents(100);
    EXPECT_EQ(cloud.events(QStringLiteral("register")).size(), 1);
    // The camera feed is offered under the new cloud serial and the LAN serial.
    EXPECT_TRUE(mjpeg.feedNames().contains(*config.cloudSerial));
    EXPECT_TRUE(mjpeg.feedNames().contains(config.lanSerial));
}

TEST_F(SessionCloud, WholeRoadOfOneCloudPrint) {
    startAuthenticated();
    sendPrint("J1");
    // While sent and not yet printing, the printer's idle report shows as preparing.
    adapter->sendSnapshot(report(0));
    EXPECT_EQ(last().ostrelStatusCode, 2);
    EXPECT_EQ(last().progressDetail, QStringLiteral("Preparing"));
    adapter->sendSnapshot(report(3));
    EXPECT_EQ(last().ostrelStatusCode, 3);
    adapter->sendSnapshot(report(15));
    adapter->sendSnapshot(report(15));
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 1));
    processEvents(200);
    ASSERT_EQ(jobs().size(), 1) << "completed is reported once";
    const Json job = payloadOf(jobs()[0]);
    EXPECT_EQ(job["state"], "completed");
    EXPECT_EQ(job["jobId"], "J1");
    EXPECT_EQ(job["printSeconds"], 600);
    EXPECT_EQ(job["filamentUsed"], 1234);
    EXPECT_TRUE(adapter->calls.contains(QStringLiteral("cleanupFinishedJobFile")));

    // The user clears the plate from the cloud.
    cloud.emitTo(QStringLiteral("bedclean"), Json::object());
    ASSERT_TRUE(waitUntil([&] { return adapter->calls.contains(QStringLiteral("confirmPrintRemoval")); }));
    ASSERT_TRUE(waitUntil([&] { return last().ostrelStatusCode == 0 && !last().jobId; }));
    adapter->sendSnapshot(report(0));
    processEvents(200);
    EXPECT_EQ(jobs().size(), 1) << "no second completion after the plate is cleared";
    // "Sending file to printer" went up while the file was being handed over.
    bool sawSending = false;
    for (const Json& status : cloud.events(QStringLiteral("status")))
        sawSending = sawSending || payloadOf(status).value("progressDetail", "") == "Sending file to printer";
    EXPECT_TRUE(sawSending);
}

TEST_F(SessionCloud, PrintThatThePrinterRefusesIsReportedCanceled) {
    startAuthenticated();
    sendPrint("J2");
    adapter->sendSnapshot(report(12));
    EXPECT_EQ(last().ostrelStatusCode, 0) << "the refusal is shown as idle";
    EXPECT_FALSE(last().jobId.has_value());
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 1));
    EXPECT_EQ(payloadOf(jobs()[0])["state"], "canceled");
    EXPECT_EQ(payloadOf(jobs()[0])["jobId"], "J2");
    EXPECT_TRUE(waitUntil([&] { return adapter->calls.contains(QStringLiteral("dismissTerminalState")); }));
    // An error after the print has started passes through unchanged.
    sendPrint("J3");
    adapter->sendSnapshot(report(3));
    adapter->sendSnapshot(report(12));
    EXPECT_EQ(last().ostrelStatusCode, 12);
}

TEST_F(SessionCloud, PrintThatNeverStartsIsCanceledAfterFiveMinutes) {
    startAuthenticated();
    sendPrint("J4");
    manual.advance(299s);
    adapter->sendSnapshot(report(0));
    EXPECT_EQ(last().ostrelStatusCode, 2);
    processEvents(100);
    EXPECT_TRUE(jobs().isEmpty());
    manual.advance(1s);
    adapter->sendSnapshot(report(0));
    EXPECT_EQ(last().ostrelStatusCode, 0);
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 1));
    EXPECT_EQ(payloadOf(jobs()[0])["state"], "canceled");
    EXPECT_EQ(lines(QStringLiteral("cloud print never started within 5 min")).size(), 1);
}

TEST_F(SessionCloud, FailedSendIsReportedCanceled) {
    startAuthenticated();
    adapter->startCloudPrintFailure =
        std::make_exception_ptr(RorediError(QStringLiteral("FTPS upload failed")));
    cloud.emitTo(QStringLiteral("print"), Json{{"jobId", "J5"}, {"gcodeFile", "x"}});
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 1));
    EXPECT_EQ(payloadOf(jobs()[0])["state"], "canceled");
    EXPECT_EQ(payloadOf(jobs()[0])["jobId"], "J5");
    EXPECT_EQ(lines(QStringLiteral("cloud print failed for ")).size(), 1);
    EXPECT_FALSE(last().jobId.has_value());
}

TEST_F(SessionCloud, TwoQuickDisconnectsRunOneRecoveryThatRestartsItsDelayOnce) {
    startAuthenticated();
    cloud.configure(Json{{"connect", "reject"}});
    session->onHubDisconnected(QStringLiteral("transport close"));
    session->onHubDisconnected(QStringLiteral("transport close"));
    processEvents(100);
    EXPECT_TRUE(session->recovering());
    EXPECT_EQ(last().cloudError, QStringLiteral("Ostrel Cloud connection lost \u2014 reconnecting\u2026"));
    const qint64 t0 = manual.monotonicMs();
    QList<qint64> attempts;
    const int before = lines(QStringLiteral("recovering Ostrel Cloud socket")).size();
    for (int step = 0; step < 160 && attempts.size() < 3; ++step) {
        advanceWithEvents(manual, 100ms, 100ms);
        processEvents(5);
        const int now = lines(QStringLiteral("recovering Ostrel Cloud socket")).size() - before;
        while (attempts.size() < now)
            attempts << manual.monotonicMs() - t0;
        // Let each failing attempt finish before time moves on.
        waitUntil(
            [&] {
                return lines(QStringLiteral("Ostrel recovery attempt failed")).size() +
                           lines(QStringLiteral("Ostrel Cloud reconnect failed")).size() >=
                       now;
            },
            3000);
    }
    ASSERT_EQ(attempts.size(), 3);
    // 2 s, then 2 s again (the second disconnect restarted the delay once), then 4 s.
    EXPECT_NEAR(attempts[0], 2000, 100);
    EXPECT_NEAR(attempts[1] - attempts[0], 2000, 100);
    EXPECT_NEAR(attempts[2] - attempts[1], 4000, 100);
}

TEST_F(SessionCloud, RejectedKeyStopsRecoveryUntilReconnect) {
    cloud.configure(Json{{"hello", "fail"}, {"helloMessage", "Invalid signature for this printer"}});
    makeSession();
    runTask(session->start());
    ASSERT_TRUE(waitUntil([&] { return session->keyRejected(); }));
    ASSERT_TRUE(waitUntil([&] { return !session->isCloudConnected() && last().cloudKeyRejected; }));
    EXPECT_EQ(last().cloudError, QStringLiteral("Registered to another computer"));
    EXPECT_EQ(lines(QStringLiteral("rejected this computer's key")).size(), 1);

    session->onHubDisconnected(QStringLiteral("io server disconnect"));
    processEvents(50);
    manual.advance(120s);
    processEvents(50);
    EXPECT_FALSE(session->recovering());
    EXPECT_TRUE(lines(QStringLiteral("recovering Ostrel Cloud socket")).isEmpty());

    cloud.configure(Json{{"hello", "normal"}});
    runTask(session->reconnectCloud(credentials));
    EXPECT_FALSE(session->keyRejected());
    EXPECT_TRUE(waitUntil([&] { return session->isCloudConnected(); }));
    EXPECT_FALSE(last().cloudKeyRejected);
}
