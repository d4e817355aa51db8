/*
 * Drives the two Elegoo printer adapters against simulated printers from ElegooFixture's peer: an
 * SDCP Centauri Carbon, and a Centauri Carbon 2 with a Canvas tray unit. Each test adds a printer
 * to the peer, connects an adapter, and starts cloud prints whose gcodeFile points at a simulated
 * file host. It then checks what the peer recorded (uploads, commands, started jobs, open
 * connections), along with the adapter's runtime state and log lines. Calls complete
 * asynchronously, so checks wait with until before reading the recorded results.
 */
#include <QFile>

#include "printers/elegoo/elegoo_cc2_printer_adapter.h"
#include "printers/elegoo/elegoo_fixture.h"
#include "printers/elegoo/elegoo_printer_adapter.h"

namespace {

// The header comments give 500 mm of filament and red PLA. The adapter reads these back as
// lastGcode().filamentMm and matches the colour against the Canvas trays.
const QByteArray kGcode =
    "; filament used [mm] = 500\n; filament_colour = #FF0000\n; filament_type = PLA\nG28\n";

struct ElegooAdapterTest : ElegooFixture {
    QString files;
    QList<PrinterRuntimeState> states;

    void SetUp() override {
        ElegooFixture::SetUp();
        // Every test gets a file host that serves a G-code file and a 3MF; files holds that host's
        // address for use in job URLs.
        files =
            peer.addPrinter(Json{{"id", "files"},
                                 {"kind", "files"},
                                 {"content", {{"cube.gcode", kGcode.toStdString()}, {"cube.3mf", "PK"}}}});
    }

    PrinterConfig config(const QString& host, ElegooProtocol protocol) {
        PrinterConfig c;
        c.id = QStringLiteral("e1");
        c.type = PrinterType::elegoo;
        c.elegooProtocol = protocol;
        c.lanSerial = QStringLiteral("SN-C2");
        c.ipAddress = host;
        // Only the CC2 adapter gets an access code; the SDCP adapter runs with an empty
        // credential.
        c.accessCredential = protocol == ElegooProtocol::cc2 ? kElegooCode : QString();
        c.cloudSerial = QStringLiteral("OC1");
        return c;
    }

    PrinterAdapterCallbacks callbacks() {
        PrinterAdapterCallbacks cb;
        // Every snapshot the adapter publishes is collected, so a test can inspect them
        // afterwards.
        cb.onSnapshot = [this](const PrinterRuntimeState& s) { states << s; };
        return cb;
    }

    // Adds a job id, name and download URL on top of any extra fields, so a caller can supply keys
    // such as ams. The URL uses port 8000 on the file host.
    Json job(const QString& name, Json extra = Json::object()) {
        extra["jobId"] = "J1";
        extra["jobName"] = "cube";
        extra["gcodeFile"] = toStd(QStringLiteral("http://%1:8000/files/%2").arg(files, name));
        return extra;
    }

    // Starts a cloud print into the temporary directory, waits for it to end, and returns its
    // error text, which is empty on success.
    QString startError(PrinterAdapter& adapter, const Json& payload) {
        auto task = startTask(adapter.startCloudPrint(payload, dir.path()));
        EXPECT_TRUE(until([&] { return task.done(); }, Duration(10), 30000));
        return task.errorText();
    }
};

} // namespace

