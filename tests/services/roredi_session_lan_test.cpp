/*
 * Drives a RorediSession over the fixture's fake driver and virtual clock and checks its LAN side:
 * the reconnect back-off and its manual reset, refused codes, missing cloud credentials, stop, a
 * throwing driver factory, command mapping, the delayed dismissal after cancel, the stored
 * plate-cleared key, and how detected or saved models reach the config and the camera feed. Tests
 * set prepareAdapter before makeSession, await start through runTask and move time only with
 * manual.advance, so every timer fires exactly at the instant a test asserts.
 */
#include <gtest/gtest.h>

#include "core/app_logger.h"
#include "ostrel/lan_mjpeg_feed.h"
#include "printers/access_code_rejected.h"
#include "services/session_fixture.h"

namespace {

struct SessionLan : testing::Test, SessionFixture {};

// Builds the exception the fake's connect rethrows for a refused access code; each call makes a
// new exception object.
std::exception_ptr rejected() {
    return std::make_exception_ptr(AccessCodeRejected(QStringLiteral("AccessCodeRejected")));
}

} // namespace

TEST_F(SessionLan, RefusedAccessCodeShowsOfflineAndRetriesWithGrowingDelay) {
    // Five refusals: the first connect and the first four retries use them up, so the fifth retry,
    // which is the sixth connect, finds the list empty and succeeds.
    prepareAdapter = [](FakePrinterAdapter& a) {
        for (int i = 0; i < 5; ++i)
            a.connectFailures.push_back(rejected());
    };
    makeSession();
    runTask(session->start());
    ASSERT_EQ(adapter->calls.count(QStringLiteral("connect")), 1);
    EXPECT_TRUE(last().accessCodeRejected);
    EXPECT_EQ(last().state, RorediConnectionState::offline);

    // Retries after 15, 30, 60, 120 and then every 120 seconds.
    const int waits[] = {15, 30, 60, 120, 120};
    int attempts = 1;
    for (int wait : waits) {
        // Stopping 1 ms short of each wait shows the retry does not fire early, and the following
        // 1 ms must add exactly one connect. The waits add up to 15, 45, 105, 225 and 345 s after
        // start.
        manual.advance(std::chrono::seconds(wait) - 1ms);
        EXPECT_EQ(adapter->calls.count(QStringLiteral("connect")), attempts)
            << "too early before " << wait << "s";
        manual.advance(1ms);
        ++attempts;
        EXPECT_EQ(adapter->calls.count(QStringLiteral("connect")), attempts) << "after " << wait << "s";
    }
    // The sixth attempt succeeds: the flag clears and no more retries are scheduled.
    EXPECT_FALSE(last().accessCodeRejected);
    EXPECT_TRUE(last().lanConnected);
    EXPECT_FALSE(session->lanRetryPending());
}

TEST_F(SessionLan, RetryLanNowCutsTheBackOffShortAndResetsIt) {
    prepareAdapter = [](FakePrinterAdapter& a) {
        a.connectFailures = {std::make_exception_ptr(RorediError(QStringLiteral("no route"))),
                             std::make_exception_ptr(RorediError(QStringLiteral("no route"))),
                             std::make_exception_ptr(RorediError(QStringLiteral("no route")))};
    };
    makeSession();
    runTask(session->start());
    manual.advance(15s);
    // Two failures so far, from start and the 15 s retry, have doubled the delay twice: 15, 30, 60
    // s.
    EXPECT_EQ(session->retryDelay(), 60s);
    // retryLanNow connects at once instead of waiting out the 60 s, and this third connect uses
    // the last queued error.
    session->retryLanNow();
    EXPECT_EQ(adapter->calls.count(QStringLiteral("connect")), 3);
    EXPECT_FALSE(last().accessCodeRejected) << "a plain network error is not a refused code";
    EXPECT_EQ(session->retryDelay(), 30s) << "reset to 15 s, then doubled after the failure";
}

