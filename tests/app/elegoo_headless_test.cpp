/*
 * Runs one cloud print through the real headless program for each Elegoo protocol. With "cc2" the
 * fake printer speaks CC2 with an access code; otherwise it speaks SDCP without one. A second fake
 * printer only serves the G-code file that the cloud print names. The test follows registration,
 * upload, start and completion, then checks the printer's connection limits and the SIGTERM exit.
 * Last, it checks that the program closes its control connection.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include "core/json.h"
#include "support/coro_test.h"
#include "support/fake_elegoo_printers.h"
#include "support/fake_ostrel_cloud.h"
#include "support/headless_bridge.h"

namespace {

// Given only to the CC2 printer and its record; the SDCP record's credential is empty.
const char* kCode = "e2e-Cc2-Code-5510";

// The real program in headless mode, a seeded file store, the fake Ostrel Cloud and a fake Elegoo
// printer of either protocol on its own loopback address.
struct ElegooHeadless : HeadlessPeerTest<FakeElegooPrinters, testing::TestWithParam<const char*>> {
    bool cc2() const { return std::string(GetParam()) == "cc2"; }
};

} // namespace

TEST_P(ElegooHeadless, CloudPrintFromRegistrationToCompletion) {
    const QString host =
        cc2() ? peer.addPrinter(Json{{"id", "printer"},
                                     {"kind", "cc2"},
                                     {"serial", "CC2LAN01"},
                                     {"accessCode", kCode},
                                     {"pushInterval", 1.0}})
              : peer.addPrinter(Json{{"id", "printer"}, {"kind", "sdcp"}, {"pushInterval", 1.0}});
    // Forty-seven bytes; the single upload the printer records must have exactly this size.
    const QByteArray gcode = "; filament used [mm] = 812.4\nG28\nG1 X20 Y20 E2\n";
    // This host serves the file on port 8000 under /files/, as the gcodeFile URL below spells out.
    const QString files = peer.addPrinter(
        Json{{"id", "files"}, {"kind", "files"}, {"content", {{"cube.gcode", gcode.toStdString()}}}});
    startBridge(Json{{"id", "e1"},
                     {"type", "elegoo"},
                     {"elegooProtocol", cc2() ? "elegoo_cc2" : "elegoo_cc1"},
                     {"lanSerial", cc2() ? "CC2LAN01" : "CC1LAN01"},
                     {"ipAddress", toStd(host)},
                     {"accessCredential", cc2() ? kCode : ""},
                     {"model", nullptr},
                     {"cloudSerial", nullptr},
                     {"mac", nullptr},
                     {"registered", false}});

    // Register, hello, and an idle status under the new cloud serial.
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("register"), 1, 60000)) << output.toStdString();
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("hello"), 1, 30000)) << output.toStdString();
    const Json hello = cloud.events(QStringLiteral("hello"))[0];
    ASSERT_TRUE(waitForStatus(0)) << output.toStdString();
    const Json idle = payloadOf(cloud.events(QStringLiteral("status")).last());
    EXPECT_EQ(idle["serialNumber"], payloadOf(hello)["serialNumber"]);

    // A cloud print: download, chunked upload, start; the printer prints and finishes.
    const int before = cloud.events(QStringLiteral("status")).size();
    cloud.emitTo(QStringLiteral("print"),
                 Json{{"jobId", "J77"},
                      {"jobName", "cube"},
                      {"gcodeFile", toStd(QStringLiteral("http://%1:8000/files/cube.gcode").arg(files))}});
    // The printer's start record means printing began. By then exactly one upload, of cube.gcode,
    // must be recorded.
    ASSERT_TRUE(peer.waitForRecord([](const Json& r) { return r.value("action", "") == "start"; }, 60000))
        << output.toStdString();
    const QList<Json> uploads = peer.recordsOf(QStringLiteral("upload"), QStringLiteral("printer"));
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads[0]["name"], "cube.gcode");
    EXPECT_EQ(uploads[0]["size"], gcode.size());
    // Status 3 first, then a completed job J77, then status 15, each counted only after `before`.
    ASSERT_TRUE(waitForStatus(3, before)) << output.toStdString();
    Json completed;
    ASSERT_TRUE(waitUntil([&] { return jobCompleted(&completed); }, 60000)) << output.toStdString();
    EXPECT_EQ(completed["jobId"], "J77");
    ASSERT_TRUE(waitForStatus(15, before)) << output.toStdString();

    // Within the printers' limits: one control connection (and at most one camera viewer).
    const QString control = cc2() ? QStringLiteral("mqtt") : QStringLiteral("ws");
    // The control link is counted as mqtt for CC2 and as ws for SDCP; its peak of open connections
    // must be 1.
    EXPECT_EQ(peer.connections(QStringLiteral("printer"), control)["max"], 1);
    EXPECT_LE(peer.connections(QStringLiteral("printer"), QStringLiteral("camera"))["max"], 1);

    ::kill(static_cast<pid_t>(bridge.processId()), SIGTERM);
    // After SIGTERM the program must exit 0 within 15 s. Its output must not hold the code and
    // must name the protocol's print start. Every control connection must then close within 10 s.
    ASSERT_TRUE(bridge.waitForFinished(15000));
    EXPECT_EQ(bridge.exitCode(), 0);
    output += QString::fromUtf8(bridge.readAllStandardOutput());
    EXPECT_FALSE(output.contains(QString::fromLatin1(kCode))) << "the access code was logged";
    EXPECT_TRUE(output.contains(cc2() ? QStringLiteral("Elegoo CC2 print started jobId=J77 via gcodeFile")
                                      : QStringLiteral("Elegoo print started jobId=J77 via gcodeFile")))
        << output.toStdString();
    // The bridge closed what it opened.
    ASSERT_TRUE(
        waitUntil([&] { return peer.connections(QStringLiteral("printer"), control)["open"] == 0; }, 10000));
}

// Each instance is named by its parameter, so the two runs end in /cc1 and /cc2.
INSTANTIATE_TEST_SUITE_P(EitherProtocol, ElegooHeadless, testing::Values("cc1", "cc2"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });
