/*
 * Checks PrusaPrinterAdapter over the fake PrusaLink: the first connect with mode resolution and
 * the order of callbacks, refused keys reported as AccessCodeRejected, cloud prints downloaded
 * from URLs and uploaded to the printer, pause, resume, cancel and raw G-code, and the BED_CLEAN
 * command. makeAdapter builds a config with a fixed id and serial and records every snapshot and
 * callback so the tests can check both values and order.
 */
#include "printers/access_code_rejected.h"
#include "printers/prusa/prusa_link_fixture.h"
#include "printers/prusa/prusa_printer_adapter.h"

namespace {

struct PrusaAdapterTest : PrusaLinkFixture {
    std::unique_ptr<PrusaPrinterAdapter> adapter;
    QList<PrinterRuntimeState> states;
    QStringList calls;

    // An empty mode makes the adapter resolve it on connect and store the result in its config.
    void makeAdapter(const QString& host, std::optional<PrusaAuthMode> mode = std::nullopt) {
        PrinterConfig config;
        config.id = QStringLiteral("p1");
        config.type = PrinterType::prusa;
        config.lanSerial = QStringLiteral("SN-LAN");
        config.ipAddress = host;
        config.accessCredential = kPrusaSecret;
        config.prusaAuthMode = mode;
        PrinterAdapterCallbacks cb;
        cb.onSnapshot = [this](const PrinterRuntimeState& s) { states << s; };
        cb.onFirmwareDetected = [this](const QString& v) { calls << QStringLiteral("firmware:") + v; };
        cb.onModelDetected = [this](const QString& m) { calls << QStringLiteral("model:") + m; };
        cb.onAuthModeResolved = [this](PrusaAuthMode m) {
            calls << QStringLiteral("auth:") + prusaAuthModeName(m);
        };
        adapter = std::make_unique<PrusaPrinterAdapter>(config, cb);
    }
};

} // namespace

TEST_F(PrusaAdapterTest, DigestPrinterGetsItsModeStoredOnFirstConnect) {
    const QString host = addPrinter("p", "digest", Json{{"printerType", "1.4.0"}, {"camera", true}});
    makeAdapter(host);
    finish(adapter->connect());
    // The mode is reported before the model and the firmware.
    EXPECT_EQ(calls, QStringList({"auth:digest", "model:1.4.0", "firmware:6.1.3"}));
    EXPECT_EQ(adapter->config().prusaAuthMode, PrusaAuthMode::digest);
    ASSERT_TRUE(waitUntil([&] { return adapter->runtimeState().lanConnected; }));
    EXPECT_EQ(adapter->firmwareVersion(), QStringLiteral("6.1.3"));
    EXPECT_TRUE(adapter->cameraAvailable());
    // A camera is reported present, but capturing a frame yields no image.
    EXPECT_FALSE(runTask(adapter->captureCameraFrame()).has_value());
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.last().state, RorediConnectionState::lanOnly);
    EXPECT_EQ(states.last().ostrelStatusCode, 0);
    EXPECT_EQ(logLines("SN-LAN: PrusaLink camera present (Ostrel hello camOff=0)").size(), 1);
    // Disconnecting emits a last state of offline.
    finish(adapter->disconnect());
    EXPECT_FALSE(adapter->runtimeState().lanConnected);
    EXPECT_EQ(states.last().state, RorediConnectionState::offline);
}

TEST_F(PrusaAdapterTest, RefusedKeyIsAnAccessCodeRejection) {
    const QString host = addPrinter("p", "apikey");
    PrinterConfig config;
    config.type = PrinterType::prusa;
    config.ipAddress = host;
    config.accessCredential = QStringLiteral("not-the-key");
    PrusaPrinterAdapter wrong(config);
    // Both an unresolved mode and a stored mode end in AccessCodeRejected when the printer refuses
    // the key.
    EXPECT_THROW(finish(wrong.connect()), AccessCodeRejected);
    // With a stored mode, the printer's own 401 is the refusal.
    config.prusaAuthMode = PrusaAuthMode::apiKey;
    PrusaPrinterAdapter stored(config);
    EXPECT_THROW(finish(stored.connect()), AccessCodeRejected);
}