TEST_F(SessionLan, EmptyPinKeepsTheLanUpAndAsksForCredentials) {
    // Only the email is set, yet the state and the log below still treat the credentials as not
    // configured, so a missing PIN is enough.
    credentials.email = QStringLiteral("me@example.com");
    AppLogger::instance().clear();
    makeSession();
    runTask(session->start());
    const PrinterRuntimeState s = last();
    EXPECT_TRUE(s.lanConnected);
    EXPECT_EQ(s.state, RorediConnectionState::lanOnly);
    EXPECT_EQ(s.cloudError,
              QStringLiteral("Ostrel Cloud email and PIN not configured \u2014 open Credentials"));
    EXPECT_FALSE(session->isCloudConnected());
    EXPECT_TRUE(AppLogger::instance().entries().last().contains(
        QStringLiteral("Ostrel Cloud registration skipped for 01S00C123456789: email and PIN are empty.")));
    // Snapshots keep flowing with the credentials error attached.
    PrinterRuntimeState report;
    report.ostrelStatusCode = 3;
    // A driver snapshot replaces the published state, and the session attaches its cloud error to
    // it again.
    adapter->sendSnapshot(report);
    EXPECT_EQ(last().ostrelStatusCode, 3);
    EXPECT_EQ(last().cloudError, s.cloudError);
}

TEST_F(SessionLan, StopPublishesTheEmptyStateAndCancelsRetries) {
    prepareAdapter = [](FakePrinterAdapter& a) {
        a.connectFailures = {std::make_exception_ptr(RorediError(QStringLiteral("down")))};
    };
    makeSession();
    runTask(session->start());
    EXPECT_TRUE(session->lanRetryPending());
    runTask(session->stop());
    // stop publishes the empty state, leaves no pending timer and drops the adapter, so nothing
    // from the old connection outlives it.
    EXPECT_EQ(last(), PrinterRuntimeState::empty());
    EXPECT_EQ(manual.pendingTimers(), 0);
    EXPECT_EQ(session->adapter(), nullptr);
}

TEST_F(SessionLan, CommandTableReachesTheDriver) {
    makeSession();
    runTask(session->start());
    adapter->calls.clear();
    runTask(session->handleCommand(QStringLiteral("pause"), Json{{"type", "filament"}}));
    runTask(session->handleCommand(QStringLiteral("pause"), Json::object()));
    runTask(session->handleCommand(QStringLiteral("resume"), Json::object()));
    runTask(session->handleCommand(QStringLiteral("temperature"), Json{{"tool0", 215}, {"bed", 60.5}}));
    runTask(session->handleCommand(QStringLiteral("temperature"), Json::object()));
    runTask(session->handleCommand(QStringLiteral("command"), Json{{"command", "G28"}}));
    runTask(session->handleCommand(QStringLiteral("customCommand"), Json{{"customCommand", "BED_CLEAN"}}));
    runTask(session->handleCommand(QStringLiteral("jogPrinter"), Json{{"jogPrinter", {{"x", 10}}}}));
    runTask(session->handleCommand(QStringLiteral("jogPrinter"), Json{{"jogPrinter", "x"}}));
    runTask(session->handleCommand(QStringLiteral("enableTimelapse"), Json{{"enable", true}}));
    runTask(session->handleCommand(QStringLiteral("update"), Json::object()));
    runTask(session->handleCommand(QStringLiteral("somethingNew"), Json::object()));
    // Worked mapping: a pause without a type records '-', and tool0 215 with bed 60.5 become M104
    // S215 and M140 S60.5 lines in one send. The empty temperature, the string jogPrinter, update
    // and the unknown command add nothing.
    EXPECT_EQ(adapter->calls, (QStringList{
                                  QStringLiteral("pause:filament"),
                                  QStringLiteral("pause:-"),
                                  QStringLiteral("resume"),
                                  QStringLiteral("sendGcode:M104 S215\nM140 S60.5\n"),
                                  QStringLiteral("sendGcode:G28"),
                                  QStringLiteral("custom:BED_CLEAN"),
                                  QStringLiteral("jog:{\"x\":10}"),
                                  QStringLiteral("timelapse:on"),
                              }));
}

