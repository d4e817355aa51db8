/*
 * Runs a printer session against a fake cloud server on loopback, with the fixture's manual clock
 * standing in for every delay. A test usually starts the session through startAuthenticated,
 * pushes printer reports through the fake adapter and cloud commands through emitTo, and then
 * checks four things: the events the cloud recorded, the state last published, the adapter's call
 * log and the application log. The cases cover registration and hello, a cloud print from start to
 * end, the five-minute start grace, reconnect recovery and its delays, job reports kept while the
 * cloud is gone, jobs sent again, and sessions ended while they wait. Tests that loop over cases
 * stop the previous session and clear the cloud records and the log first, and give each case its
 * own job or printer id.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "core/app_logger.h"
#include "core/task_runner.h"
#include "services/session_fixture.h"
#include "support/fake_ostrel_cloud.h"
#include "support/pending_task.h"
#include "support/temp_env.h"

namespace {

// A session against the fake Ostrel Cloud on loopback, with virtual time for every delay.
struct SessionCloud : testing::Test, SessionFixture {
    // The fake server; its recorded events are what most assertions read, and configure changes
    // how it answers connect, register and hello.
    FakeOstrelCloud cloud;
    // Kept as a member so the environment setting lasts for the whole test, not just for SetUp.
    std::unique_ptr<ScopedEnv> server;

    // The fake cloud must be listening before the environment variable can carry its URL, so it
    // starts first; a failed start aborts the test with the server's error text.
    void SetUp() override {
        QString error;
        cloud.pingIntervalMs = 3'600'000; // virtual time runs far ahead of the real pings
        ASSERT_TRUE(cloud.start(&error)) << error.toStdString();
        // Set before any test body calls makeSession, so every session in the test talks to this
        // fake cloud.
        server = std::make_unique<ScopedEnv>("ROREDI_STATUS_SERVER", cloud.url().toUtf8());
        credentials.email = QStringLiteral("me@example.com");
        credentials.pin = QStringLiteral("2468");
        // Cleared so that lines() counts only entries written by this test.
        AppLogger::instance().clear();
    }

    // A failed ASSERT in this helper returns from the helper only, so the calling test keeps
    // running after a hello that never succeeded.
    void startAuthenticated() {
        makeSession();
        runTask(session->start());
        ASSERT_TRUE(waitUntil([&] { return session->isCloudConnected(); })) << "hello did not succeed";
    }

    // The fixed 600 seconds and 1234 filament are what the job payloads are later checked against,
    // whatever the status code.
    PrinterRuntimeState report(int code) {
        PrinterRuntimeState s;
        s.ostrelStatusCode = code;
        s.printSeconds = 600;
        s.filamentUsed = 1234;
        return s;
    }

    // Recorded job events in the order the cloud got them, so jobs()[1] is always the second
    // report.
    QList<Json> jobs() const { return cloud.events(QStringLiteral("job")); }

    // The payload of a recorded event.
    static Json payloadOf(const Json& record) { return record.value("payload", Json::object()); }

    // The gcode URL points at a closed loopback port; the fake adapter only logs the call, so
    // nothing is fetched from it.
    void sendPrint(const char* jobId) {
        cloud.emitTo(QStringLiteral("print"),
                     Json{{"jobId", jobId}, {"gcodeFile", "http://127.0.0.1:9/a.gcode"}});
        // Waiting first for the adapter call and then for the job id to be published means the
        // handover has finished before the caller sends its first report.
        ASSERT_TRUE(
            waitUntil([&] { return adapter->calls.contains(QStringLiteral("startCloudPrint:") + jobId); }));
        ASSERT_TRUE(waitUntil([&] { return last().jobId == QString::fromUtf8(jobId); }));
    }

    // A plain substring match over every log entry, so callers pick text that no other log line
    // contains.
    QStringList lines(const QString& part) const {
        QStringList found;
        for (const QString& line : AppLogger::instance().entries())
            if (line.contains(part))
                found << line;
        return found;
    }
};

} // namespace

// A fresh config has no cloud serial, so the session registers before the hello and then saves the
// serial it was given.
TEST_F(SessionCloud, RegistersThenSaysHelloAndGoesOnline) {
    startAuthenticated();
    EXPECT_TRUE(config.registered);
    ASSERT_TRUE(config.cloudSerial.has_value());
    EXPECT_GE(configSaves, 1) << "the new cloud serial is saved";
    EXPECT_EQ(last().state, RorediConnectionState::online);
    EXPECT_EQ(cloudChanges.last(), true);
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("register"), 1));
    // Time for a second register to arrive, if one were sent; the count below must still be 1.
    processEvents(100);
    EXPECT_EQ(cloud.events(QStringLiteral("register")).size(), 1);
    // The camera feed is offered under the new cloud serial and the LAN serial.
    EXPECT_TRUE(mjpeg.feedNames().contains(*config.cloudSerial));
    EXPECT_TRUE(mjpeg.feedNames().contains(config.lanSerial));
}

// Follows one job from the print command through preparing, printing and completion to the plate
// being cleared, and checks that each step reports at most once.
TEST_F(SessionCloud, WholeRoadOfOneCloudPrint) {
    startAuthenticated();
    sendPrint("J1");
    // While sent and not yet printing, the printer's idle report shows as preparing.
    adapter->sendSnapshot(report(0));
    EXPECT_EQ(last().ostrelStatusCode, 2);
    EXPECT_EQ(last().progressDetail, QStringLiteral("Preparing"));
    adapter->sendSnapshot(report(3));
    EXPECT_EQ(last().ostrelStatusCode, 3);
    // Code 15 arrives twice, yet only one completion may be reported; the processEvents(200) below
    // gives a second report time to show up.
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
    // The job file is cleaned up only once the completion has been reported.
    EXPECT_TRUE(adapter->calls.contains(QStringLiteral("cleanupFinishedJobFile")));

    // The user clears the plate from the cloud.
    cloud.emitTo(QStringLiteral("bedclean"), Json::object());
    ASSERT_TRUE(waitUntil([&] { return adapter->calls.contains(QStringLiteral("confirmPrintRemoval")); }));
    // After the plate is cleared the session drops the job and shows idle without waiting for a
    // printer report.
    ASSERT_TRUE(waitUntil([&] { return last().ostrelStatusCode == 0 && !last().jobId; }));
    adapter->sendSnapshot(report(0));
    processEvents(200);
    EXPECT_EQ(jobs().size(), 1) << "no second completion after the plate is cleared";
    // "Sending file to printer" went up while the file was being handed over.
    bool sawSending = false;
    // The status text counts if it appears in any status event, since it shows only during the
    // handover and is soon replaced.
    for (const Json& status : cloud.events(QStringLiteral("status")))
        sawSending = sawSending || payloadOf(status).value("progressDetail", "") == "Sending file to printer";
    EXPECT_TRUE(sawSending);
}

// Code 12 before the printer has started the job is a refusal: the job is dropped, reported
// canceled, and the printer's terminal state is dismissed.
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

// The grace is 300 s: at 299 s an idle report is still shown as preparing (code 2) and nothing is
// reported; one second later the same report gives the job up.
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
    // Exactly one log line: the give-up is logged once, not on every later report.
    EXPECT_EQ(lines(QStringLiteral("cloud print never started within 5 min")).size(), 1);
}

// The start grace ends on the session's own timer: a printer that took the job and then says
// nothing more (out of reach, or silent) does not keep it "Preparing" for ever.
TEST_F(SessionCloud, PrintThatNeverStartsIsCanceledWhenTheGraceEndsWithoutAReport) {
    // Each case ends the printer's reports in a different way and says what, if anything, the
    // session's own grace timer must report.
    struct Case {
        const char* name;
        std::optional<int> reportBeforeSilence; // the printer's last word before it went quiet
        bool lanDownAtTheEnd;
        const char* expectedAtGraceEnd; // the job report, or "" for none
    };
    // Gives job ids G1 to G4, one per case.
    int n = 0;
    for (const Case& c :
         {Case{"no report at all", std::nullopt, false, "canceled"},
          Case{"idle, then silent", 0, false, "canceled"}, Case{"printing, then silent", 3, false, ""},
          Case{"the LAN link is down when the grace ends", 0, true, ""}}) {
        SCOPED_TRACE(c.name);
        const std::string jobId = "G" + std::to_string(++n);
        // The previous case's session is stopped and dropped so that its timers and job cannot act
        // in this case.
        if (session) {
            runTask(session->stop());
            session.reset();
        }
        cloud.clearRecords();
        AppLogger::instance().clear();
        startAuthenticated();
        sendPrint(jobId.c_str());
        if (c.reportBeforeSilence)
            adapter->sendSnapshot(report(*c.reportBeforeSilence));
        // 299 s in 1 s steps keeps the session's timer just short of the grace end.
        advanceWithEvents(manual, 299s, 1s);
        processEvents(50);
        EXPECT_TRUE(jobs().isEmpty());
        // The preparing mask applies only while the printer has said nothing or only idle; after
        // code 3 the job is printing and shows as such.
        if (!c.reportBeforeSilence || *c.reportBeforeSilence == 0) {
            EXPECT_EQ(last().ostrelStatusCode, 2) << "still preparing";
        }
        // With the LAN link down when the grace ends, the timer reports nothing, because it cannot
        // tell whether the printer started the job.
        if (c.lanDownAtTheEnd)
            runTask(adapter->disconnect());
        // This last second crosses 300 s, so the session's own timer fires with no printer report
        // at all.
        advanceWithEvents(manual, 1s, 100ms);
        processEvents(100);
        if (*c.expectedAtGraceEnd) {
            ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 1));
            EXPECT_EQ(payloadOf(jobs()[0])["state"], c.expectedAtGraceEnd);
            EXPECT_EQ(payloadOf(jobs()[0])["jobId"], jobId);
            EXPECT_EQ(last().ostrelStatusCode, 0);
            EXPECT_FALSE(last().jobId.has_value());
            EXPECT_EQ(lines(QStringLiteral("cloud print never started within 5 min")).size(), 1);
        } else {
            EXPECT_TRUE(jobs().isEmpty());
        }
        if (c.lanDownAtTheEnd) {
            // Back on the LAN and idle: the job is given up on that report.
            adapter->sendSnapshot(report(0));
            ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 1));
            EXPECT_EQ(payloadOf(jobs()[0])["state"], "canceled");
        }
        // Nothing more later: a given-up job stays reported once, a running one waits for its end.
        const bool givenUp = *c.expectedAtGraceEnd || c.lanDownAtTheEnd;
        // Ten more minutes in 10 s steps, plus an extra idle report where the job was given up,
        // check that nothing is reported a second time.
        advanceWithEvents(manual, 10min, 10s);
        if (givenUp)
            adapter->sendSnapshot(report(0));
        processEvents(200);
        EXPECT_EQ(jobs().size(), givenUp ? 1 : 0);
    }
}

// Sent directly, not through sendPrint, because a failed handover never publishes the job id that
// sendPrint waits for.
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

// Every connect is rejected, so each recovery attempt fails. The two disconnects must start a
// single recovery, and they restart its first delay only once.
TEST_F(SessionCloud, TwoQuickDisconnectsRunOneRecoveryThatRestartsItsDelayOnce) {
    startAuthenticated();
    cloud.configure(Json{{"connect", "reject"}});
    session->onHubDisconnected(QStringLiteral("transport close"));
    session->onHubDisconnected(QStringLiteral("transport close"));
    processEvents(100);
    EXPECT_TRUE(session->recovering());
    EXPECT_EQ(last().cloudError, QStringLiteral("Ostrel Cloud connection lost \u2014 reconnecting\u2026"));
    // Attempt times are taken relative to this point, in the 100 ms steps of the loop below, so
    // each is accurate to one step.
    const qint64 t0 = manual.monotonicMs();
    QList<qint64> attempts;
    // Baseline count, so that only attempts after the disconnects are counted.
    const int before = lines(QStringLiteral("recovering Ostrel Cloud socket")).size();
    // At most 160 steps of 100 ms, which is 16 s of virtual time; the expected attempts at about
    // 2, 4 and 8 s fit well inside that.
    for (int step = 0; step < 160 && attempts.size() < 3; ++step) {
        advanceWithEvents(manual, 100ms, 100ms);
        processEvents(5);
        const int now = lines(QStringLiteral("recovering Ostrel Cloud socket")).size() - before;
        // If more than one new attempt shows up in a step, each one gets the same time.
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

// A hello that fails with this message marks the key as rejected. From then on neither a
// disconnect nor two minutes of time starts a recovery; only an explicit reconnect does.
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
    // 120 s is far beyond the 2 s and 4 s recovery delays measured above, so any recovery would
    // have started by now.
    manual.advance(120s);
    processEvents(50);
    EXPECT_FALSE(session->recovering());
    EXPECT_TRUE(lines(QStringLiteral("recovering Ostrel Cloud socket")).isEmpty());

    cloud.configure(Json{{"hello", "normal"}});
    // The reconnect is what clears the rejected flag, before the new hello succeeds.
    runTask(session->reconnectCloud(credentials));
    EXPECT_FALSE(session->keyRejected());
    EXPECT_TRUE(waitUntil([&] { return session->isCloudConnected(); }));
    EXPECT_FALSE(last().cloudKeyRejected);
}

// ---- every failed connect recovers ---------------------------------------------------------------

namespace {

// One way a connect can fail, and whether the session is expected to recover from it.
struct FailedConnect {
    const char* name;
    Json failure;            // the cloud's behaviour while it fails
    // Left at zero for failures that end the attempt at once; only silent steps need virtual time
    // to pass.
    Duration timeout{};      // virtual time until the attempt gives up (a silent cloud)
    const char* waitEvent;   // the event the silent cloud receives before timing out
    bool brokenKeys = false; // the stored key pair cannot be read
    // False only for the refused key, which the session does not retry.
    bool recovers = true;
};

} // namespace

// Every failure that is not a refused key must leave the session recovering, and its first retry
// two seconds later must connect once the cloud is healthy again.
TEST_F(SessionCloud, EveryFailedConnectRecoversButARefusedKey) {
    const FailedConnect cases[] = {
        {"connect error", Json{{"connect", "reject"}}, {}, nullptr},
        {"register time-out", Json{{"register", "silent"}}, 30s, "register"},
        {"hello time-out", Json{{"hello", "silent"}}, 30s, "hello"},
        {"refused hello", Json{{"hello", "fail"}, {"helloMessage", "server busy"}}, {}, nullptr},
        {"refused register", Json{{"register", "fail"}, {"registerReason", "try later"}}, {}, nullptr},
        {"unreadable key", Json::object(), {}, nullptr, true},
        {"refused key",
         Json{{"hello", "fail"}, {"helloMessage", "Invalid signature for this printer"}},
         {},
         nullptr,
         false,
         false},
    };
    int n = 0;
    for (const FailedConnect& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new printer id and LAN serial, so key files and registration from
        // earlier cases cannot be reused.
        config = PrinterConfig();
        config.id = QStringLiteral("printer-%1").arg(++n);
        config.type = PrinterType::bambu;
        config.lanSerial = QStringLiteral("01S00C12345678%1").arg(n);
        config.ipAddress = QStringLiteral("127.0.0.1");
        // Both key files are filled with junk and the config claims a registration, so the session
        // tries to load the keys instead of registering.
        if (c.brokenKeys) {
            config.registered = true;
            config.cloudSerial = QStringLiteral("OC-BROKEN");
            for (bool pub : {true, false}) {
                QFile file(store.keyFile(config.id, pub));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                file.write("not a key");
            }
        }
        // Healthy settings go in first and the case's failure second, so a failure set by an
        // earlier case does not carry over.
        cloud.configure(Json{{"connect", "accept"}, {"register", "normal"}, {"hello", "normal"}});
        cloud.configure(c.failure);
        cloud.clearRecords();
        AppLogger::instance().clear();
        makeSession();
        // Started without waiting, because the silent cases need virtual time to pass while start
        // is still in its register or hello.
        auto started = startTask(session->start());
        if (c.waitEvent) {
            ASSERT_TRUE(cloud.waitForEvents(QString::fromUtf8(c.waitEvent), 1));
            // Records are cleared once the silent step is reached, so that later waits see only
            // new events.
            cloud.clearRecords();
            manual.advance(c.timeout);
        }
        ASSERT_TRUE(waitUntil([&] { return started.done(); }));
        EXPECT_FALSE(session->isCloudConnected());
        if (!c.recovers) {
            EXPECT_FALSE(session->recovering());
            // Ten seconds in 1 s steps passes the first 2 s retry delay, and still no recovery may
            // start.
            advanceWithEvents(manual, 10s, 1s);
            EXPECT_TRUE(lines(QStringLiteral("recovering Ostrel Cloud socket")).isEmpty());
        } else {
            EXPECT_TRUE(session->recovering());
            EXPECT_TRUE(last().cloudError.has_value());
            // The cloud is healthy again (and the broken keys are gone): the next attempt, 2 s
            // later, connects.
            cloud.configure(Json{{"connect", "accept"}, {"register", "normal"}, {"hello", "normal"}});
            if (c.brokenKeys) {
                // The junk keys are removed and the registration dropped, so the retry registers
                // afresh instead of failing on the same files.
                QFile::remove(store.keyFile(config.id, true));
                QFile::remove(store.keyFile(config.id, false));
                config.registered = false;
            }
            // 1.9 s must not yet trigger the retry; the next 100 ms brings it to exactly the 2 s
            // delay.
            manual.advance(1900ms);
            processEvents(20);
            EXPECT_TRUE(lines(QStringLiteral("recovering Ostrel Cloud socket")).isEmpty()) << "too early";
            manual.advance(100ms);
            EXPECT_TRUE(waitUntil([&] { return session->isCloudConnected(); }, 10000));
            EXPECT_TRUE(
                waitUntil([&] { return !lines(QStringLiteral("Ostrel Cloud recovery OK")).isEmpty(); }));
            // One recovery attempt, and it succeeded, so no second attempt followed.
            EXPECT_EQ(lines(QStringLiteral("recovering Ostrel Cloud socket")).size(), 1);
            EXPECT_FALSE(last().cloudError.has_value());
        }
        runTask(session->stop());
        session.reset();
        processEvents(20);
    }
}

// ---- job reports wait for the cloud ----------------------------------------------------------------

TEST_F(SessionCloud, JobReportsWaitForTheCloudAcrossDropsAndRestarts) {
    // A completion reported while the cloud is gone is kept in a file under the printer directory,
    // sent once after the next hello, and kept across a stop and restart of the session.
    startAuthenticated();
    sendPrint("J1");
    adapter->sendSnapshot(report(3));

    // The cloud goes away; the print finishes while it is gone.
    cloud.configure(Json{{"connect", "reject"}});
    cloud.drop(QStringLiteral("close"));
    ASSERT_TRUE(waitUntil([&] { return session->recovering() && !session->isCloudConnected(); }));
    // Code 0 after code 3 ends the job as completed, but the report has to wait in the queue.
    adapter->sendSnapshot(report(0));
    processEvents(50);
    EXPECT_TRUE(jobs().isEmpty());
    ASSERT_EQ(session->unsentJobReports().size(), 1);
    EXPECT_EQ(session->unsentJobReports()[0],
              (JobReport{QStringLiteral("completed"), QStringLiteral("J1"), 600, 1234}));
    EXPECT_EQ(lines(QStringLiteral("job completed jobId=J1 kept until Ostrel Cloud is back")).size(), 1);
    EXPECT_TRUE(lines(QStringLiteral(": job completed jobId=J1 printSeconds")).isEmpty())
        << "nothing is logged as sent";
    const QString file = session->printerDirectory() + QLatin1Char('/') + JobReportQueue::fileName();
    EXPECT_TRUE(QFile::exists(file));

    // Back after the recovery's next attempt: the report goes out once, after the hello.
    cloud.configure(Json{{"connect", "accept"}});
    // 2 s is the first recovery delay, so this attempt is the one that reconnects.
    advanceWithEvents(manual, 2s, 100ms);
    ASSERT_TRUE(waitUntil([&] { return session->isCloudConnected(); }));
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 1));
    processEvents(100);
    ASSERT_EQ(jobs().size(), 1);
    EXPECT_EQ(payloadOf(jobs()[0])["state"], "completed");
    EXPECT_EQ(payloadOf(jobs()[0])["jobId"], "J1");
    EXPECT_EQ(payloadOf(jobs()[0])["printSeconds"], 600);
    EXPECT_EQ(lines(QStringLiteral(": job completed jobId=J1 printSeconds=600")).size(), 1);
    EXPECT_TRUE(session->unsentJobReports().isEmpty());
    EXPECT_FALSE(QFile::exists(file));
    // The record scan stops at the first job event, so the flag is true only if a hello came
    // before it.
    bool helloBeforeJob = false;
    for (const Json& r : cloud.records()) {
        if (r.value("event", "") == "hello")
            helloBeforeJob = true;
        if (r.value("event", "") == "job")
            break;
    }
    EXPECT_TRUE(helloBeforeJob);

    // A report kept while the cloud is gone survives a restart of the bridge.
    sendPrint("J2");
    adapter->sendSnapshot(report(3));
    cloud.configure(Json{{"connect", "reject"}});
    cloud.drop(QStringLiteral("close"));
    ASSERT_TRUE(waitUntil([&] { return !session->isCloudConnected(); }));
    adapter->sendSnapshot(report(0));
    // The session is stopped with the report still queued; the file must remain for the next
    // session to send.
    runTask(session->stop());
    session.reset();
    EXPECT_TRUE(QFile::exists(file));
    cloud.configure(Json{{"connect", "accept"}});
    startAuthenticated();
    // The new session sends the kept J2 report after its own hello, so it is the second job event
    // overall.
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 2));
    processEvents(200);
    ASSERT_EQ(jobs().size(), 2);
    EXPECT_EQ(payloadOf(jobs()[1])["jobId"], "J2");
    EXPECT_EQ(payloadOf(jobs()[1])["state"], "completed");
    EXPECT_FALSE(QFile::exists(file));
}

// ---- cancel, time-lapse and reconnect around a cloud print ----------------------------------------

TEST_F(SessionCloud, ACancelDuringTheSendStopsThePrintAndReportsItOnce) {
    // The handover takes 10 s of virtual time, so the cancel arrives while the printer has not yet
    // accepted the job.
    prepareAdapter = [](FakePrinterAdapter& a) { a.startCloudPrintDelay = 10s; };
    startAuthenticated();
    cloud.emitTo(QStringLiteral("print"), Json{{"jobId", "J1"}, {"gcodeFile", "x"}});
    ASSERT_TRUE(waitUntil([&] { return adapter->calls.contains(QStringLiteral("startCloudPrint:J1")); }));
    cloud.emitTo(QStringLiteral("cancel"), Json::object());
    // The cancel reaches the printer and is reported right away, without waiting for the handover
    // to end.
    ASSERT_TRUE(waitUntil([&] { return adapter->calls.contains(QStringLiteral("cancel")); }));
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 1));

    // The printer accepts the job only now: it is stopped at once.
    manual.advance(10s);
    ASSERT_TRUE(waitUntil([&] { return adapter->calls.count(QStringLiteral("cancel")) == 2; }));
    // Nothing may come between the end of the handover and the second cancel.
    EXPECT_EQ(adapter->calls.indexOf(QStringLiteral("startCloudPrint done")),
              adapter->calls.lastIndexOf(QStringLiteral("cancel")) - 1);
    adapter->sendSnapshot(report(0));
    EXPECT_EQ(last().ostrelStatusCode, 0) << "no Preparing mask after a cancel";
    // Two seconds later the printer's terminal state has been dismissed.
    manual.advance(2s);
    EXPECT_TRUE(adapter->calls.contains(QStringLiteral("dismissTerminalState")));
    processEvents(200);
    ASSERT_EQ(jobs().size(), 1) << "canceled once";
    EXPECT_EQ(payloadOf(jobs()[0])["state"], "canceled");
    EXPECT_EQ(payloadOf(jobs()[0])["jobId"], "J1");

    // The next cloud print is not refused as busy and ends as usual.
    adapter->startCloudPrintDelay.reset();
    sendPrint("J2");
    adapter->sendSnapshot(report(3));
    adapter->sendSnapshot(report(0));
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 2));
    processEvents(200);
    ASSERT_EQ(jobs().size(), 2);
    EXPECT_EQ(payloadOf(jobs()[1])["state"], "completed");
    EXPECT_EQ(payloadOf(jobs()[1])["jobId"], "J2");
}

// Time-lapse is switched on right before the handover; if that fails, the failure is logged and
// the print is still sent.
TEST_F(SessionCloud, AFailingTimeLapseIsLoggedAndThePrintGoesOn) {
    prepareAdapter = [](FakePrinterAdapter& a) {
        a.enableTimelapseFailure = std::make_exception_ptr(RorediError(QStringLiteral("no SD card")));
    };
    startAuthenticated();
    sendPrint("J1");
    EXPECT_EQ(adapter->calls.indexOf(QStringLiteral("timelapse:on")),
              adapter->calls.indexOf(QStringLiteral("startCloudPrint:J1")) - 1);
    EXPECT_EQ(lines(QStringLiteral("time-lapse setting failed: no SD card")).size(), 1);
    adapter->sendSnapshot(report(0));
    // The job is still followed: an idle report shows as preparing and reports nothing.
    EXPECT_EQ(last().ostrelStatusCode, 2);
    processEvents(100);
    EXPECT_TRUE(jobs().isEmpty());
}

// A cloud reconnect makes a new cloud client, which must take over the running job and its
// printing flag.
TEST_F(SessionCloud, TheFollowedJobGoesOnAcrossACloudReconnect) {
    startAuthenticated();
    sendPrint("J1");
    adapter->sendSnapshot(report(3));
    runTask(session->reconnectCloud(credentials));
    ASSERT_TRUE(waitUntil([&] { return session->isCloudConnected(); }));
    EXPECT_EQ(session->cloudClient()->jobId(), QStringLiteral("J1"));
    EXPECT_TRUE(session->cloudClient()->printing());
    // A cancel through the new connection is reported for the job.
    cloud.emitTo(QStringLiteral("cancel"), Json::object());
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 1));
    EXPECT_EQ(payloadOf(jobs()[0])["state"], "canceled");
    EXPECT_EQ(payloadOf(jobs()[0])["jobId"], "J1");
}

// A printer that says nothing after taking a job (out of reach, or silent) is still busy with it: a
// second cloud print is refused and reported, and the first one is not forgotten. Before, the cloud
// client counted the printer busy only from its next report, and a new client (after a cloud
// reconnect) not at all, so the second print was sent and the first job was never reported.
TEST_F(SessionCloud, APrinterThatSaysNothingMoreStaysBusyWithItsJob) {
    // startedBeforeSilence sends code 3 before the second print arrives; reconnect replaces the
    // cloud connection before it.
    struct Case {
        const char* name;
        bool startedBeforeSilence;
        bool reconnect;
    };
    // Makes the pairs A1 and B1, A2 and B2, A3 and B3.
    int n = 0;
    for (const Case& c : {Case{"handed over, no report since", false, false},
                          Case{"printing, then a new cloud connection", true, true},
                          Case{"handed over, then a new cloud connection", false, true}}) {
        SCOPED_TRACE(c.name);
        // Job ids of their own: a session remembers the jobs it reported.
        const std::string first = "A" + std::to_string(++n);
        const std::string second = "B" + std::to_string(n);
        if (session) {
            runTask(session->stop());
            session.reset();
        }
        cloud.clearRecords();
        startAuthenticated();
        sendPrint(first.c_str());
        if (c.startedBeforeSilence)
            adapter->sendSnapshot(report(3));
        if (c.reconnect) {
            runTask(session->reconnectCloud(credentials));
            ASSERT_TRUE(waitUntil([&] { return session->isCloudConnected(); }));
        }
        // The first job is still unfinished, so this print is refused and reported canceled
        // without being handed to the printer.
        cloud.emitTo(QStringLiteral("print"), Json{{"jobId", second}, {"gcodeFile", "x"}});
        ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 1));
        EXPECT_EQ(payloadOf(jobs()[0])["state"], "canceled");
        EXPECT_EQ(payloadOf(jobs()[0])["jobId"], second);
        EXPECT_FALSE(
            adapter->calls.contains(QStringLiteral("startCloudPrint:") + QString::fromStdString(second)));
        // The printer speaks again: the first job ends and is reported once.
        adapter->sendSnapshot(report(3));
        adapter->sendSnapshot(report(15));
        ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 2));
        processEvents(200);
        ASSERT_EQ(jobs().size(), 2);
        EXPECT_EQ(payloadOf(jobs()[1])["state"], "completed");
        EXPECT_EQ(payloadOf(jobs()[1])["jobId"], first);
    }
}

// The cloud may send a job again (it saw no answer, or it lost the link). Every job gets one answer,
// through the same queue as the session's other reports, however often and over whichever
// connection it comes; a job the cloud already has its answer for is never started afterwards.
TEST_F(SessionCloud, AJobSentAgainIsAnsweredOnceAndNeverStartedAfterItsAnswer) {
    // B is refused once and reported once. Its later repeats, including one over a new connection,
    // are only logged as ignored.
    startAuthenticated();
    sendPrint("A");
    adapter->sendSnapshot(report(3));

    // Busy with A: B is refused, then sent again, also over a new connection.
    cloud.emitTo(QStringLiteral("print"), Json{{"jobId", "B"}, {"gcodeFile", "x"}});
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 1));
    // The wait below checks for the second print log line, so this repeat is handled before the
    // reconnect.
    cloud.emitTo(QStringLiteral("print"), Json{{"jobId", "B"}, {"gcodeFile", "x"}});
    ASSERT_TRUE(
        waitUntil([&] { return lines(QStringLiteral("print command from cloud jobId=B")).size() == 2; }));
    runTask(session->reconnectCloud(credentials));
    ASSERT_TRUE(waitUntil([&] { return session->isCloudConnected(); }));
    cloud.emitTo(QStringLiteral("print"), Json{{"jobId", "B"}, {"gcodeFile", "x"}});
    ASSERT_TRUE(
        waitUntil([&] { return lines(QStringLiteral("print command from cloud jobId=B")).size() == 3; }));
    processEvents(200);
    ASSERT_EQ(jobs().size(), 1);
    EXPECT_EQ(payloadOf(jobs()[0])["jobId"], "B");
    EXPECT_EQ(payloadOf(jobs()[0])["state"], "canceled");
    EXPECT_EQ(lines(QStringLiteral("refusing print jobId=B")).size(), 1);
    // Two ignored repeats: the second send and the one over the new connection.
    EXPECT_EQ(
        lines(QStringLiteral("ignoring repeated print for jobId=B \u2014 it was already reported")).size(),
        2);

    // A ends; the printer is free. Neither B (answered "canceled") nor A (answered "completed")
    // is printed when the cloud sends it again.
    adapter->sendSnapshot(report(15));
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 2));
    cloud.emitTo(QStringLiteral("bedclean"), Json::object());
    ASSERT_TRUE(waitUntil([&] { return adapter->calls.contains(QStringLiteral("confirmPrintRemoval")); }));
    adapter->sendSnapshot(report(0));
    // With the printer free, B and A are sent again and must both be ignored, since each already
    // has its answer.
    for (const char* again : {"B", "A"}) {
        cloud.emitTo(QStringLiteral("print"), Json{{"jobId", again}, {"gcodeFile", "x"}});
        // B already has two ignored lines from above, so its threshold is 3; A's is 1.
        ASSERT_TRUE(waitUntil([&] {
            return lines(QStringLiteral("ignoring repeated print for jobId=") + QLatin1String(again))
                       .size() >= 1 + (QLatin1String(again) == QLatin1String("B") ? 2 : 0);
        }));
    }
    processEvents(200);
    // The only handover in the whole test is A's.
    EXPECT_EQ(adapter->calls.filter(QStringLiteral("startCloudPrint:")), QStringList{"startCloudPrint:A"});
    ASSERT_EQ(jobs().size(), 2);
    EXPECT_EQ(payloadOf(jobs()[1])["jobId"], "A");
    EXPECT_EQ(payloadOf(jobs()[1])["state"], "completed");

    // A new job still prints.
    sendPrint("C");
}

// A cloud cancel that comes while the finished job's report is still being followed up (the
// time-lapse is fetched after the "completed" report) does not report the job a second time.
TEST_F(SessionCloud, ACancelRightAfterTheCompletionReportsNothingMore) {
    // The time-lapse fetch takes 10 s, so the cancel arrives after the completion report but while
    // that fetch is still running.
    prepareAdapter = [](FakePrinterAdapter& a) { a.timelapseDelay = 10s; };
    startAuthenticated();
    sendPrint("J1");
    adapter->sendSnapshot(report(3));
    adapter->sendSnapshot(report(15));
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("job"), 1));
    ASSERT_TRUE(waitUntil([&] { return adapter->calls.contains(QStringLiteral("fetchTimelapse")); }));
    cloud.emitTo(QStringLiteral("cancel"), Json::object());
    ASSERT_TRUE(waitUntil([&] { return adapter->calls.contains(QStringLiteral("cancel")); }));
    // 12 s in half-second steps lets the fetch finish; still only the completion may be reported.
    advanceWithEvents(manual, 12s, 500ms);
    processEvents(200);
    ASSERT_EQ(jobs().size(), 1);
    EXPECT_EQ(payloadOf(jobs()[0])["state"], "completed");
    EXPECT_EQ(payloadOf(jobs()[0])["jobId"], "J1");
}

// ---- stop ------------------------------------------------------------------------------------------

TEST_F(SessionCloud, StopCompletesWhenTheDriverFailsToClose) {
    // The adapter's disconnect throws, yet stop still clears the published state, reports the
    // cloud as disconnected, logs the failure and closes the cloud link.
    startAuthenticated();
    adapter->disconnectFailure = std::make_exception_ptr(RorediError(QStringLiteral("socket stuck")));
    runTask(session->stop());
    EXPECT_EQ(last(), PrinterRuntimeState::empty());
    EXPECT_FALSE(session->isCloudConnected());
    EXPECT_EQ(cloudChanges.last(), false);
    EXPECT_EQ(lines(QStringLiteral("closing the printer link failed: socket stuck")).size(), 1);
    EXPECT_TRUE(cloud.waitForRecord([](const Json& r) { return r["type"] == "disconnected"; }))
        << "the cloud link is closed";
}

// ---- destroyed or stopped while suspended -------------------------------------------------------------

TEST_F(SessionCloud, ASessionEndedWhileSuspendedDoesNothingMore) {
    // Each case leaves a session waiting inside some step, then destroys or stops it, and checks
    // that two minutes of virtual time bring no new published state, log line or cloud connection.
    enum class End { destroy, stop };
    struct Case {
        const char* name;
        std::function<void(SessionCloud&)> suspend; // leaves the session suspended
        End end;
    };
    // The 5 s connect delay holds start inside the LAN connect, since start is not awaited here.
    const auto inLanConnect = [](SessionCloud& t) {
        t.prepareAdapter = [](FakePrinterAdapter& a) { a.connectDelay = 5s; };
        t.makeSession();
        spawn(t.session->start(), QStringLiteral("start"));
    };
    // One queued connect failure makes start return with a LAN retry pending.
    const auto inLanRetry = [](SessionCloud& t) {
        t.prepareAdapter = [](FakePrinterAdapter& a) {
            a.connectFailures.push_back(std::make_exception_ptr(RorediError(QStringLiteral("down"))));
        };
        t.makeSession();
        runTask(t.session->start());
        ASSERT_TRUE(t.session->lanRetryPending());
    };
    // Rejected connects make start return with a cloud recovery under way.
    const auto inRecovery = [](SessionCloud& t) {
        t.cloud.configure(Json{{"connect", "reject"}});
        t.makeSession();
        runTask(t.session->start());
        ASSERT_TRUE(t.session->recovering());
    };
    // A silent hello holds start in the hello, once the cloud has seen it.
    const auto inHello = [](SessionCloud& t) {
        t.cloud.configure(Json{{"hello", "silent"}});
        t.makeSession();
        spawn(t.session->start(), QStringLiteral("start"));
        ASSERT_TRUE(t.cloud.waitForEvents(QStringLiteral("hello"), 1));
    };
    // The print command is left running inside the 5 s handover.
    const auto inSend = [](SessionCloud& t) {
        t.prepareAdapter = [](FakePrinterAdapter& a) { a.startCloudPrintDelay = 5s; };
        t.startAuthenticated();
        spawn(t.session->handleCommand(QStringLiteral("print"), Json{{"jobId", "J1"}}),
              QStringLiteral("print"));
    };
    const Case cases[] = {
        {"destroyed in the LAN connect", inLanConnect, End::destroy},
        {"stopped in the LAN connect", inLanConnect, End::stop},
        {"destroyed waiting for the LAN retry", inLanRetry, End::destroy},
        {"destroyed in the cloud recovery", inRecovery, End::destroy},
        {"stopped in the cloud recovery", inRecovery, End::stop},
        {"destroyed in the hello", inHello, End::destroy},
        {"stopped in the hello", inHello, End::stop},
        {"destroyed while a print is sent", inSend, End::destroy},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new printer id and a cleared registration make each case register again, and cloud
        // settings and adapter setup from the previous case are reset.
        config.id = QStringLiteral("suspended-%1").arg(++n);
        config.cloudSerial.reset();
        config.registered = false;
        cloud.configure(Json{{"connect", "accept"}, {"hello", "normal"}});
        AppLogger::instance().clear();
        prepareAdapter = nullptr;
        c.suspend(*this);
        if (c.end == End::destroy) {
            session.reset();
        } else {
            runTask(session->stop());
        }
        // Counts taken after the end; the local name hides the fixture's published list, hence
        // this-> below.
        const int published = this->published.size();
        const int logLines = AppLogger::instance().entries().size();
        const int connections = cloud.count(QStringLiteral("connected"));
        // 120 s in 1 s steps passes every delay used above: the 5 s waits, the retry delays and
        // the hello wait.
        advanceWithEvents(manual, 120s, 1s);
        processEvents(50);
        EXPECT_EQ(this->published.size(), published);
        // On failure the message shows the last log line, which is the one written after the end.
        EXPECT_EQ(AppLogger::instance().entries().size(), logLines)
            << AppLogger::instance().entries().last().toStdString();
        EXPECT_EQ(cloud.count(QStringLiteral("connected")), connections);
        // After a stop the session object still exists, so it is dropped here; in the destroy
        // cases this changes nothing.
        session.reset();
        processEvents(20);
    }
}
