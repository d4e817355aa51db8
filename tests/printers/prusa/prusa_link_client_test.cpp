/*
 * Drives PrusaLinkClient against the fake PrusaLink under virtual time. Covers info fetching and
 * mode resolution, the poll schedule and the rule that takes the printer offline, temperatures
 * from the older endpoint, job values kept after a finish, the bed-clean mask, dismissing the
 * finished screen, streamed upload with one retry, and identity errors. The client callbacks
 * append to the fixture's lists, which the tests compare whole, and tick moves the manual clock to
 * exactly the next poll and waits for that poll to end.
 */
#include <QCryptographicHash>
#include <QFile>

#include "printers/prusa/prusa_link_client.h"
#include "printers/prusa/prusa_link_fixture.h"

namespace {

// snapshots, connection and resolved record each callback in call order, so their full contents
// show both count and sequence.
struct PrusaLinkClientTest : PrusaLinkFixture {
    std::unique_ptr<PrusaLinkClient> client;
    QList<PrusaPrinterSnapshot> snapshots;
    QList<bool> connection;
    QList<PrusaAuthMode> resolved;

    // Leaving mode empty makes the client resolve it itself and report it through
    // onAuthModeResolved.
    void makeClient(const QString& host, std::optional<PrusaAuthMode> mode = std::nullopt) {
        PrusaLinkCredentials credentials;
        credentials.accessCredential = kPrusaSecret;
        credentials.authMode = mode;
        PrusaLinkClient::Callbacks cb;
        cb.logLabel = [] { return QStringLiteral("SN-TEST"); };
        cb.onSnapshot = [this](const PrusaPrinterSnapshot& s) { snapshots << s; };
        cb.onConnectionChanged = [this](bool c) { connection << c; };
        cb.onAuthModeResolved = [this](PrusaAuthMode m) { resolved << m; };
        client = std::make_unique<PrusaLinkClient>(credentials, host, cb);
    }

    // When the poll timer fires next (set by the test after startPolling).
    qint64 nextPollMs = 0;

    // One scheduled poll: advance exactly to the next tick (so that no request time-out passes
    // with it) and wait until the poll ended.
    void tick() {
        // A poll ends either with a new snapshot or with a changed failure count, so both are
        // captured to tell a finished poll from one still pending.
        const int before = snapshots.size();
        const int failures = client->consecutiveFailures();
        // Advancing to the exact due time, for example from 9900 to 10000, fires the timer without
        // letting any request time-out elapse in the same step.
        manual.advance(Duration(nextPollMs - manual.monotonicMs()));
        nextPollMs += PrusaLinkClient::pollInterval.count();
        ASSERT_TRUE(waitUntil([&] {
            return snapshots.size() > before || client->consecutiveFailures() != failures;
        })) << "no poll ended";
        // Short event processing lets callbacks queued at the end of the poll run before the test
        // asserts.
        processEvents(20);
    }
};

} // namespace

TEST_F(PrusaLinkClientTest, PollsEveryTenSecondsAndGoesOfflineAtTheThirdFailureInARow) {
    const QString host = addPrinter("p", "apikey");
    makeClient(host);
    // fetchInfo resolves the mode on the first call, so exactly one apiKey resolution is recorded.
    const PrusaLinkInfo info = finish(client->fetchInfo());
    EXPECT_EQ(info.serial, QStringLiteral("SN-p"));
    EXPECT_EQ(info.firmware, QStringLiteral("6.1.3"));
    EXPECT_EQ(info.printerType, QStringLiteral("1.4.0")) << "resolved from the version's \"original\"";
    EXPECT_EQ(resolved, QList<PrusaAuthMode>({PrusaAuthMode::apiKey}));

    const qint64 started = manual.monotonicMs();
    // startPolling polls once at once, giving the first snapshot and a single connection change to
    // true.
    finish(client->startPolling());
    ASSERT_EQ(snapshots.size(), 1);
    EXPECT_EQ(connection, QList<bool>({true}));
    EXPECT_TRUE(client->lanConnected());
    nextPollMs = started + PrusaLinkClient::pollInterval.count();
    // The clock stops 100 ms before the first scheduled poll, so no second snapshot may appear
    // yet.
    manual.advance(Duration(nextPollMs - 100 - manual.monotonicMs()));
    processEvents(100);
    EXPECT_EQ(snapshots.size(), 1) << "no poll before ten seconds";

    // From here every status request answers 503: the first and second failures leave the printer
    // online, the third turns it offline, and each failure is logged.
    peer.set("p", Json{{"statusCode", 503}});
    tick();
    tick();
    EXPECT_TRUE(client->lanConnected()) << "two failures keep the printer online";
    tick();
    EXPECT_FALSE(client->lanConnected());
    EXPECT_EQ(connection, QList<bool>({true, false}));
    EXPECT_EQ(logLines("PrusaLink status HTTP 503 for SN-TEST").size(), 3);
    // Clearing the override lets the next poll succeed, which resets the failure count to zero and
    // reports online again.
    peer.set("p", Json{{"statusCode", nullptr}});
    tick();
    EXPECT_TRUE(client->lanConnected());
    EXPECT_EQ(connection, QList<bool>({true, false, true}));
    EXPECT_EQ(client->consecutiveFailures(), 0);

    client->disconnect();
    EXPECT_FALSE(client->lanConnected());
    const int requests = peer.recordsOf("request").size();
    // 30 seconds would otherwise cover three polls.
    manual.advance(Duration(30000));
    processEvents(200);
    EXPECT_EQ(peer.recordsOf("request").size(), requests) << "no polls after disconnect";
}

TEST_F(PrusaLinkClientTest, TemperaturesFromTheOlderEndpointAndTheFinishedJobRemembered) {
    // With legacyTemps the peer serves temperatures only from /api/printer, which the client must
    // fall back to.
    const QString host = addPrinter("p", "digest", Json{{"legacyTemps", true}, {"printingReads", 0}});
    makeClient(host, PrusaAuthMode::digest);
    peer.set("p",
             Json{{"state", "PRINTING"}, {"job", {{"id", 7}, {"progress", 40}, {"time_printing", 300}}}});
    finish(client->pollOnce());
    ASSERT_TRUE(client->lastSnapshot());
    EXPECT_EQ(client->lastSnapshot()->tempNozzle, 215.2) << "from /api/printer";
    EXPECT_EQ(client->lastSnapshot()->targetBed, 60.0);
    EXPECT_EQ(client->lastSnapshot()->printerState, QStringLiteral("PRINTING"));
    EXPECT_TRUE(peer.requestLog("p").contains(QStringLiteral("GET /api/printer 200")));

    // The printer finishes and drops its job object: the last job values stay on show.
    peer.set("p", Json{{"state", "FINISHED"}, {"job", nullptr}});
    finish(client->pollOnce());
    const PrusaPrinterSnapshot& s = *client->lastSnapshot();
    EXPECT_EQ(s.printerState, QStringLiteral("FINISHED"));
    EXPECT_EQ(s.jobId, 7);
    // The job id and job values from the earlier poll stay in the snapshot after the peer drops
    // its job object.
    EXPECT_EQ(s.progress, 65.0);
    EXPECT_EQ(s.printSeconds, 360);
    // ostrelStatus reports 15 while the printer sits on the finished state.
    EXPECT_EQ(client->ostrelStatus("OC1", {}, std::nullopt)["status"], 15);

    // Without a job lookup when the last poll carried the id.
    peer.clearRecords();
    peer.set("p", Json{{"state", "PRINTING"}, {"job", {{"id", 8}}}});
    finish(client->pollOnce());
    // The id from the last poll answers without a request; passing true forces a GET of
    // /api/v1/job.
    EXPECT_EQ(finish(client->resolveJobId()), 8);
    EXPECT_FALSE(peer.requestLog("p").join(",").contains("/api/v1/job"));
    EXPECT_EQ(finish(client->resolveJobId(true)), 8);
    EXPECT_TRUE(peer.requestLog("p").contains(QStringLiteral("GET /api/v1/job 200")));
}