TEST_F(SessionLan, CancelClearsTheJobAndDismissesTheTerminalStateTwoSecondsLater) {
    makeSession();
    runTask(session->start());
    adapter->calls.clear();
    runTask(session->handleCommand(QStringLiteral("cancel"), Json::object()));
    EXPECT_EQ(adapter->calls, QStringList{QStringLiteral("cancel")});
    // 1999 ms leaves the dismissal pending and the next 1 ms fires it, which pins the delay to
    // exactly 2000 ms.
    manual.advance(1999ms);
    EXPECT_EQ(adapter->calls.size(), 1);
    manual.advance(1ms);
    EXPECT_EQ(adapter->calls.last(), QStringLiteral("dismissTerminalState"));
}

TEST_F(SessionLan, BedcleanRemembersThePlateAcrossRestarts) {
    // The fake reports this key for its finished job, and bedclean keeps it as the plate-cleared
    // key.
    prepareAdapter = [](FakePrinterAdapter& a) { a.finishedKey = QStringLiteral("job-42|plate.gcode"); };
    makeSession();
    runTask(session->start());
    runTask(session->handleCommand(QStringLiteral("bedclean"), Json::object()));
    EXPECT_EQ(session->plateClearedKey(), QStringLiteral("job-42|plate.gcode"));
    EXPECT_EQ(last().ostrelStatusCode, 0);
    QFile file(session->printerDirectory() + QStringLiteral("/plate_cleared"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("job-42|plate.gcode"));
    runTask(session->stop());

    // A second session over a new fake must report the same key after start.
    makeSession();
    runTask(session->start());
    EXPECT_EQ(session->plateClearedKey(), QStringLiteral("job-42|plate.gcode"));
}

TEST_F(SessionLan, MissingDriverShowsTheReasonAndStaysOffline) {
    makeSession();
    // Replaces the fixture's session with one whose driver factory throws, so start never gets an
    // adapter; only the runtime-state callback is set.
    session = std::make_unique<RorediSession>(
        config, credentials, &mjpeg,
        RorediSession::Callbacks{{}, {}, [this](const PrinterRuntimeState& s) { published << s; }}, store,
        [](const PrinterConfig&, PrinterAdapterCallbacks) -> std::unique_ptr<PrinterAdapter> {
            throw RorediError(QStringLiteral("Bambu printers are not supported by this build yet"));
        });
    runTask(session->start());
    EXPECT_FALSE(last().lanConnected);
    EXPECT_EQ(last().cloudError, QStringLiteral("Bambu printers are not supported by this build yet"));
}

TEST_F(SessionLan, DetectedModelIsStoredUnlessTheStoredMakeNameMeansTheSame) {
    config.model = QStringLiteral("Bambu X1C");
    makeSession();
    runTask(session->start());
    adapter->calls.clear();
    adapter->detectModel(QStringLiteral("BL-P001")); // the X1C's own code: same make name
    processEvents();
    // Same make name: config.model is kept and onConfigChanged never runs, yet the camera is still
    // reprobed.
    EXPECT_EQ(config.model, QStringLiteral("Bambu X1C"));
    EXPECT_EQ(configSaves, 0);
    EXPECT_TRUE(adapter->calls.contains(QStringLiteral("reprobeCamera")));

    adapter->detectModel(QStringLiteral("N2S")); // an A1: a different printer model
    processEvents();
    // A different model overwrites config.model and is saved once through onConfigChanged.
    EXPECT_EQ(config.model, QStringLiteral("N2S"));
    EXPECT_EQ(configSaves, 1);
}

TEST_F(SessionLan, PrusaKeepsAStoredMakeName) {
    config.type = PrinterType::prusa;
    config.model = QStringLiteral("Prusa MK4S");
    makeSession();
    runTask(session->start());
    // For this type the stored make name stays whatever detection reports, so nothing is saved.
    adapter->detectModel(QStringLiteral("1.4.0"));
    processEvents();
    EXPECT_EQ(config.model, QStringLiteral("Prusa MK4S"));
    EXPECT_EQ(configSaves, 0);
}

TEST_F(SessionLan, QuickCancelsClearThePrinterOnceAndLeaveNoTimer) {
    makeSession();
    runTask(session->start());
    adapter->calls.clear();
    // Three cancels 500 ms apart, the last at 1.0 s. Each one restarts the two-second wait, so the
    // dismissal is due at 3.0 s.
    for (int i = 0; i < 3; ++i) {
        runTask(session->handleCommand(QStringLiteral("cancel"), Json::object()));
        manual.advance(500ms);
    }
    // Two seconds after the last cancel, once.
    manual.advance(1499ms);
    EXPECT_FALSE(adapter->calls.contains(QStringLiteral("dismissTerminalState")));
    manual.advance(1ms);
    manual.advance(10s);
    EXPECT_EQ(adapter->calls.count(QStringLiteral("dismissTerminalState")), 1);
    EXPECT_EQ(manual.pendingTimers(), 0);
}

TEST_F(SessionLan, ReannouncingAnUnchangedFeedKeepsItsViewers) {
    // A registered cloud serial makes the feed reachable under that serial as well as under the
    // LAN serial.
    config.cloudSerial = QStringLiteral("OC000001");
    config.registered = true;
    makeSession();
    runTask(session->start());
    AppLogger::instance().clear();
    runTask(session->applySavedModel(QStringLiteral("Bambu X1C")));
    const LanMjpegFeed* feed = mjpeg.feed(QStringLiteral("OC000001"));
    ASSERT_NE(feed, nullptr);
    EXPECT_EQ(mjpeg.feed(config.lanSerial), feed);
    // Announcing a second model must reuse the same feed object and log its registration only
    // once.
    runTask(session->applySavedModel(QStringLiteral("Bambu P1S")));
    EXPECT_EQ(mjpeg.feed(QStringLiteral("OC000001")), feed) << "the same feed, so its viewers stay";
    EXPECT_EQ(AppLogger::instance().entries().filter(QStringLiteral("LAN MJPEG feed registered")).size(), 1);
}

TEST_F(SessionLan, ASavedModelReachesTheRunningCameraAtOnce) {
    makeSession();
    runTask(session->start());
    runTask(session->applySavedModel(QStringLiteral("Bambu P1S")));
    // The saved model goes straight to the running adapter's camera reprobe, without a restart.
    EXPECT_EQ(adapter->reprobedModel, std::optional<QString>(QStringLiteral("Bambu P1S")));
}

TEST_F(SessionLan, DriversWithoutFinishedJobFileOrCameraReprobeAreLeftAlone) {
    prepareAdapter = [](FakePrinterAdapter& a) {
        a.offersCameraReprobe = false;
        a.offersFinishedJobFile = false;
        a.finishedKey = QStringLiteral("job-1");
    };
    makeSession();
    runTask(session->start());
    adapter->calls.clear();
    runTask(session->applySavedModel(QStringLiteral("Bambu X1C")));
    runTask(session->handleCommand(QStringLiteral("bedclean"), Json::object()));
    PrinterRuntimeState s;
    s.ostrelStatusCode = 3;
    adapter->sendSnapshot(s);
    s.ostrelStatusCode = 0;
    adapter->sendSnapshot(s);
    // The only driver call left is confirmPrintRemoval: the model change reprobes nothing, and
    // bedclean keeps no plate key.
    EXPECT_EQ(adapter->calls, QStringList{QStringLiteral("confirmPrintRemoval")});
    EXPECT_EQ(session->plateClearedKey(), std::nullopt);
}
