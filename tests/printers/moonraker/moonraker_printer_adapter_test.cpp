/*
 * Tests MoonrakerPrinterAdapter end to end against the fake Moonraker peer and a fake file host.
 * Cloud print jobs are downloaded, uploaded and started. Meanwhile the adapter reports a preparing
 * state and refuses jobs that overlap or hit a busy printer. Printers with a filament box or
 * several toolheads get a tool mapping sent as G-code, before the upload or as part of the start
 * command. A finished job waits for plate confirmation before the printer is reset. Each test
 * builds the adapter with makeAdapter, awaits connect(), then inspects the peer's recorded
 * uploads, job actions and scripts.
 */
#include <QFile>
#include <QFileInfo>

#include "printers/filament_slot_error.h"
#include "printers/moonraker/moonraker_fixture.h"
#include "printers/moonraker/moonraker_printer_adapter.h"

namespace {

// Two-tool G-code. Its header gives the type, colour and length per tool, and T0 and T1 switch
// tools.
const char* kTwoColourGcode = "; filament_type = PLA;PETG\n; filament_colour = #00FF00;#0000FF\n"
                              "; filament used [mm] = 100,200\nT0\nG1 X1 E1\nT1\nG1 X2 E1\n";

// Keeps every runtime state the adapter publishes, so tests can check the latest one.
struct MoonrakerAdapterTest : MoonrakerFixture {
    std::unique_ptr<MoonrakerPrinterAdapter> adapter;
    QList<PrinterRuntimeState> states;

    // The serials and API key are fixed. The cloud serial shows in log lines as OC-9.
    void makeAdapter(const QString& host, PrinterType type = PrinterType::qidi) {
        PrinterConfig config;
        config.id = QStringLiteral("p1");
        config.type = type;
        config.lanSerial = QStringLiteral("SN-LAN");
        config.cloudSerial = QStringLiteral("OC-9");
        config.ipAddress = host;
        config.accessCredential = kMoonrakerKey;
        PrinterAdapterCallbacks cb;
        cb.onSnapshot = [this](const PrinterRuntimeState& s) { states << s; };
        adapter = std::make_unique<MoonrakerPrinterAdapter>(config, cb);
    }

    void TearDown() override {
        // disconnect() is a task, so it is finished before the fixture's own teardown.
        if (adapter)
            finish(adapter->disconnect());
        MoonrakerFixture::TearDown();
    }

    // A cloud print message with one candidate URL, under gcodeFile.
    static Json printJob(const QString& url, const char* jobId = "J1") {
        return Json{{"jobId", jobId}, {"jobName", "cube"}, {"gcodeFile", toStd(url)}};
    }

    // The G-code commands the printer ran, one list per script.
    QList<Json> scripts(const char* printer = "p") {
        return peer.recordsOf(QStringLiteral("gcode"), printer);
    }
};

TEST_F(MoonrakerAdapterTest, CloudPrintShowsPreparingThenPrintsAndRefusesABusyPrinter) {
    const QString host = addPrinter("p", Json{{"printingReads", 0}});
    const QByteArray gcode = "; filament used [mm] = 50\nG28\nG1 X10 E5\n";
    const QString files = addFileHost(Json{{"cube.gcode", gcode.toStdString()}});
    makeAdapter(host, PrinterType::elegoo);
    finish(adapter->connect());
    EXPECT_TRUE(adapter->runtimeState().lanConnected);
    EXPECT_EQ(adapter->runtimeState().ostrelStatusCode, 0);

    // startTask starts the print without waiting, so the preparing state can be seen while the
    // download and upload are still pending.
    auto print = startTask(adapter->startCloudPrint(printJob(files + "cube.gcode"), dir.path()));
    EXPECT_TRUE(adapter->sendingPrint());
    // Status code 2 with the detail 'Preparing' while the print is sent. It was 0 before, and
    // becomes 3 once the printer is printing.
    EXPECT_EQ(adapter->runtimeState().ostrelStatusCode, 2);
    EXPECT_EQ(states.last().progressDetail, QStringLiteral("Preparing"));
    // A second print while the first is being sent.
    try {
        finish(adapter->startCloudPrint(printJob(files + "cube.gcode", "J2"), dir.path()));
        ADD_FAILURE();
    } catch (const RorediError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("A print is already being sent to this printer."));
    }
    ASSERT_TRUE(advanceUntil([&] { return print.done(); }));
    ASSERT_FALSE(print.failed()) << print.errorText().toStdString();
    EXPECT_FALSE(adapter->sendingPrint());

    const auto uploads = peer.recordsOf(QStringLiteral("upload"), QStringLiteral("p"));
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads[0]["name"], "cube.gcode");
    // The upload asks Moonraker to start the print itself (print=true), under the gcodes root.
    EXPECT_EQ(uploads[0]["size"], gcode.size());
    EXPECT_EQ(uploads[0]["root"], "gcodes");
    EXPECT_EQ(uploads[0]["print"], "true");
    EXPECT_EQ(uploads[0]["field"], "file");
    EXPECT_EQ(uploads[0]["contentType"], "application/octet-stream");
    EXPECT_EQ(logLines("Print file received jobId=J1 name=cube candidates=gcodeFile").size(), 1);
    EXPECT_EQ(logLines("Moonraker OC-9 upload of cube.gcode → HTTP 201 print_started=true").size(), 1);
    EXPECT_EQ(logLines("Klipper print started jobId=J1 via gcodeFile").size(), 1);

    ASSERT_TRUE(advanceUntil([&] { return adapter->runtimeState().ostrelStatusCode == 3; }));
    const Json status = adapter->buildOstrelStatus(QStringLiteral("OC-9"), QStringLiteral("J1"));
    EXPECT_EQ(status["jobId"], "J1");
    // fileSize is the uploaded G-code's size. A printer without a box reports no ams section.
    EXPECT_EQ(status["fileSize"], gcode.size());
    EXPECT_FALSE(status.contains("ams"));
    try {
        // Once the printer is printing, a new job is refused with the printer's state in the
        // message.
        finish(adapter->startCloudPrint(printJob(files + "cube.gcode", "J3"), dir.path()));
        ADD_FAILURE();
    } catch (const RorediError& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("The printer is busy (Job Printing). Wait for the current job to "
                                 "finish or cancel it, then retry."));
    }
    // No jog while a job runs; pause, resume and cancel reach the printer.
    finish(adapter->jogPrinter(Json{{"command", "home"}}));
    // The jog was skipped and logged. A filament pause goes out as a normal pause. Pause, resume
    // and cancel go through job actions, never G-code scripts.
    EXPECT_EQ(logLines("Klipper jog ignored — a job is running").size(), 1);
    finish(adapter->pause(QStringLiteral("filament")));
    EXPECT_EQ(logLines("Klipper filament pause requested — issuing a normal pause").size(), 1);
    finish(adapter->resume());
    finish(adapter->cancel());
    QStringList actions;
    for (const Json& r : peer.recordsOf(QStringLiteral("job"), QStringLiteral("p")))
        actions << toQ(r.value("action", ""));
    EXPECT_EQ(actions, QStringList({"start", "pause", "resume", "cancel"}));
    EXPECT_TRUE(scripts().isEmpty());
}

TEST_F(MoonrakerAdapterTest, NothingPrintableAndFailedDownloads) {
    const QString host = addPrinter("p");
    const QString files = addFileHost(Json::object());
    makeAdapter(host);
    finish(adapter->connect());
    try {
        // A message with no .gcode URL is refused before any download.
        finish(adapter->startCloudPrint(Json{{"stlFile", toStd(files + "a.stl")}}, dir.path()));
        ADD_FAILURE();
    } catch (const RorediError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Print message has no .gcode URL"));
    }
    try {
        // Only the http URL counts as a candidate; the file URL is not tried. So the error names
        // one attempt, which got 404.
        finish(adapter->startCloudPrint(
            Json{{"gcodeFile", toStd(files + "missing.gcode")}, {"gcode_file", "file:///etc/passwd.gcode"}},
            dir.path()));
        ADD_FAILURE();
    } catch (const RorediError& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("All print file URLs failed (1 tried): HTTP 404 from gcodeFile"));
    }
    // After a failed start the adapter is not sending, reports status 0, and nothing was uploaded.
    EXPECT_FALSE(adapter->sendingPrint());
    EXPECT_EQ(adapter->runtimeState().ostrelStatusCode, 0);
    EXPECT_TRUE(peer.recordsOf(QStringLiteral("upload")).isEmpty());
}

TEST_F(MoonrakerAdapterTest, QidiBoxMapsTheToolsBeforeTheUploadAndReportsItsSlots) {
    // Three slots hold filament and colour indexes, and the fourth is flagged by runout. The
    // filament list turns those indexes into types and colours.
    const Json box{
        {"count", 1},
        {"enable", 1},
        {"slots", Json::array({Json{{"runout", 0}, {"filament", 1}, {"color", 1}},
                               Json{{"runout", 0}, {"filament", 3}, {"color", 3}},
                               Json{{"runout", 0}, {"filament", 1}, {"color", 2}}, Json{{"runout", 1}}})}};
    const QString host = addPrinter(
        "p", Json{{"kind", "qidi"},
                  {"box", box},
                  {"filamentList", "[fila1]\ntype = PLA\n[fila3]\ntype = PETG\n[colordict]\n1 = #ff0000\n"
                                   "2 = #00ff00\n3 = #0000ff\n"}});
    const QString files = addFileHost(Json{{"two.gcode", kTwoColourGcode}});
    makeAdapter(host);
    finish(adapter->connect());
    // Waits until the first slot's type has been read from the filament list.
    ASSERT_TRUE(advanceUntil([&] {
        const auto& b = adapter->client().qidiBox();
        return b && b->slotList.value(0).trayType.has_value();
    }));
    const Json status = adapter->buildOstrelStatus(QStringLiteral("OC-9"), std::nullopt);
    ASSERT_TRUE(status.contains("ams"));
    // The third tray has colour index 2, listed as 00ff00, and is reported upper-case with full
    // alpha. The second tray holds filament 3, which is PETG.
    EXPECT_EQ(status["ams"][0]["tray"][2]["tray_color"], "00FF00FF");
    EXPECT_EQ(status["ams"][0]["tray"][1]["tray_type"], "PETG");

    finish(adapter->startCloudPrint(printJob(files + "two.gcode"), dir.path()));
    const auto gcode = scripts();
    ASSERT_EQ(gcode.size(), 1);
    // T0 (PLA, green) goes to the third slot, because the first slot is PLA but red, so colour
    // decides. T1 (PETG, blue) goes to the second slot. Both are saved as printer variables in one
    // script.
    EXPECT_EQ(gcode[0]["commands"], Json::array({"SAVE_VARIABLE VARIABLE=value_t0 VALUE=\"'slot2'\"",
                                                 "SAVE_VARIABLE VARIABLE=value_t1 VALUE=\"'slot1'\""}));
    EXPECT_EQ(peer.get(QStringLiteral("p"))["variables"],
              Json({{"value_t0", "'slot2'"}, {"value_t1", "'slot1'"}}));
    EXPECT_EQ(logLines("QIDI Box mapping T0→1C, T1→1B").size(), 1);
    EXPECT_EQ(peer.recordsOf(QStringLiteral("upload")).size(), 1);
    // The request order: the map is saved before the file arrives.
    const QStringList log = peer.requestLog(QStringLiteral("p"));
    EXPECT_LT(log.indexOf(QStringLiteral("POST /printer/gcode/script")),
              log.indexOf(QStringLiteral("POST /server/files/upload")));
}

TEST_F(MoonrakerAdapterTest, QidiBoxRefusalStopsThePrintAndExternalSpoolIsWarned) {
    // Both slots report runout, so no slot can take the job's tools. The start throws
    // FilamentSlotError before any upload.
    const Json box{
        {"count", 1}, {"enable", 1}, {"slots", Json::array({Json{{"runout", 1}}, Json{{"runout", 1}}})}};
    const QString host = addPrinter("p", Json{{"kind", "qidi"}, {"box", box}, {"printingReads", 0}});
    const QString files = addFileHost(Json{{"two.gcode", kTwoColourGcode}});
    makeAdapter(host);
    finish(adapter->connect());
    EXPECT_THROW(finish(adapter->startCloudPrint(printJob(files + "two.gcode"), dir.path())),
                 FilamentSlotError);
    EXPECT_TRUE(peer.recordsOf(QStringLiteral("upload")).isEmpty());
    EXPECT_FALSE(adapter->sendingPrint());

    Json external = printJob(files + "two.gcode");
    // With ams set to false, the job targets the external spool. It is uploaded with no mapping
    // script, and a warning notes that the box is enabled.
    external["ams"] = Json{{"ams", false}};
    finish(adapter->startCloudPrint(external, dir.path()));
    EXPECT_EQ(logLines("Klipper print sent for the external spool, but the QIDI Box is enabled").size(), 1);
    EXPECT_EQ(peer.recordsOf(QStringLiteral("upload")).size(), 1);
    EXPECT_TRUE(scripts().isEmpty());
}

