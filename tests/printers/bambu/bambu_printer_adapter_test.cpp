/*
 * Drives BambuPrinterAdapter against the fixture's simulated printer peer. runDriven runs one
 * adapter coroutine, and advanceUntil waits for a condition. The tests check that job control and
 * custom commands reach the peer as the expected print commands in order, that AMS load commands
 * stay within the reported trays, and that runtime state and the finished-job key follow reports.
 * They also cover the refusal of a bad access code and of a host name, log labels that follow the
 * cloud serial read through a callback, and the deletion of a finished job's file on printer
 * storage, which depends on printer state and on uploads in progress.
 */
#include "bambu_adapter_fixture.h"

#include "printers/access_code_rejected.h"

namespace {

// Five AMS units of four trays: 20 trays.
Json fiveAmsUnits() {
    Json units = Json::array();
    for (int u = 0; u < 5; ++u) {
        Json trays = Json::array();
        for (int t = 0; t < 4; ++t)
            trays.push_back(
                Json{{"id", std::to_string(t)}, {"tray_type", "PLA"}, {"tray_color", "FFFFFFFF"}});
        // Unit and tray ids go out as strings, as in printer reports.
        units.push_back(Json{{"id", std::to_string(u)}, {"tray", trays}});
    }
    return Json{{"ams", units}};
}

using BambuPrinterAdapterTest = BambuAdapterFixture;

} // namespace

TEST_F(BambuPrinterAdapterTest, JobControlSendsThePrinterCommandsInOrder) {
    makeAdapter();
    connectAdapter();
    // The peer is put into RUNNING before the job commands are sent.
    peer.controlSync(Json{{"op", "set"}, {"print", {{"gcode_state", "RUNNING"}}}});
    // Pausing with the "filament" reason adds an "ams_change_filament 255" after "pause". Pausing
    // with no reason or with "user" sends only "pause".
    runDriven(adapter->pause(QStringLiteral("filament")));
    runDriven(adapter->resume());
    runDriven(adapter->pause(std::nullopt));
    runDriven(adapter->pause(QStringLiteral("user")));
    runDriven(adapter->cancel());
    runDriven(adapter->sendGcode(QStringLiteral("M104 S200")));
    runDriven(adapter->jogPrinter(Json{{"command", "home"}}));
    runDriven(adapter->handleCustomCommand(QStringLiteral("AMS_UNLOAD")));
    runDriven(adapter->handleCustomCommand(QStringLiteral("AMS_RESUME")));
    runDriven(adapter->handleCustomCommand(QStringLiteral("AMS_RESET")));
    // An unknown command sends nothing, so only 11 commands are expected from the 11 calls.
    runDriven(adapter->handleCustomCommand(QStringLiteral("NO_SUCH_COMMAND")));
    ASSERT_TRUE(advanceUntil([&] { return printCommands().size() >= 11; }));
    // The extra event time lets any surplus command arrive, so the exact comparison below would
    // catch it.
    processEvents(50);
    EXPECT_EQ(printCommands(), (QStringList{"pause", "ams_change_filament 255", "resume", "pause", "pause",
                                            "stop", "gcode_line", "gcode_line", "ams_change_filament 255",
                                            "ams_control", "ams_control"}));
    QStringList gcode;
    for (const Json& r : peer.requests())
        if (r["payload"].contains("print") && r["payload"]["print"].value("command", "") == "gcode_line")
            gcode << toQ(r["payload"]["print"].value("param", ""));
    // Each G-code line gets a trailing newline, and jogging "home" becomes "G28 X Y Z".
    EXPECT_EQ(gcode, (QStringList{"M104 S200\n", "G28 X Y Z\n"}));
}

TEST_F(BambuPrinterAdapterTest, AmsLoadCommandsStayWithinThePrintersTrays) {
    makeAdapter();
    connectAdapter();
    peer.control(Json{{"op", "delta"}, {"print", {{"ams", fiveAmsUnits()}}}});
    // The list only grows past its fixed entries once the reported trays arrive.
    ASSERT_TRUE(advanceUntil([&] { return adapter->customCommandList().size() > 10; }));

    // Six fixed commands, then a load command per tray, at most sixteen.
    const Json list = adapter->customCommandList();
    // The peer reports 20 trays, yet only 16 load entries are listed, AMS_LOAD_0 to AMS_LOAD_15.
    ASSERT_EQ(list.size(), 6u + 16u);
    EXPECT_EQ(list[0], (Json{{"label", "Unload filament"},
                             {"command", "AMS_UNLOAD"},
                             {"helpText", "Unload currently loaded filament"}}));
    EXPECT_EQ(list[5]["command"], "CHAMBER_LIGHT_OFF");
    EXPECT_EQ(list[6], (Json{{"label", "Load AMS tray 0"},
                             {"command", "AMS_LOAD_0"},
                             {"helpText", "Load filament from AMS tray 0"}}));
    EXPECT_EQ(list.back()["command"], "AMS_LOAD_15");

    struct Case {
        const char* command;
        std::optional<int> target;
    };
    // With 20 trays, "2_3" gives (2-1)*4 + (3-1) = 6 and "5_4" gives 16 + 3 = 19. Both "20" and
    // "6_1" would be tray 20, one past the end.
    const Case cases[] = {{"AMS_LOAD_2_3", 6},
                          {"AMS_LOAD_7", 7},
                          {"AMS_LOAD_1_1", 0},
                          {"AMS_LOAD_5_4", 19},
                          {"AMS_LOAD_19", 19},
                          {"AMS_LOAD_0_1", std::nullopt},
                          {"AMS_LOAD_x", std::nullopt},
                          {"AMS_LOAD_20", std::nullopt},
                          {"AMS_LOAD_6_1", std::nullopt},
                          {"AMS_LOAD_1_5", std::nullopt},
                          {"AMS_LOAD_-1", std::nullopt},
                          {"AMS_LOAD_1_2_3", std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(BambuPrinterAdapter::parseAmsLoadCommand(QString::fromLatin1(c.command), 20), c.target)
            << c.command;
    // A printer with one AMS unit has trays 0..3 only.
    EXPECT_EQ(BambuPrinterAdapter::parseAmsLoadCommand(QStringLiteral("AMS_LOAD_3"), 4), 3);
    EXPECT_EQ(BambuPrinterAdapter::parseAmsLoadCommand(QStringLiteral("AMS_LOAD_4"), 4), std::nullopt);
    EXPECT_EQ(BambuPrinterAdapter::parseAmsLoadCommand(QStringLiteral("AMS_LOAD_2_1"), 4), std::nullopt);

    // Clearing first means only the load commands below are counted.
    peer.clearRequests();
    // Only AMS_LOAD_2_3 (tray 6) and AMS_LOAD_7 pass. "0_1" and "x" do not parse, and 99 lies
    // beyond the 20 reported trays, so those three send nothing.
    for (const char* command : {"AMS_LOAD_2_3", "AMS_LOAD_0_1", "AMS_LOAD_x", "AMS_LOAD_7", "AMS_LOAD_99"})
        runDriven(adapter->handleCustomCommand(QString::fromLatin1(command)));
    ASSERT_TRUE(advanceUntil([&] { return printCommands().size() >= 2; }));
    processEvents(50);
    EXPECT_EQ(printCommands(), (QStringList{"ams_change_filament 6", "ams_change_filament 7"}));
}

TEST_F(BambuPrinterAdapterTest, RuntimeStateAndFinishedJobKeyFollowTheReports) {
    makeAdapter();
    // Before any report the adapter has no finished-job key.
    EXPECT_FALSE(adapter->finishedJobKey());
    connectAdapter();
    const PrinterRuntimeState idle = adapter->runtimeState();
    EXPECT_TRUE(idle.lanConnected);
    EXPECT_EQ(idle.gcodeState, QStringLiteral("IDLE"));
    EXPECT_FALSE(idle.accessCodeRejected);
    // The camera's health joins every state.
    ASSERT_TRUE(idle.cameraHealth);
    EXPECT_EQ(idle.cameraHealth, adapter->cameraHealth());
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().gcodeState, QStringLiteral("IDLE"));

    struct Case {
        Json print;
        std::optional<QString> key;
    };
    // The key reads "STATE|task_id|subtask_name", upper-cased ("failed" gives FAILED), with an
    // empty middle when no task id was seen. It exists only on a finished state of a named job,
    // and running or idle reports clear it. Values persist across reports: the FAILED key still
    // carries "Cube" from two reports earlier.
    const std::vector<Case> cases{
        {{{"gcode_state", "FINISH"}}, std::nullopt}, // no job named yet
        {{{"gcode_state", "RUNNING"}, {"subtask_name", "Cube"}}, std::nullopt},
        {{{"gcode_state", "FINISH"}}, QStringLiteral("FINISH||Cube")},
        {{{"gcode_state", "RUNNING"}, {"task_id", "77"}}, std::nullopt},
        {{{"gcode_state", "failed"}}, QStringLiteral("FAILED|77|Cube")},
        {{{"gcode_state", "IDLE"}, {"task_id", "78"}, {"subtask_name", "Next"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        reportState(c.print);
        EXPECT_EQ(adapter->finishedJobKey(), c.key) << c.print.dump();
    }
    // finishedJobFile hands back the adapter itself.
    EXPECT_EQ(adapter->finishedJobFile(), adapter.get());
}

TEST_F(BambuPrinterAdapterTest, ARefusedAccessCodeReachesTheRuntimeState) {
    // A wrong code makes connect throw AccessCodeRejected. The state then shows the rejection and
    // no LAN connection. The log names the rejection exactly once, and the rejected code itself
    // never appears in it.
    makeAdapter(QStringLiteral("X1C"), QStringLiteral("wrong999"));
    EXPECT_THROW(runDriven(adapter->connect()), AccessCodeRejected);
    ASSERT_FALSE(states.empty());
    EXPECT_TRUE(states.back().accessCodeRejected);
    EXPECT_FALSE(states.back().lanConnected);
    EXPECT_TRUE(adapter->runtimeState().accessCodeRejected);
    EXPECT_EQ(logLines(QStringLiteral("BMBU-T1 printer rejected the access code at ")).size(), 1);
    EXPECT_TRUE(logLines(QStringLiteral("wrong999")).isEmpty());
}

TEST_F(BambuPrinterAdapterTest, AnAddressThatIsNoIpLiteralIsRefusedBeforeAnyConnection) {
    PrinterConfig config;
    config.id = QStringLiteral("b2");
    config.lanSerial = QString::fromLatin1(kSerial);
    // A host name, here one with spaces and extra text, must be refused by connect with the "is
    // not an IP address" message.
    config.ipAddress = QStringLiteral("printer.local -o ProxyCommand=x");
    config.accessCredential = kCode;
    BambuPrinterAdapter bad(config, {}, std::make_unique<RecordingFiles>(record));
    try {
        runDriven(bad.connect());
        FAIL() << "connected to a host name";
    } catch (const RorediError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("is not an IP address")))
            << e.message().toStdString();
    }
}

// The session registers the printer with the cloud after the adapter was made: the adapter's log
// lines (its MQTT connection's and its camera's) move from "pending" to the new cloud serial at
// once, without a restart, and back to "pending" when the registration is dropped.
TEST_F(BambuPrinterAdapterTest, LogLabelFollowsTheRecordsCloudSerial) {
    // With no serial in the config, the label comes only from the callback, which reads the local
    // variable each time. Changing that variable stands in for the session registering or dropping
    // the printer.
    PrinterConfig config = adapterConfig();
    config.cloudSerial.reset();
    std::optional<QString> cloudSerial; // the session's record, not yet registered
    PrinterAdapterCallbacks callbacks;
    callbacks.cloudSerial = [&] { return cloudSerial; };
    adapter =
        std::make_unique<BambuPrinterAdapter>(config, callbacks, std::make_unique<RecordingFiles>(record));
    connectAdapter();
    EXPECT_EQ(logLines(QStringLiteral("pending gcode_state=IDLE")).size(), 1);

    struct Step {
        std::optional<QString> serial;
        const char* state;
        QString expected;
    };
    // An empty serial is treated like no serial at all: both log "pending".
    for (const Step& step : {Step{QStringLiteral("BMBU-NEW1"), "RUNNING", "BMBU-NEW1 gcode_state=RUNNING"},
                             Step{QString(), "PAUSE", "pending gcode_state=PAUSE"},
                             Step{std::nullopt, "FINISH", "pending gcode_state=FINISH"},
                             Step{QStringLiteral("BMBU-NEW2"), "IDLE", "BMBU-NEW2 gcode_state=IDLE"}}) {
        cloudSerial = step.serial;
        reportState(Json{{"gcode_state", step.state}});
        EXPECT_EQ(logLines(step.expected).size(), 1) << step.expected.toStdString();
    }
    // The connection's own lines too.
    peer.killBroker();
    ASSERT_TRUE(waitForLog(QStringLiteral("BMBU-NEW2 MQTT connection to ")));
    EXPECT_TRUE(logLines(QStringLiteral("pending MQTT")).isEmpty());
}

// --- the finished job's file on the printer ----------------------------------------------------

namespace {

Json cubeProject() {
    return Json{{"filaments", Json::array({Json{{"id", 1}}})}};
}

} // namespace

// Serves two project files, sets the peer's project_file handling to "ignore", then makes and
// connects the adapter, so each test starts connected with files ready to print.
class BambuFinishedFileTest : public BambuAdapterFixture {
protected:
    void SetUp() override {
        BambuAdapterFixture::SetUp();
        files.add(QStringLiteral("Cube.gcode.3mf"), cubeProject());
        files.add(QStringLiteral("Next.3mf"), cubeProject());
        peer.controlSync(Json{{"op", "project_file"}, {"mode", "ignore"}});
        makeAdapter();
        connectAdapter();
    }

    void print(const QString& file) {
        runDriven(adapter->startCloudPrint(
            Json{{"jobId", "J1"}, {"jobName", "cube"}, {"gcodeFile", toStd(files.url(file))}}, work.path()));
    }

    void setState(const char* state) { reportState(Json{{"gcode_state", state}}); }

    // Only the recording file backend's delete calls, each as "delete <name> <flag>".
    QStringList deletions() const { return record->calls.filter(QStringLiteral("delete ")); }
};

TEST_F(BambuFinishedFileTest, CleanupWaitsForAnIdlePrinterAndRetriesOnTheNextCompletion) {
    adapter->cleanupFinishedJobFile(); // nothing uploaded yet
    processEvents(20);
    EXPECT_TRUE(deletions().isEmpty());

    // The uploaded name drops the ".gcode" part: Cube.gcode.3mf is stored as Cube.3mf, and the
    // upload counter starts at 1.
    print(QStringLiteral("Cube.gcode.3mf"));
    EXPECT_EQ(adapter->lastUploadedFile(), QStringLiteral("Cube.3mf"));
    EXPECT_EQ(adapter->uploadCounter(), 1);

    // The printer already runs the next job: skipped, kept for later.
    setState("RUNNING");
    adapter->cleanupFinishedJobFile();
    processEvents(20);
    EXPECT_TRUE(deletions().isEmpty());
    EXPECT_EQ(logLines(QStringLiteral("SD cleanup of Cube.3mf skipped — printer is RUNNING")).size(), 1);
    EXPECT_EQ(adapter->lastUploadedFile(), QStringLiteral("Cube.3mf"));

    setState("FINISH");
    adapter->cleanupFinishedJobFile();
    ASSERT_TRUE(advanceUntil([&] { return !deletions().isEmpty(); }));
    // Once the printer reports FINISH, the file is deleted and lastUploadedFile is cleared, so a
    // later cleanup has nothing to do.
    EXPECT_EQ(deletions(), QStringList{"delete Cube.3mf yes"});
    EXPECT_FALSE(adapter->lastUploadedFile());

    // Disconnected: skipped and kept.
    print(QStringLiteral("Next.3mf"));
    // Disconnecting after the upload leaves the printer unreachable, so this cleanup must be
    // skipped, with Next.3mf still remembered.
    runDriven(adapter->mqtt().disconnect());
    adapter->cleanupFinishedJobFile();
    EXPECT_EQ(logLines(QStringLiteral("SD cleanup of Next.3mf skipped — printer not connected")).size(), 1);
    EXPECT_EQ(adapter->lastUploadedFile(), QStringLiteral("Next.3mf"));
}

TEST_F(BambuFinishedFileTest, ANewerUploadCancelsAQueuedDeletionAndASendInProgressSkipsIt) {
    print(QStringLiteral("Cube.gcode.3mf"));
    setState("FINISH");

    // The deletion waits for its turn behind other transfers; meanwhile a new print is uploaded.
    record->deleteGate = std::make_shared<OneShot<void>>();
    adapter->cleanupFinishedJobFile();
    print(QStringLiteral("Next.3mf"));
    record->deleteGate->complete();
    ASSERT_TRUE(advanceUntil([&] { return !deletions().isEmpty(); }));
    // The deletion still reaches the backend, but its flag reads "no" instead of the "yes" seen
    // for an uncontested deletion.
    EXPECT_EQ(deletions(), QStringList{"delete Cube.3mf no"});

    // While a print is being sent, the finished job's file is left alone.
    record->deleteGate.reset();
    record->uploadGate = std::make_shared<OneShot<void>>();
    files.add(QStringLiteral("Third.3mf"), cubeProject());
    std::exception_ptr error;
    bool done = false;
    // captureVoid starts the print without waiting for it and stores its error and completion, so
    // the test can act while uploadGate holds the upload.
    coro_test_detail::captureVoid(
        adapter->startCloudPrint(
            Json{{"jobId", "J3"}, {"gcodeFile", toStd(files.url(QStringLiteral("Third.3mf")))}}, work.path()),
        &error, &done);
    // The upload counter reaching 3 shows that Third.3mf has become the last uploaded file while
    // sending is still in progress.
    ASSERT_TRUE(advanceUntil([&] { return adapter->sendingCloudPrint() && adapter->uploadCounter() == 3; }));
    adapter->cleanupFinishedJobFile();
    EXPECT_EQ(
        logLines(QStringLiteral("SD cleanup of Third.3mf skipped — a cloud print is being sent")).size(), 1);
    record->uploadGate->complete();
    ASSERT_TRUE(advanceUntil([&] { return done; }));
    EXPECT_FALSE(error);
    EXPECT_FALSE(adapter->sendingCloudPrint());
    // Finishing the send leaves the deletions as they were: the skipped cleanup is not run on its
    // own.
    EXPECT_EQ(deletions(), QStringList{"delete Cube.3mf no"});
}