TEST_F(PrusaLinkClientTest, BedCleanMaskUntilThePrinterLeavesTheFinishedScreenByItself) {
    // With finishClear "never" the peer stays FINISHED whatever is sent, so every dismissal path
    // is tried and fails.
    const QString host = addPrinter("p", "apikey", Json{{"finishClear", "never"}});
    makeClient(host, PrusaAuthMode::apiKey);
    peer.set("p", Json{{"state", "FINISHED"}, {"job", {{"id", 5}, {"progress", 100}}}});
    // The printer never leaves the screen: each try waits its time out.
    EXPECT_FALSE(finish(client->dismissFinishedScreen(), Duration(100)));
    // continue, cancel, then the three G-code scripts, all in vain.
    const QStringList log = peer.requestLog("p");
    EXPECT_TRUE(log.contains(QStringLiteral("PUT /api/v1/job/5/continue 409")));
    EXPECT_TRUE(log.contains(QStringLiteral("DELETE /api/v1/job/5 409")));
    const auto uploads = peer.recordsOf("upload", "p");
    ASSERT_EQ(uploads.size(), 3);
    EXPECT_EQ(uploads[0]["name"], "ostrel_bedclean.gcode");
    EXPECT_EQ(uploads[0]["text"], "M1200 ; Ostrel bridge set ready\n");
    EXPECT_EQ(uploads[1]["text"], "G4 P1000\nM1200 ; Ostrel bridge set ready\n");
    EXPECT_EQ(uploads[2]["text"], "M72 S1 ; Ostrel bridge set ready\n");
    EXPECT_EQ(uploads[2]["printAfterUpload"], "?1");
    // The user is asked once to press the printer's button, only after every automatic attempt
    // fails.
    EXPECT_EQ(logLines("SN-TEST: printer still FINISHED — press OK / Set Ready on the printer LCD").size(),
              1);

    // After the acknowledgement, lastSnapshot still shows the raw FINISHED while effectiveSnapshot
    // reports IDLE and the status drops to 0.
    client->markBedCleanAcknowledged();
    finish(client->pollOnce());
    EXPECT_EQ(client->lastSnapshot()->printerState, QStringLiteral("FINISHED"));
    EXPECT_EQ(client->effectiveSnapshot()->printerState, QStringLiteral("IDLE"));
    EXPECT_EQ(client->ostrelStatus("OC1", {}, std::nullopt)["status"], 0);
    EXPECT_EQ(logLines("[cloud idle after bedclean]").size(), 1);

    // The user presses the button on the printer: the mask ends with the finished screen.
    peer.set("p", Json{{"state", "IDLE"}, {"job", nullptr}});
    // The mask lasts only until the printer itself leaves FINISHED, so the next job's finish is
    // reported again.
    finish(client->pollOnce());
    EXPECT_FALSE(client->bedCleanAcknowledged());
    peer.set("p", Json{{"state", "FINISHED"}, {"job", {{"id", 6}}}});
    finish(client->pollOnce());
    EXPECT_EQ(client->ostrelStatus("OC1", {}, std::nullopt)["status"], 15)
        << "the next job's finish shows again";
}

TEST_F(PrusaLinkClientTest, FinishedScreenClearedByJobContinue) {
    const QString host = addPrinter("p", "digest");
    makeClient(host, PrusaAuthMode::digest);
    peer.set("p", Json{{"state", "FINISHED"}, {"job", {{"id", 5}, {"progress", 100}}}});
    // Job continue alone clears the screen here, so none of the G-code fallbacks is uploaded.
    EXPECT_TRUE(finish(client->dismissFinishedScreen()));
    EXPECT_EQ(peer.get("p")["state"], "IDLE");
    EXPECT_EQ(logLines("SN-TEST: FINISHED cleared via job continue").size(), 1);
    EXPECT_TRUE(peer.recordsOf("upload", "p").isEmpty());
}