TEST_F(PrusaAdapterTest, CloudPrintDownloadsUploadsAndStarts) {
    const QString host = addPrinter("p", "apikey");
    const QByteArray gcode = "; filament used [mm] = 1234.6\nG28\nG1 X10 Y10\n";
    // A second fake host serves the G-code files over HTTP for the cloud download.
    const QString files = peer.addPrinter(Json{
        {"id", "cloud"}, {"auth", "cloudfiles"}, {"content", {{"part (v2).gcode", gcode.toStdString()}}}});
    makeAdapter(host, PrusaAuthMode::apiKey);
    finish(adapter->connect());
    // gcodeFile points at a missing file and gcode_file at the real one; stlFile is not tried
    // because G-code URLs are present.
    const Json job{{"jobId", "J9"},
                   {"jobName", "part"},
                   {"gcodeFile", toStd(QStringLiteral("http://%1/files/missing.gcode").arg(files))},
                   {"gcode_file", toStd(QStringLiteral("http://%1/files/part%20(v2).gcode").arg(files))},
                   {"stlFile", "file:///etc/passwd"}};
    finish(adapter->startCloudPrint(job, dir.path()));
    const auto uploads = peer.recordsOf("upload", "p");
    ASSERT_EQ(uploads.size(), 1);
    // The space and parentheses in the downloaded name become underscores before the upload.
    EXPECT_EQ(uploads[0]["name"], "part__v2_.gcode");
    EXPECT_EQ(uploads[0]["size"], gcode.size());
    EXPECT_EQ(peer.get("p")["state"], "PRINTING");
    // The filament figure 1234.6 from the G-code comment is rounded to 1235.
    EXPECT_EQ(adapter->lastGcode().filamentMm, 1235);
    EXPECT_EQ(logLines("Print file received jobId=J9 name=part candidates=gcodeFile, gcode_file").size(), 1);
    EXPECT_EQ(logLines("Print download/upload failed for gcodeFile: HTTP 404 from gcodeFile").size(), 1);
    EXPECT_EQ(logLines("PrusaLink print started jobId=J9 via gcode_file").size(), 1);

    finish(adapter->client().pollOnce());
    // After a poll, the status for J9 carries the job id and the uploaded file's size.
    const Json status = adapter->buildOstrelStatus(QStringLiteral("OC1"), QStringLiteral("J9"));
    EXPECT_EQ(status["status"], 3);
    EXPECT_EQ(status["jobId"], "J9");
    EXPECT_EQ(status["fileSize"], gcode.size());

    // Nothing printable at all.
    try {
        // An stlFile URL alone still gets the missing-URL error.
        finish(adapter->startCloudPrint(Json{{"jobId", "J10"}, {"stlFile", "http://127.0.0.1:9/a.stl"}},
                                        dir.path()));
        ADD_FAILURE();
    } catch (const RorediError& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Print message missing gcodeFile/gcode_file or stlFile/stl_file URL"));
    }
    try {
        // An unreachable URL counts as one tried candidate, and the error lists each failure.
        finish(adapter->startCloudPrint(Json{{"gcodeFile", "http://127.0.0.1:9/a.gcode"}}, dir.path()));
        ADD_FAILURE();
    } catch (const RorediError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("All print file URLs failed (1 tried): ")))
            << e.message().toStdString();
    }
}

TEST_F(PrusaAdapterTest, JobControlAndGcode) {
    const QString host = addPrinter("p", "digest", Json{{"printingReads", 0}});
    makeAdapter(host, PrusaAuthMode::digest);
    finish(adapter->connect());
    // With no job, pause is only logged.
    finish(adapter->pause(std::nullopt));
    EXPECT_EQ(logLines("Prusa pause ignored — no active job on SN-p").size(), 1);
    // Idle G-code is sent as an uploaded file that is printed at once.
    finish(adapter->sendGcode(QStringLiteral("M104 S200\n")));
    auto uploads = peer.recordsOf("upload", "p");
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads[0]["name"], "ostrel_cmd.gcode");
    EXPECT_EQ(uploads[0]["text"], "M104 S200\n");
    EXPECT_EQ(uploads[0]["printAfterUpload"], "?1");

    peer.set("p", Json{{"state", "PRINTING"}, {"job", {{"id", 31}}}});
    finish(adapter->client().pollOnce());
    // During an active job raw G-code is skipped rather than uploaded.
    finish(adapter->sendGcode(QStringLiteral("G28\n")));
    EXPECT_EQ(logLines("Prusa gcode command skipped during active job (PRINTING)").size(), 1);
    // A filament pause pauses the job and uploads M600 without printing it.
    finish(adapter->pause(QStringLiteral("filament")));
    EXPECT_EQ(peer.get("p")["state"], "PAUSED");
    uploads = peer.recordsOf("upload", "p");
    ASSERT_EQ(uploads.size(), 2);
    EXPECT_EQ(uploads[1]["text"], "M600\n");
    EXPECT_EQ(uploads[1]["printAfterUpload"], "?0");
    finish(adapter->resume());
    EXPECT_EQ(peer.get("p")["state"], "PRINTING");
    finish(adapter->cancel());
    EXPECT_EQ(peer.get("p")["state"], "STOPPED");
    QStringList jobs;
    for (const Json& r : peer.recordsOf("job", "p"))
        jobs << toQ(r["action"].get<std::string>());
    // Only pause and resume go through the job action endpoint; cancel is a DELETE of the job.
    EXPECT_EQ(jobs, QStringList({"pause", "resume"}));
    EXPECT_TRUE(peer.requestLog("p").contains(QStringLiteral("DELETE /api/v1/job/31 204")));
}

TEST_F(PrusaAdapterTest, BedCleanFromTheCloudClearsTheFinishedScreen) {
    const QString host = addPrinter("p", "apikey");
    makeAdapter(host, PrusaAuthMode::apiKey);
    finish(adapter->connect());
    peer.set("p", Json{{"state", "FINISHED"}, {"job", {{"id", 4}, {"progress", 100}}}});
    finish(adapter->client().pollOnce());
    EXPECT_EQ(adapter->runtimeState().ostrelStatusCode, 15);
    // BED_CLEAN clears the finished screen, and the status code goes from 15 to 0 in both the
    // runtime state and the last snapshot.
    finish(adapter->handleCustomCommand(QStringLiteral("BED_CLEAN")));
    EXPECT_EQ(peer.get("p")["state"], "IDLE");
    EXPECT_EQ(adapter->runtimeState().ostrelStatusCode, 0);
    EXPECT_EQ(states.last().ostrelStatusCode, 0);
    EXPECT_EQ(logLines("Prusa bedclean: printer left FINISHED state").size(), 1);
}