TEST_F(MoonrakerAdapterTest, SnapmakerStartScriptIsOneWellFormedCommand) {
    // Toolheads 1 and 2 hold PETG and PLA; heads 3 and 4 are empty.
    const Json tools{{"exist", {true, true, false, false}},
                     {"types", {"PETG", "PLA", "NONE", "NONE"}},
                     {"colors", {"0000FFFF", "00FF00FF", "", ""}}};
    // The file's metadata carries text from the cloud's file: quotes and line breaks included.
    const Json metadata{
        {"slicer", "Orca\"\nM112"}, {"filament_type", "PLA;PETG'\r\nG28"}, {"layer_height", 0.2}};
    const QString host =
        addPrinter("p", Json{{"kind", "snapmaker"}, {"tools", tools}, {"metadata", metadata}});
    const QString files = addFileHost(Json{{"two.gcode", kTwoColourGcode}});
    makeAdapter(host, PrinterType::snapmaker);
    finish(adapter->connect());
    EXPECT_EQ(adapter->buildOstrelStatusUpdate(QStringLiteral("OC-9"),
                                               std::nullopt)["ams"][0]["tray"][0]["tray_type"],
              "PETG");

    // This printer kind uploads without auto-start (print=false). It then starts the print with
    // one command that carries the parameters.
    finish(adapter->startCloudPrint(printJob(files + "two.gcode"), dir.path()));
    const auto uploads = peer.recordsOf(QStringLiteral("upload"));
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads[0]["print"], "false");
    const auto gcode = scripts();
    ASSERT_EQ(gcode.size(), 1);
    ASSERT_EQ(gcode[0]["commands"].size(), 1u) << dumpJson(gcode[0]).toStdString();
    // As Klipper reads the parameters.
    const Json words = gcode[0]["parsed"][0];
    ASSERT_TRUE(words.is_array()) << dumpJson(gcode[0]).toStdString();
    EXPECT_EQ(words[0], "SDCARD_PRINT_FILE_WITH_PARAMETERS");
    EXPECT_EQ(words[1], "FILENAME=two.gcode");
    // Each pair maps a tool to a zero-based toolhead by type: T0 (PLA) to 1 and T1 (PETG) to 0.
    // That matches the log's one-based 'toolhead 2' and 'toolhead 1'.
    EXPECT_EQ(words[2], "MAP_TABLE=[[0,1],[1,0]]");
    EXPECT_EQ(words[3], "LAYER_HEIGHT=0.2");
    // Metadata text is folded into the command. Line breaks are dropped and a single quote inside
    // a list item is escaped, so the text after them stays inside one parameter and no extra
    // command appears.
    EXPECT_EQ(words[4], "FILAMENT_TYPE=['PLA', 'PETG\\'G28']");
    EXPECT_EQ(words[5], "SLICER=Orca\"M112");
    EXPECT_EQ(words.size(), 6u);
    EXPECT_EQ(peer.get(QStringLiteral("p"))["printState"], "printing");
    EXPECT_EQ(logLines("Snapmaker U1 mapping T0→toolhead 2, T1→toolhead 1").size(), 1);
}

TEST_F(MoonrakerAdapterTest, PlateConfirmationResetsTheFinishedJob) {
    const QString host = addPrinter("p", Json{{"printingReads", 2}, {"camera", "absolute"}});
    const QString files = addFileHost(Json{{"cube.gcode", "G28\n"}});
    makeAdapter(host);
    finish(adapter->connect());
    ASSERT_TRUE(advanceUntil([&] { return adapter->cameraAvailable(); }));
    finish(adapter->startCloudPrint(printJob(files + "cube.gcode"), dir.path()));
    // Status 15 with 'Clear build plate' is the finished job waiting for the operator.
    ASSERT_TRUE(advanceUntil([&] { return adapter->runtimeState().ostrelStatusCode == 15; }));
    EXPECT_EQ(adapter->runtimeState().progressDetail, QStringLiteral("Clear build plate"));
    EXPECT_EQ(adapter->customCommandList(), Json::array({Json{{"label", "Bed clean reminder"},
                                                              {"command", "BED_CLEAN"},
                                                              {"helpText", "Prompt to clear build plate"}}}));
    // BED_CLEAN confirms the plate. Status returns to 0, a new state is published, and
    // SDCARD_RESET_FILE is sent.
    finish(adapter->handleCustomCommand(QStringLiteral("BED_CLEAN")));
    EXPECT_EQ(adapter->runtimeState().ostrelStatusCode, 0);
    EXPECT_EQ(states.last().ostrelStatusCode, 0);
    EXPECT_EQ(scripts().value(0).value("script", ""), "SDCARD_RESET_FILE");
    ASSERT_TRUE(advanceUntil(
        [&] { return adapter->client().lastSnapshot()->printState == QLatin1String("standby"); }));

    // Idle again: a jog is carried out, and camera frames land in a private folder.
    finish(adapter->jogPrinter(Json{{"command", "jog"}, {"x", 10}}));
    // A jog of 10 in X: relative mode, one move at feed 6000, then back to absolute mode.
    EXPECT_EQ(scripts().last()["commands"], Json::array({"G91", "G0 X10.0 Y0.0 Z0.0 F6000", "G90"}));
    const auto frame = finish(adapter->captureCameraFrame());
    ASSERT_TRUE(frame);
    const QFileInfo info(*frame);
    EXPECT_TRUE(info.fileName().startsWith(QStringLiteral("ostrel_cam_p1_")));
    // The frame is stored outside the shared temporary 'ostrel' path, in a folder neither group
    // nor others can read.
    EXPECT_FALSE(info.absolutePath().startsWith(QDir::tempPath() + QStringLiteral("/ostrel")));
    EXPECT_EQ(
        QFileInfo(info.absolutePath()).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    QFile file(*frame);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().startsWith("\xff\xd8"));
    // The frame file is removed so it does not outlive the test.
    file.remove();
}

} // namespace
