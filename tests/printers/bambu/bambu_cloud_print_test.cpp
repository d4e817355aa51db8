/*
 * Runs the adapter's cloud print path against the fixture's fakes: an HTTP file server (`files`),
 * an MQTT printer peer (`peer`), an upload recorder (`record`) and a working folder (`work`). Each
 * test adds project archives to the server, builds and connects an adapter for a model, and drives
 * `startCloudPrint`. It then reads the published `project_file` command through
 * `waitForProjectFile`, the recorded calls and the log. `peer.control`/`controlSync` set how the
 * fake printer answers before the adapter is made, and `advance`/`advanceUntil` move virtual time
 * for the start watch.
 */
#include "bambu_adapter_fixture.h"

#include <QDir>

namespace {

using BambuCloudPrintTest = BambuAdapterFixture;

// Builds the cloud print message with a fixed jobId J7 and name cube, with the file URL under
// `gcodeFile`. Each key of `extra` is written over the job, so it can add fields such as "ams" or
// replace the defaults.
Json printJob(const QString& url, Json extra = Json::object()) {
    Json job{{"jobId", "J7"}, {"jobName", "cube"}, {"gcodeFile", toStd(url)}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        job[it.key()] = it.value();
    return job;
}

// The published "ams_mapping2" pairs as text: "(0,2) (255,255)".
QString pairs(const Json& mapping2) {
    QStringList out;
    // A missing key prints as -1, so an entry without `slot_id` still shows as a pair and is not
    // skipped.
    for (const Json& e : mapping2)
        out << QStringLiteral("(%1,%2)").arg(e.value("ams_id", -1)).arg(e.value("slot_id", -1));
    return out.join(QLatin1Char(' '));
}

} // namespace

// The project names filaments 1 and 3 and plate 2. The command's trays are AMS 0 tray 2 and AMS 1
// tray 0, and they pair in order with filaments 1 and 3.
TEST_F(BambuCloudPrintTest, ACloudPrintIsDownloadedUploadedAndStartedWithTheSliceMapping) {
    files.add(
        QStringLiteral("Cube.gcode.3mf"),
        Json{{"filaments", Json::array({Json{{"id", 1}}, Json{{"id", 3}}})}, {"plate", 2}, {"plates", {2}}});
    // The fake printer ignores the print command, so this test checks only what was sent and the
    // log, not a start.
    peer.controlSync(Json{{"op", "project_file"}, {"mode", "ignore"}});
    makeAdapter(QStringLiteral("X1C"));
    connectAdapter();

    const Json trays = Json::array({Json{{"ams_id", 0}, {"id", 2}}, Json{{"ams_id", 1}, {"id", 0}}});
    runDriven(adapter->startCloudPrint(printJob(files.url(QStringLiteral("Cube.gcode.3mf")),
                                                Json{{"ams", {{"ams", true}, {"ams_tray", trays}}}}),
                                       work.path()));
    // The server's Cube.gcode.3mf is uploaded as Cube.3mf. The byte count comes from the local
    // copy, so the expected line holds whatever size the fake archive has.
    EXPECT_EQ(record->calls,
              (QStringList{"model X1C", QStringLiteral("upload Cube.3mf from Cube.3mf (%1 bytes)")
                                            .arg(QFileInfo(work.filePath("Cube.3mf")).size())}));
    // The local copy carries the printer-side name, inside the working folder.
    EXPECT_TRUE(QFileInfo::exists(work.filePath(QStringLiteral("Cube.3mf"))));

    const Json print = waitForProjectFile();
    ASSERT_TRUE(print.is_object());
    EXPECT_EQ(print["url"], "ftp:///Cube.3mf");
    EXPECT_EQ(print["file"], "Cube.3mf");
    EXPECT_EQ(print["subtask_name"], "Cube");
    // The plate number 2 from the project picks the G-code path inside the archive.
    EXPECT_EQ(print["param"], "Metadata/plate_2.gcode");
    EXPECT_EQ(print["use_ams"], true);
    // Worked case: filament 1 maps to 2 (AMS 0 tray 2), and filament 2, absent from the slice,
    // gets -1 here and (255,255) below. Filament 3 maps to 4 here and (1,0) below (AMS 1 tray 0).
    EXPECT_EQ(print["ams_mapping"], Json::array({2, -1, 4}));
    EXPECT_EQ(pairs(print["ams_mapping2"]), QStringLiteral("(0,2) (255,255) (1,0)"));
    EXPECT_FALSE(print.contains("nozzle_mapping"));
    EXPECT_EQ(adapter->mqtt().lastProjectId(), QString::fromStdString(print["task_id"].get<std::string>()));

    EXPECT_EQ(logLines(QStringLiteral("[PRINT] downloading print file jobId=J7 name=cube")).size(), 1);
    EXPECT_EQ(logLines(QStringLiteral("Cube.gcode.3mf → Cube.3mf")).size(), 1);
    EXPECT_EQ(logLines(QStringLiteral("AMS trays=2 slice_filaments=[1,3] slice_extruder=(none)")).size(), 1);
    EXPECT_EQ(
        logLines(QStringLiteral("BMBU-T1 project_file dual=false use_ams=true plate=2 url=ftp:///Cube.3mf"))
            .size(),
        1);
    EXPECT_EQ(logLines(QStringLiteral("print command sent for jobId=J7")).size(), 1);
    // The flag is cleared once the send finishes, so a later print is not blocked.
    EXPECT_FALSE(adapter->sendingCloudPrint());
}

// The filament mapping published for different printers and print commands.
TEST_F(BambuCloudPrintTest, MappingTables) {
    // Each case builds its own archive and adapter and checks the published mapping fields against
    // the expected ones.
    struct Case {
        const char* name;
        const char* model;
        Json project;
        Json ams; // the command's "ams" value (null: absent)
        std::optional<int> rackNozzle;
        Json amsMapping;
        QString mapping2;
        bool useAms;
        Json nozzleMapping; // null: not sent
    };
    // Expected H2C `nozzle_mapping`: 18, -1, 1 in the first three slots, then -1 up to 32 entries.
    Json rack = Json::array({18, -1, 1});
    for (int i = 3; i < 32; ++i)
        rack.push_back(-1);
    const std::vector<Case> cases{
        {"single tool, no AMS, one filament", "P1S", Json{{"filaments", Json::array({Json{{"id", 1}}})}},
         Json{{"ams", false}}, std::nullopt, Json::array({-1}), "(255,0)", false, Json()},
        {"single tool, external spool chosen", "P1S", Json{{"filaments", Json::array({Json{{"id", 1}}})}},
         Json::array({Json{{"ams_id", 255}, {"id", 0}}}), std::nullopt, Json::array({-1}), "(255,0)", true,
         Json()},
        {"no filament ids and no trays", "X1C", Json{{"entries", {{"Metadata/plate_1.gcode", "G28"}}}},
         Json(), std::nullopt, Json::array({0, -1, -1, -1}), "(0,0) (255,255) (255,255) (255,255)", true,
         Json()},
        {"two nozzles without AMS: the left slot feeds from spool 254", "H2D",
         Json{
             {"filaments", Json::array({Json{{"id", 1}, {"group_id", 0}}, Json{{"id", 2}, {"group_id", 1}}})},
             {"project_settings",
              {{"physical_extruder_map", {1, 0}}, {"extruder_nozzle_stats", Json::array()}}}},
         Json{{"ams", false}}, std::nullopt, Json::array({-1, -1}), "(254,0) (255,0)", false, Json()},
        {"nozzle rack with a live rack nozzle", "H2C",
         Json{{"filaments", Json::array({Json{{"id", 1}}, Json{{"id", 3}}})},
              {"project_settings", {{"physical_extruder_map", {0, 1}}, {"filament_nozzle_map", {0, 7, 1}}}}},
         Json{{"ams", false}}, 18, Json::array({-1, -1, -1}), "(255,0) (255,255) (254,0)", false, rack},
    };
    // Each case gets a new archive name (case1.3mf, case2.3mf, …), so no case downloads another's
    // file.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = QStringLiteral("case%1.3mf").arg(++n);
        files.add(file, c.project);
        makeAdapter(QString::fromLatin1(c.model));
        connectAdapter();
        // For the rack case, the live nozzle is reported as a status delta and the test waits
        // until the adapter has taken it, before printing.
        if (c.rackNozzle) {
            peer.control(
                Json{{"op", "delta"}, {"print", {{"device", {{"nozzle", {{"src_id", *c.rackNozzle}}}}}}}});
            ASSERT_TRUE(advanceUntil([&] { return adapter->mqtt().liveRackNozzleId() == c.rackNozzle; }));
        }
        peer.clearRequests();
        Json extra = Json::object();
        // A null `ams` leaves the key out of the job entirely, which is what the "no filament ids
        // and no trays" case relies on.
        if (!c.ams.is_null())
            extra["ams"] = c.ams;
        runDriven(adapter->startCloudPrint(printJob(files.url(file), extra), work.path()));
        const Json print = waitForProjectFile();
        ASSERT_TRUE(print.is_object());
        EXPECT_EQ(print["ams_mapping"], c.amsMapping);
        EXPECT_EQ(pairs(print["ams_mapping2"]), c.mapping2);
        EXPECT_EQ(print["use_ams"], c.useAms);
        // No case, single or dual nozzle, may put `extruder_id` into the pairs.
        for (const Json& e : print["ams_mapping2"])
            EXPECT_FALSE(e.contains("extruder_id"));
        if (c.nozzleMapping.is_null())
            EXPECT_FALSE(print.contains("nozzle_mapping"));
        else
            EXPECT_EQ(print["nozzle_mapping"], c.nozzleMapping);
        // The adapter is disconnected and dropped so the next case starts with a fresh one for its
        // own model.
        runDriven(adapter->disconnect());
        adapter.reset();
    }
    // Only the H2C case with rack nozzle 18 writes this line, so exactly one match is expected
    // over all cases.
    EXPECT_EQ(
        logLines(QStringLiteral("H2C nozzle_mapping set — rack nozzle 18 (slot_extruders=[0,-1,1])")).size(),
        1);
}

// Every refused print fails with its reason before anything is published, and writes nothing
// outside the working folder.
TEST_F(BambuCloudPrintTest, RefusedPrintsPublishNothing) {
    files.add(QStringLiteral("Cube.3mf"), Json{{"filaments", Json::array({Json{{"id", 1}}})}});
    // An archive whose only entry climbs two folders up, to check that extraction refuses it.
    files.add(QStringLiteral("Escape.3mf"), Json{{"entries", {{"../../escape.txt", "x"}}}});
    files.setStatus(QStringLiteral("Gone.3mf"), 404);
    files.add(QStringLiteral("Dots.3mf"), Json{{"filaments", Json::array({Json{{"id", 1}}})}});
    makeAdapter();
    connectAdapter();

    // `downloaded` says whether the file server must have seen a GET for the case. The URL checks
    // fail before any request, and the later cases fail after it.
    struct Case {
        const char* name;
        Json job;
        QString error;
        bool downloaded;
    };
    const std::vector<Case> cases{
        {"no file URL", Json{{"jobId", "J1"}}, "Print message missing gcodeFile or threemfFile URL", false},
        {"an empty file URL", Json{{"jobId", "J1"}, {"gcodeFile", ""}, {"threemfFile", ""}},
         "Print message missing gcodeFile or threemfFile URL", false},
        {"an ftp URL", printJob(QStringLiteral("ftp://127.0.0.1/Cube.3mf")),
         "The print file address is not an http or https URL", false},
        {"a file URL", printJob(QStringLiteral("file:///etc/passwd")), "not an http or https URL", false},
        {"HTTP 404", printJob(files.url(QStringLiteral("Gone.3mf"))),
         "Failed to download print file (HTTP 404", true},
        {"an archive leaving its folder", printJob(files.url(QStringLiteral("Escape.3mf"))),
         "Refused print file Escape.3mf: entry \"../../escape.txt\" points outside the project", true},
        {"the upload fails", printJob(files.url(QStringLiteral("Cube.3mf"))),
         "FTP upload failed: 553 no room", true},
    };
    // Set for every case, but only the Cube.3mf case gets as far as the upload.
    record->uploadFailure = QStringLiteral("FTP upload failed: 553 no room");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Snapshot of the server's GET count, so each case sees only its own download.
        const size_t gets = files.gets().size();
        try {
            runDriven(adapter->startCloudPrint(c.job, work.path()));
            ADD_FAILURE() << "the print was sent";
        } catch (const RorediError& e) {
            EXPECT_TRUE(e.message().contains(c.error)) << e.message().toStdString();
        }
        // A refused case must not leave the sending flag set.
        EXPECT_EQ(files.gets().size() > gets, c.downloaded);
        EXPECT_FALSE(adapter->sendingCloudPrint());
    }
    processEvents(50);
    // None of the refused cases may reach the printer with a `project_file` command.
    EXPECT_TRUE(printCommands().filter(QStringLiteral("project_file")).isEmpty());
    // Only the archive that failed at upload was sent to the storage; nothing else was written.
    EXPECT_EQ(record->calls.filter(QStringLiteral("upload")),
              QStringList{"upload Cube.3mf from Cube.3mf (" +
                          QString::number(QFileInfo(work.filePath("Cube.3mf")).size()) + " bytes)"});
    // The 404 and the refused Escape.3mf leave no file behind. Only the Cube.3mf whose upload
    // failed remains.
    EXPECT_EQ(QDir(work.path()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList{"Cube.3mf"});
    // The refused entry resolves against the working folder's parent, which must stay untouched.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(work.path()).dir().filePath("escape.txt")));

    // A URL whose last segment tries to climb out stays a plain name in the working folder.
    record->uploadFailure.reset();
    // The encoded slashes (`%2F`) must not turn into path separators in the local name.
    runDriven(
        adapter->startCloudPrint(printJob(files.url(QStringLiteral("..%2F..%2FDots.3mf"))), work.path()));
    const QStringList written = QDir(work.path()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    // Two files: the Cube.3mf left from before plus this print's local copy.
    EXPECT_EQ(written.size(), 2) << written.join(u' ').toStdString();
    for (const QString& name : written)
        EXPECT_FALSE(name.contains(u'/'));
}

TEST_F(BambuCloudPrintTest, DeveloperModeOffRefusesThePrint) {
    files.add(QStringLiteral("Cube.3mf"), Json{{"filaments", Json::array({Json{{"id", 1}}})}});
    // The fake printer reports a verify failure, which the adapter reads as Developer Mode off.
    peer.controlSync(Json{{"op", "verify_failed"}, {"value", true}});
    makeAdapter();
    connectAdapter();
    ASSERT_TRUE(advanceUntil([&] { return adapter->mqtt().developerMode() == false; }));
    // The refusal comes before any download, `model` query or upload, as the checks below confirm.
    try {
        runDriven(adapter->startCloudPrint(printJob(files.url(QStringLiteral("Cube.3mf"))), work.path()));
        FAIL() << "the print was sent";
    } catch (const RorediError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Developer Mode is off on this printer")));
    }
    EXPECT_TRUE(files.gets().empty());
    EXPECT_TRUE(record->calls.isEmpty());
    EXPECT_EQ(adapter->runtimeState().developerMode, false);
}

// --- the start watch, in virtual time ----------------------------------------------------------

TEST_F(BambuCloudPrintTest, TheStartWatchLogsAcceptanceRefusalOrSilence) {
    files.add(QStringLiteral("Cube.gcode.3mf"), Json{{"filaments", Json::array({Json{{"id", 1}}})}});
    struct Case {
        const char* mode;
        QString line;
    };
    const std::vector<Case> cases{
        {"run", "BMBU-T1 print accepted → gcode_state=PREPARE file=Cube.3mf (after "},
        {"refuse", "[ERROR] BMBU-T1 printer rejected project_file print_error=83935248 (0x500c010) "
                   "file=Cube.3mf — check "
                   "AMS/external mapping, plate id, and LAN Mode"},
        {"ignore",
         "[WARN] BMBU-T1 not started 120s after project_file file=Cube.3mf — no print_error reported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        appLog().clear();
        // `prepare` is 30 for every mode, and the status starts IDLE with no print error so
        // nothing counts as started before the command.
        peer.controlSync(Json{{"op", "project_file"}, {"mode", c.mode}, {"prepare", 30}});
        peer.controlSync(Json{{"op", "set"}, {"print", {{"gcode_state", "IDLE"}, {"print_error", 0}}}});
        makeAdapter();
        connectAdapter();
        runDriven(
            adapter->startCloudPrint(printJob(files.url(QStringLiteral("Cube.gcode.3mf"))), work.path()));
        // In ignore mode the warning must not appear after 119 s, and must appear once 120 s have
        // passed (120.5 s in total).
        if (std::string(c.mode) == "ignore") {
            advance(Duration(119000));
            EXPECT_TRUE(logLines(QStringLiteral("not started 120s")).isEmpty());
            advance(Duration(1500));
        }
        EXPECT_TRUE(waitForLog(c.line));
        // Exactly one of the three outcome lines per case, since the log is cleared at the start
        // of each case.
        EXPECT_EQ(logLines(QStringLiteral("print accepted")).size() +
                      logLines(QStringLiteral("rejected project_file")).size() +
                      logLines(QStringLiteral("not started 120s")).size(),
                  1);
        runDriven(adapter->disconnect());
        adapter.reset();
    }
}