TEST_F(PrusaLinkClientTest, UploadStreamsTheFileAndRetriesOnceAfterA500) {
    const QString host = addPrinter("p", "digest", Json{{"failUploadOnce", true}});
    makeClient(host, PrusaAuthMode::digest);
    const QString path = dir.filePath(QStringLiteral("benchy.gcode"));
    QByteArray content;
    // Each line varies with i % 200, so the SHA-256 comparison catches reordered or missing
    // chunks.
    for (int i = 0; i < 40000; ++i)
        content += "G1 X" + QByteArray::number(i % 200) + " Y10 E0.5\n";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    finish(client->uploadAndPrint(QStringLiteral("text/x.gcode"), path, QStringLiteral("benchy.gcode")));
    QStringList log = peer.requestLog("p");
    // The 401 entries are Digest challenge rounds, removed so the check sees only the outcome of
    // each attempt.
    log.removeAll(QStringLiteral("PUT /api/v1/files/usb/benchy.gcode 401"));
    // After a 500 the client deletes any existing file of that name (404 here, none exists) and
    // retries once, which succeeds.
    EXPECT_EQ(log, QStringList({"PUT /api/v1/files/usb/benchy.gcode 500",
                                "DELETE /api/v1/files/usb/benchy.gcode 404",
                                "PUT /api/v1/files/usb/benchy.gcode 201"}));
    const auto uploads = peer.recordsOf("upload", "p");
    ASSERT_EQ(uploads.size(), 1);
    // Size and hash match the file on disk, so the whole file arrived unchanged.
    EXPECT_EQ(uploads[0]["size"], content.size());
    EXPECT_EQ(uploads[0]["sha256"],
              QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex().toStdString());
    EXPECT_EQ(uploads[0]["contentType"], "text/x.gcode");
    EXPECT_EQ(uploads[0]["contentLength"], std::to_string(content.size()));
    EXPECT_EQ(uploads[0]["printAfterUpload"], "?1");
    EXPECT_EQ(uploads[0]["overwrite"], "?1");
    EXPECT_EQ(peer.get("p")["state"], "PRINTING");
    EXPECT_EQ(
        logLines("SN-TEST: upload rejected (HTTP 500) — deleting any existing benchy.gcode and retrying")
            .size(),
        1);
    EXPECT_EQ(logLines("SN-TEST: upload accepted by PrusaLink").size(), 1);

    // A busy printer refuses the next one with its text.
    try {
        // The first upload started a print, so the second is refused with 409 and the printer-busy
        // text.
        finish(client->uploadAndPrint(QStringLiteral("text/x.gcode"), path, QStringLiteral("benchy.gcode")));
        ADD_FAILURE() << "accepted while printing";
    } catch (const RorediError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("PrusaLink upload failed (HTTP 409) — printer busy"));
    }
}

TEST_F(PrusaLinkClientTest, IdentityFailures) {
    const QString host = addPrinter("p", "apikey");
    PrusaLinkCredentials wrong;
    wrong.accessCredential = QStringLiteral("wrong");
    wrong.authMode = PrusaAuthMode::apiKey;
    // A wrong key with a stored mode is not re-resolved; the printer's 401 becomes the error.
    PrusaLinkClient stale(wrong, host);
    try {
        finish(stale.fetchInfo());
        ADD_FAILURE() << "accepted";
    } catch (const RorediError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("PrusaLink rejected the credential (HTTP 401)"));
    }
    // A blank serial makes fetchInfo fail rather than return an info without a serial.
    const QString blank = addPrinter("blank", "apikey", Json{{"serial", ""}, {"firmware", nullptr}});
    makeClient(blank, PrusaAuthMode::apiKey);
    try {
        finish(client->fetchInfo());
        ADD_FAILURE() << "accepted";
    } catch (const RorediError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("PrusaLink info did not include a serial number"));
    }
}
