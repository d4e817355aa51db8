/*
 * Runs the real program headless against a simulated Bambu printer and a fake cloud, then follows
 * each case through what the cloud receives, what the printer is sent and what the program logs.
 * SetUp starts the cloud, the MQTT printer peer and the file server. The FTPS storage and the
 * chamber camera are added only by the tests that use them, and both before startBridge.
 * startBridge hands the program an unregistered printer record. TearDown kills a program still
 * running, while stopBridge checks the orderly SIGTERM exit and collects the last output.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include "core/json.h"
#include "support/bambu_file_server.h"
#include "support/bambu_printer_peer.h"
#include "support/coro_test.h"
#include "support/fake_chamber_camera.h"
#include "support/fake_ostrel_cloud.h"
#include "support/headless_bridge.h"
#include "support/raw_http_client.h"
#include "support/vsftpd_server.h"

namespace {

const char* kSerial = "01S00A000000031";
// Shared by the printer peer, its FTPS login and the camera; each test ends by checking that it
// never appears in the program's output.
const char* kCode = "e2eC0de7";

// The real program in headless mode, a seeded file store, the fake Ostrel Cloud, the simulated
// Bambu printer (MQTT) on its own loopback address and a server for the cloud's 3MF files.
struct BambuHeadless : testing::Test {
    QTemporaryDir data;
    QProcess bridge;
    FakeOstrelCloud cloud;
    // Accepts the single serial kSerial with kCode, on port 8883.
    BambuPrinterPeer peer{
        BambuPrinterPeer::Options{{QString::fromLatin1(kSerial)}, QString::fromLatin1(kCode), {}, 8883}};
    BambuFileServer files;
    // The printer's FTPS storage on the printer's own address.
    std::unique_ptr<VsftpdServer> ftp;
    QString output;

    void SetUp() override {
        QString error;
        ASSERT_TRUE(cloud.start(&error)) << error.toStdString();
        peer.start();
        files.start();
    }

    // Starts the printer's FTPS storage on its address.
    void startFtp() {
        // Listens on the printer peer's own address at port 990 with kCode as password, so
        // uploaded files land in storage the test can inspect.
        ftp = std::make_unique<VsftpdServer>(
            VsftpdServer::Options{peer.address(), 990, QString::fromLatin1(kCode)});
        ftp->start();
    }

    void TearDown() override {
        // Only a program still running is killed; stopBridge has normally ended it already.
        if (bridge.state() != QProcess::NotRunning) {
            bridge.kill();
            bridge.waitForFinished(5000);
        }
    }

    void startBridge(const QString& code, const char* model = "X1C") {
        // With cloudSerial null and registered false, the program must register this printer with
        // the cloud before reporting under a cloud serial.
        const Json printer{{"id", "x1"},
                           {"type", "bambu"},
                           {"lanSerial", kSerial},
                           {"ipAddress", toStd(peer.address())},
                           {"accessCredential", toStd(code)},
                           {"model", model},
                           {"cloudSerial", nullptr},
                           {"mac", nullptr},
                           {"registered", false}};
        startHeadlessBridge(bridge, output, data.path(), printer, cloud.url());
    }

    bool waitForOutput(const QString& text, int timeoutMs = 30000) {
        return waitUntil([&] { return output.contains(text); }, timeoutMs);
    }

    // The bridge's /diagnostics document.
    Json diagnostics() {
        // Reads N from the rest of the first "LAN cameras on port N" line (e.g. "LAN cameras on
        // port 41234" gives 41234), then fetches /diagnostics from that port. Any failure returns
        // a null Json, so callers poll it.
        const QString marker = QStringLiteral("LAN cameras on port ");
        if (!waitForOutput(marker))
            return Json();
        const QString tail = output.mid(output.indexOf(marker) + marker.size());
        const auto port = static_cast<quint16>(tail.section(QLatin1Char('\n'), 0, 0).trimmed().toUInt());
        RawHttpClient client;
        if (!client.connectTo(port))
            return Json();
        client.get("/diagnostics");
        if (client.waitForStatus() != 200)
            return Json();
        client.waitForClose();
        return parseJsonOrDiscarded(client.body());
    }

    void stopBridge() {
        ::kill(static_cast<pid_t>(bridge.processId()), SIGTERM);
        // The program must exit with code 0 within 10 s of SIGTERM. What it printed while stopping
        // is appended so that later log checks see it.
        ASSERT_TRUE(bridge.waitForFinished(10000));
        EXPECT_EQ(bridge.exitCode(), 0);
        output += QString::fromUtf8(bridge.readAllStandardOutput());
    }

    static Json payloadOf(const Json& record) { return cloudPayload(record); }

    // A "status" event with this code, after `after` records.
    bool waitForStatus(int code, int after = 0, int timeoutMs = 45000) {
        return waitForCloudStatus(cloud, code, after, timeoutMs);
    }
};

} // namespace

TEST_F(BambuHeadless, ARefusedAccessCodeShowsOnThePrinterStateAndInDiagnostics) {
    const QString wrong = QStringLiteral("wr0ngC0d");
    startBridge(wrong);
    ASSERT_TRUE(waitForOutput(QStringLiteral("[ERROR] pending printer rejected the access code at ") +
                              peer.address()))
        << output.toStdString();
    ASSERT_TRUE(waitForOutput(QStringLiteral("LAN connect failed for "))) << output.toStdString();
    Json printer;
    // Diagnostics may not be served yet or may not show the rejection yet, so it is read
    // repeatedly until the first printer reports accessCodeRejected.
    ASSERT_TRUE(waitUntil(
        [&] {
            const Json d = diagnostics();
            if (!d.is_object() || d["printers"].empty())
                return false;
            printer = d["printers"][0];
            return printer.value("accessCodeRejected", false);
        },
        30000))
        << output.toStdString();
    EXPECT_EQ(printer["lanConnected"], false);
    EXPECT_EQ(printer["type"], "bambu");
    // The printer never registers with a code it cannot use.
    EXPECT_TRUE(cloud.events(QStringLiteral("register")).isEmpty());
    stopBridge();
    EXPECT_FALSE(output.contains(wrong)) << "the access code was logged";
}

TEST_F(BambuHeadless, CloudPrintFromRegistrationToAClearedPlate) {
    QString why;
    if (!VsftpdServer::available(&why))
        GTEST_SKIP() << "no FTPS storage for the printer: " << why.toStdString();
    startFtp();
    // Long enough for the bridge to report each state to the cloud.
    peer.controlSync(Json{{"op", "project_file"}, {"mode", "run"}, {"prepare", 2.0}, {"run", 3.0}});
    // Two filament entries on plate 1, served under the name the print command points at.
    files.add(QStringLiteral("Cube.gcode.3mf"),
              Json{{"filaments", Json::array({Json{{"id", 1}}, Json{{"id", 2}}})}, {"plate", 1}});
    startBridge(QString::fromLatin1(kCode));

    // Register, hello, and an idle status under the new cloud serial.
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("register"), 1, 60000)) << output.toStdString();
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("hello"), 1, 30000)) << output.toStdString();
    const Json hello = cloud.events(QStringLiteral("hello"))[0];
    EXPECT_TRUE(hello.value("verified", false));
    ASSERT_TRUE(waitForStatus(0)) << output.toStdString();
    const Json idle = payloadOf(cloud.events(QStringLiteral("status")).last());
    EXPECT_EQ(idle["serialNumber"], payloadOf(hello)["serialNumber"]);

    // The cloud print: downloaded, stored on the printer over FTPS, started over MQTT.
    const int before = cloud.events(QStringLiteral("status")).size();
    // Cloud tray choices in order. The printer command's ams_mapping must carry their ids in the
    // same order: trays 1 and 0 give [1, 0].
    const Json trays = Json::array({Json{{"ams_id", 0}, {"id", 1}}, Json{{"ams_id", 0}, {"id", 0}}});
    cloud.emitTo(QStringLiteral("print"),
                 Json{{"jobId", "J42"},
                      {"jobName", "cube"},
                      {"gcodeFile", toStd(files.url(QStringLiteral("Cube.gcode.3mf")))},
                      {"ams", {{"ams", true}, {"ams_tray", trays}}}});
    const Json command = peer.waitForRequest(
        [](const Json& p) {
            return p.contains("print") && p["print"].value("command", "") == "project_file";
        },
        60000);
    ASSERT_TRUE(command.is_object()) << output.toStdString();
    // The ".gcode.3mf" file arrives as /Cube.3mf. The command names it by a host-less ftp URL and
    // the subtask name Cube.
    const QString stored = ftp->storagePath(QStringLiteral("/Cube.3mf"));
    EXPECT_TRUE(QFile::exists(stored)) << ftp->protocolLog().toStdString();
    EXPECT_EQ(command["print"]["url"], "ftp:///Cube.3mf");
    EXPECT_EQ(command["print"]["subtask_name"], "Cube");
    EXPECT_EQ(command["print"]["ams_mapping"], Json::array({1, 0}));

    // Preparing, printing, then the job is reported complete.
    ASSERT_TRUE(waitForStatus(2, before)) << output.toStdString();
    ASSERT_TRUE(waitForStatus(3, before)) << output.toStdString();
    Json completed;
    // Each poll scans every job event and keeps the last payload whose state is completed.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Json& job : cloud.events(QStringLiteral("job")))
                if (payloadOf(job).value("state", "") == "completed")
                    completed = payloadOf(job);
            return completed.is_object();
        },
        45000))
        << output.toStdString();
    EXPECT_EQ(completed["jobId"], "J42");
    // The finished job's file is removed from the printer's storage.
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(stored); }, 30000)) << output.toStdString();

    // The user clears the plate: the cloud sees the printer idle although it still shows FINISH.
    const int beforeClean = cloud.events(QStringLiteral("status")).size();
    // bedclean must bring a status 0. A full push is then forced from the printer, and no status
    // sent after that may differ from 0.
    cloud.emitTo(QStringLiteral("bedclean"), Json::object());
    ASSERT_TRUE(waitForStatus(0, beforeClean)) << output.toStdString();
    const int afterClean = cloud.events(QStringLiteral("status")).size();
    peer.control(Json{{"op", "full"}});
    // The condition never holds, so this waits the full 3 s and gives the program time to report
    // after the full push.
    waitUntil([] { return false; }, 3000);
    for (qsizetype i = afterClean; i < cloud.events(QStringLiteral("status")).size(); ++i)
        EXPECT_EQ(payloadOf(cloud.events(QStringLiteral("status"))[i]).value("status", -1), 0);

    stopBridge();
    EXPECT_FALSE(output.contains(QString::fromLatin1(kCode))) << "the access code was logged";
    EXPECT_TRUE(output.contains(QStringLiteral("print accepted → gcode_state=PREPARE file=Cube.3mf")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("print command sent for jobId=J42")));
}

TEST_F(BambuHeadless, ChamberCameraFramesReachTheCloudUploader) {
    // A P1S: its camera is the chamber-image service on the printer's port 6000.
    FakeChamberCamera camera(
        FakeChamberCamera::Options{peer.address(), 6000, QString::fromLatin1(kCode), {}});
    // The camera listens on the printer's address with the same access code, and the test later
    // replays its logged events.
    camera.start();
    // Printing: the uploader sends a frame every 10 seconds.
    peer.controlSync(Json{{"op", "set"}, {"print", {{"gcode_state", "RUNNING"}, {"mc_percent", 40}}}});
    startBridge(QString::fromLatin1(kCode), "P1S");
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("hello"), 1, 60000)) << output.toStdString();
    // Two uploads need at least two frames; each must be a JPEG of more than 1000 bytes.
    ASSERT_TRUE(waitUntil([&] { return cloud.uploads().size() >= 2; }, 60000)) << output.toStdString();
    for (const Json& upload : cloud.uploads()) {
        EXPECT_EQ(upload["file"]["contentType"], "image/jpeg");
        EXPECT_GT(upload["file"]["size"].get<qint64>(), 1000);
    }
    // Every grab logged in with the printer's code; one camera connection at a time.
    int logins = 0;
    int open = 0;
    int mostOpen = 0;
    // open follows connect and closed events, and mostOpen records its peak, which must stay at 1.
    // Each login must have succeeded.
    for (const Json& e : camera.events()) {
        const std::string name = e.value("event", "");
        if (name == "login") {
            ++logins;
            EXPECT_TRUE(e.value("ok", false));
        }
        if (name == "connect")
            mostOpen = std::max(mostOpen, ++open);
        if (name == "closed")
            --open;
    }
    EXPECT_GE(logins, 2);
    EXPECT_EQ(mostOpen, 1);
    stopBridge();
    EXPECT_FALSE(output.contains(QString::fromLatin1(kCode))) << "the access code was logged";
    // The ready line shows that the program chose the chamber port 6000 for a P1S.
    EXPECT_TRUE(output.contains(QStringLiteral("ready chamber :6000 model=P1S"))) << output.toStdString();
}