TEST_F(ElegooAdapterTest, SdcpCloudPrintUploadsAndStartsAndRefusesWhatItCannotPrint) {
    const QString host = peer.addPrinter(Json{{"id", "cc"}, {"kind", "sdcp"}, {"printSteps", 100}});
    ElegooPrinterAdapter adapter(config(host, ElegooProtocol::cc1), callbacks());
    finish(adapter.connect());
    // Both the connection and a reported firmware version are awaited before the first print is
    // tried.
    ASSERT_TRUE(until([&] { return adapter.runtimeState().lanConnected && adapter.firmwareVersion(); }));
    EXPECT_TRUE(adapter.cameraAvailable());

    // A .3mf URL is refused with a message that names the only accepted file type.
    EXPECT_EQ(startError(adapter, Json{{"jobId", "J0"}, {"gcodeFile", "http://x/files/cube.3mf"}}),
              QStringLiteral("Print message has no .gcode URL — the Centauri Carbon only accepts gcode "
                             "(SupportFileType: [\"gcode\"])"));
    EXPECT_EQ(startError(adapter, job(QStringLiteral("cube.gcode"))), QString());
    // Status code 3 appears once the simulated printer reports that it is printing.
    ASSERT_TRUE(until([&] { return adapter.runtimeState().ostrelStatusCode == 3; }));
    const QList<Json> uploads = peer.recordsOf(QStringLiteral("upload"), QStringLiteral("cc"));
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads[0]["size"], kGcode.size());
    EXPECT_EQ(adapter.lastGcode().filamentMm, 500);
    const QList<Json> starts = peer.recordsOf(QStringLiteral("cmd"), QStringLiteral("cc"));
    EXPECT_EQ(starts.last()["cmd"], 128);
    // The start command points at the uploaded file under /local, with every optional switch off.
    EXPECT_EQ(starts.last()["data"], Json({{"Filename", "/local/cube.gcode"},
                                           {"StartLayer", 0},
                                           {"Calibration_switch", 0},
                                           {"PrintPlatformType", 0},
                                           {"Tlp_Switch", 0}}));

    // Busy: refused before anything is downloaded.
    peer.set(QStringLiteral("cc"), Json{{"printStatus", 5}, {"push", true}});
    // printStatus 5 makes the adapter report status 4, paused.
    ASSERT_TRUE(until([&] { return adapter.runtimeState().ostrelStatusCode == 4; }));
    EXPECT_EQ(
        startError(adapter, job(QStringLiteral("cube.gcode"))),
        QStringLiteral("The Centauri Carbon will not accept a file while it is busy (Paused). Wait for the "
                       "current job to finish or cancel it, then retry."));
    // The upload count is still 1, so the refusal came before any download or upload.
    EXPECT_EQ(peer.recordsOf(QStringLiteral("upload"), QStringLiteral("cc")).size(), 1);

    // Job control goes out as SDCP commands; jog and G-code are refused with a warning.
    finish(adapter.resume());
    finish(adapter.pause(QStringLiteral("filament")));
    finish(adapter.cancel());
    finish(adapter.enableTimelapse(false));
    finish(adapter.sendGcode(QStringLiteral("G28")));
    // Waits for four more recorded commands: resume, pause, cancel and timelapse. sendGcode sends
    // none.
    ASSERT_TRUE(until([&] {
        return peer.recordsOf(QStringLiteral("cmd"), QStringLiteral("cc")).size() >= starts.size() + 4;
    }));
    QList<int> sent;
    for (const Json& r : peer.recordsOf(QStringLiteral("cmd"), QStringLiteral("cc")).mid(starts.size()))
        sent << r.value("cmd", -1);
    // Zero cmd entries are removed, so only the job-control commands remain, in the order they
    // were sent.
    sent.removeAll(0);
    EXPECT_EQ(sent, QList<int>({131, 129, 130, 387}));
    // The filament pause goes out as an ordinary pause, code 129.
    EXPECT_EQ(logLines(QStringLiteral("Elegoo filament pause requested — issuing a normal pause")).size(), 1);
    EXPECT_EQ(logLines(QStringLiteral("Elegoo sendGcode ignored")).size(), 1);

    // A live viewer and the cloud's capture share one camera connection; frames go to a private file.
    auto viewer = adapter.liveCameraStream()->subscribe([](const QByteArray&) {});
    ASSERT_TRUE(until([&] { return adapter.camera().liveConnectionOpen(); }));
    const auto frame = finish(adapter.captureCameraFrame());
    ASSERT_TRUE(frame.has_value());
    // The frame file's name starts with a fixed prefix and the printer id, and its directory
    // grants no read access to group or others.
    EXPECT_TRUE(QFileInfo(*frame).fileName().startsWith(QStringLiteral("ostrel_cam_e1_")));
    EXPECT_EQ(QFileInfo(QFileInfo(*frame).path()).permissions() &
                  (QFileDevice::ReadOther | QFileDevice::ReadGroup),
              QFileDevice::Permissions());
    QFile::remove(*frame);
    // At most one camera connection was ever open, even though the viewer and the capture both
    // used it.
    EXPECT_EQ(peer.connections(QStringLiteral("cc"), QStringLiteral("camera"))["max"], 1);
    viewer.cancel();

    finish(adapter.disconnect());
    ASSERT_TRUE(
        until([&] { return peer.connections(QStringLiteral("cc"), QStringLiteral("ws"))["open"] == 0; }));
    // Across the whole test only one websocket was opened, so status and commands shared it.
    EXPECT_EQ(peer.connections(QStringLiteral("cc"), QStringLiteral("ws"))["max"], 1);
}

TEST_F(ElegooAdapterTest, Cc2CloudPrintMapsCanvasTraysAndRefusesASecondPrint) {
    // Tray 1 holds red PLA, which matches the G-code's filament colour, and tray 0 holds blue PLA.
    const Json canvas{
        {"canvas_list",
         Json::array({Json{{"canvas_id", 0},
                           {"connected", 1},
                           {"tray_list", Json::array({Json{{"tray_id", 0},
                                                           {"status", 1},
                                                           {"filament_type", "PLA"},
                                                           {"filament_color", "#0000FF"}},
                                                      Json{{"tray_id", 1},
                                                           {"status", 1},
                                                           {"filament_type", "PLA"},
                                                           {"filament_color", "#FF0000"}}})}}})}};
    const QString host = peer.addPrinter(Json{{"id", "c2"},
                                              {"kind", "cc2"},
                                              {"serial", "SN-C2"},
                                              {"accessCode", toStd(kElegooCode)},
                                              {"canvas", canvas},
                                              {"printSteps", 100}});
    ElegooCc2PrinterAdapter adapter(config(host, ElegooProtocol::cc2), callbacks());
    finish(adapter.connect());
    ASSERT_TRUE(until([&] { return adapter.client().canvas().has_value(); }));
    // The Canvas colour #FF0000 shows up in the cloud AMS list as FF0000FF.
    EXPECT_EQ(
        adapter.buildOstrelStatus(QStringLiteral("OC1"), std::nullopt)["ams"][0]["tray"][1]["tray_color"],
        "FF0000FF");

    // The second print while the first is still going up is refused at once.
    auto first = startTask(adapter.startCloudPrint(job(QStringLiteral("cube.gcode")), dir.path()));
    // While the file is being sent, the status code is 2.
    ASSERT_TRUE(until([&] { return adapter.isSending(); }));
    EXPECT_EQ(adapter.runtimeState().ostrelStatusCode, 2);
    // The second start fails at once while the first carries on and later succeeds, so only one
    // job reaches the printer.
    auto second = startTask(adapter.startCloudPrint(job(QStringLiteral("cube.gcode")), dir.path()));
    ASSERT_TRUE(until([&] { return second.done(); }));
    EXPECT_EQ(second.errorText(), QStringLiteral("A print is already being sent to this Centauri Carbon 2."));
    ASSERT_TRUE(until([&] { return first.done(); }, Duration(10), 30000));
    EXPECT_EQ(first.errorText(), QString());
    QList<Json> started = peer.recordsOf(QStringLiteral("job"), QStringLiteral("c2"));
    ASSERT_EQ(started.size(), 1);
    // The red PLA tool goes to the red tray.
    EXPECT_EQ(started[0]["slotMap"], Json::array({Json{{"t", 0}, {"canvas_id", 0}, {"tray_id", 1}}}));
    // The tray mapping is logged exactly once.
    EXPECT_EQ(logLines(QStringLiteral("Elegoo CC2 Canvas mapping T0→tray 1")).size(), 1);

    // Stop the job; a print for the external spool starts without a mapping, with a warning.
    finish(adapter.cancel());
    ASSERT_TRUE(until([&] { return adapter.runtimeState().ostrelStatusCode == 0; }));
    // An empty ams list asks for the external spool. The job goes out with an empty slot map, and
    // a warning is logged because a Canvas is attached.
    EXPECT_EQ(startError(adapter, job(QStringLiteral("cube.gcode"), Json{{"ams", Json::array()}})),
              QString());
    started = peer.recordsOf(QStringLiteral("job"), QStringLiteral("c2"));
    EXPECT_EQ(started.last()["slotMap"], Json::array());
    EXPECT_EQ(logLines(QStringLiteral("Elegoo CC2 print sent for the external spool with a Canvas attached"))
                  .size(),
              1);

    finish(adapter.disconnect());
    // Disconnecting must close the MQTT connection to the simulated printer.
    ASSERT_TRUE(
        until([&] { return peer.connections(QStringLiteral("c2"), QStringLiteral("mqtt"))["open"] == 0; }));
}
