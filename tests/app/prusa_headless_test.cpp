/*
 * Runs one cloud print through the headless program against a fake printer service, once for each
 * authentication mode. The fake service hosts the printer and a second host that serves the G-code
 * file. The test registers the printer and waits for a verified hello and an idle status. It then
 * prints, waits for completion, and clears the plate from the cloud. Finally it checks the log and
 * the authentication mode the program saved in settings.json.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include "core/json.h"
#include "support/coro_test.h"
#include "support/fake_ostrel_cloud.h"
#include "support/fake_prusa_link.h"
#include "support/headless_bridge.h"

namespace {

// Password or key for the fake printer; the test checks it never appears in the program's output.
const char* kKey = "e2e-PrusaLink-Key-9731";

// The real program in headless mode, a seeded file store, the fake Ostrel Cloud and a fake
// PrusaLink printer on its own loopback address.
struct PrusaHeadless : HeadlessPeerTest<FakePrusaLink, testing::TestWithParam<const char*>> {};

} // namespace

TEST_P(PrusaHeadless, CloudPrintFromRegistrationToAClearedPlate) {
    // The auth field takes the test parameter, so the printer accepts either digest or key
    // authentication.
    const QString host = peer.addPrinter(
        Json{{"id", "mk4"}, {"auth", GetParam()}, {"key", kKey}, {"printingReads", 1}, {"camera", true}});
    // The upload must report this file's exact byte length.
    const QByteArray gcode = "; filament used [mm] = 812.4\nG28\nG1 X20 Y20 E2\n";
    // A second host on the fake service that only serves cube.gcode; the print event's URL uses it
    // without a port.
    const QString files = peer.addPrinter(
        Json{{"id", "files"}, {"auth", "cloudfiles"}, {"content", {{"cube.gcode", gcode.toStdString()}}}});
    startBridge(Json{{"id", "p1"},
                     {"type", "prusa"},
                     {"lanSerial", "SN-mk4"},
                     {"ipAddress", toStd(host)},
                     {"accessCredential", kKey},
                     {"model", nullptr},
                     {"cloudSerial", nullptr},
                     {"mac", nullptr},
                     {"registered", false}});

    // Register, hello, and an idle status under the new cloud serial.
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("register"), 1, 60000)) << output.toStdString();
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("hello"), 1, 30000)) << output.toStdString();
    const Json hello = cloud.events(QStringLiteral("hello"))[0];
    // A verified hello means the program's login to the printer succeeded in the chosen mode.
    EXPECT_TRUE(hello.value("verified", false));
    ASSERT_TRUE(waitForStatus(0)) << output.toStdString();
    const Json idle = payloadOf(cloud.events(QStringLiteral("status")).last());
    EXPECT_EQ(idle["serialNumber"], payloadOf(hello)["serialNumber"]);

    // A cloud print: download, upload to the printer, which starts, prints and finishes.
    const int before = cloud.events(QStringLiteral("status")).size();
    cloud.emitTo(QStringLiteral("print"),
                 Json{{"jobId", "J42"},
                      {"jobName", "cube"},
                      {"gcodeFile", toStd(QStringLiteral("http://%1/files/cube.gcode").arg(files))}});
    // Waits for the upload the program sends after downloading the file from the second host.
    ASSERT_TRUE(peer.waitForRecord([](const Json& r) { return r.value("type", "") == "upload"; }, 30000))
        << output.toStdString();
    const Json upload = peer.recordsOf(QStringLiteral("upload"), QStringLiteral("mk4"))[0];
    EXPECT_EQ(upload["name"], "cube.gcode");
    EXPECT_EQ(upload["size"], gcode.size());
    // The upload must ask the printer to start right after the file arrives.
    EXPECT_EQ(upload["printAfterUpload"], "?1");
    ASSERT_TRUE(waitForStatus(3, before)) << output.toStdString();
    Json completed;
    ASSERT_TRUE(waitUntil([&] { return jobCompleted(&completed); }, 45000)) << output.toStdString();
    EXPECT_EQ(completed["jobId"], "J42");

    // The user clears the plate from the cloud: the printer leaves its finished screen.
    const int beforeClean = cloud.events(QStringLiteral("status")).size();
    // Counted first so the idle wait after clearing ignores the idle status sent before the print.
    cloud.emitTo(QStringLiteral("bedclean"), Json::object());
    // Clearing the plate must reach the printer as a continue action, which leaves it IDLE.
    ASSERT_TRUE(peer.waitForRecord([](const Json& r) { return r.value("action", "") == "continue"; }, 30000))
        << output.toStdString();
    EXPECT_EQ(peer.get(QStringLiteral("mk4"))["state"], "IDLE");
    ASSERT_TRUE(waitForStatus(0, beforeClean)) << output.toStdString();

    ::kill(static_cast<pid_t>(bridge.processId()), SIGTERM);
    ASSERT_TRUE(bridge.waitForFinished(10000));
    EXPECT_EQ(bridge.exitCode(), 0);
    output += QString::fromUtf8(bridge.readAllStandardOutput());
    EXPECT_FALSE(output.contains(QString::fromLatin1(kKey))) << "the PrusaLink password was logged";
    EXPECT_TRUE(output.contains(QStringLiteral("PrusaLink print started jobId=J42 via gcodeFile")));

    // The mode the bridge settled on is kept, so the next start does not probe again.
    QFile store(data.path() + QStringLiteral("/settings.json"));
    ASSERT_TRUE(store.open(QIODevice::ReadOnly));
    // configured_printers is stored as JSON text inside settings.json, so it is parsed a second
    // time.
    const Json settings = parseJson(store.readAll());
    const Json printers =
        parseJson(QByteArray::fromStdString(settings["configured_printers"].get<std::string>()));
    // The parameter "apikey" must be saved as "apiKey", while "digest" is saved unchanged.
    EXPECT_EQ(printers[0].value("prusaAuthMode", ""),
              std::string(GetParam()) == "digest" ? "digest" : "apiKey");
}

// The two authentication modes, with each one's name used as the test name.
INSTANTIATE_TEST_SUITE_P(EitherAuthMode, PrusaHeadless, testing::Values("digest", "apikey"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });
