/*
 * Runs one cloud print end to end through the headless program for each printer family in
 * families(). Each family uses a fake printer of its kind on its own loopback address and a second
 * fake host that serves the G-code file. The helper base starts the program with a seeded record.
 * The test waits for register, hello and an idle status, then sends a print event from the fake
 * cloud. It then checks the upload, the family's first command if it has one, the status change
 * and the job completion. After SIGTERM it checks the log for the key and for the start line.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include "core/json.h"
#include "support/coro_test.h"
#include "support/fake_moonraker.h"
#include "support/fake_ostrel_cloud.h"
#include "support/headless_bridge.h"

namespace {

// API key for the fake printer; the test checks it never appears in the program's output.
const char* kKey = "e2e-Moonraker-Key-4411";
// File served for the print; its header comments carry filament type, colour and length, and its
// byte length is what the upload must report.
const char* kGcode = "; filament_type = PLA\n; filament_colour = #00FF00\n; filament used [mm] = 120.5\n"
                     "G28\nT0\nG1 X20 Y20 E2\n";

// One test parameter: the record's type, an optional protocol, the fake printer's description, and
// the expected prefix of its first command.
struct Family {
    const char* type;
    const char* protocol;
    Json printer;
    const char* firstGcode; // the first command the printer runs for a cloud print, or ""
};

// The real program in headless mode, a seeded file store, the fake Ostrel Cloud and a fake
// Moonraker printer on its own loopback address.
struct MoonrakerHeadless : HeadlessPeerTest<FakeMoonraker, testing::TestWithParam<Family>> {};

} // namespace

TEST_P(MoonrakerHeadless, CloudPrintFromRegistrationToCompletion) {
    const Family& family = GetParam();
    Json spec = family.printer;
    spec["id"] = "k1";
    spec["key"] = kKey;
    // Passed to the fake printer description so that it reports printing for a few reads before
    // the job ends.
    spec["printingReads"] = 3;
    const QString host = peer.addPrinter(spec);
    // A second fake host that only serves part.gcode; the print event points at it, on port 7125,
    // so the program must download the file before uploading it.
    const QString files =
        peer.addPrinter(Json{{"id", "files"}, {"kind", "cloudfiles"}, {"content", {{"part.gcode", kGcode}}}});
    Json record{{"id", "p1"},
                {"type", family.type},
                {"lanSerial", "SN-K1"},
                {"ipAddress", toStd(host)},
                {"accessCredential", kKey},
                {"model", nullptr},
                {"cloudSerial", nullptr},
                {"mac", nullptr},
                {"registered", false}};
    // Families with an empty protocol get no elegooProtocol field at all.
    if (*family.protocol)
        record["elegooProtocol"] = family.protocol;
    startBridge(record);

    // Register, hello, and an idle status under the new cloud serial.
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("register"), 1, 60000)) << output.toStdString();
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("hello"), 1, 30000)) << output.toStdString();
    const Json hello = cloud.events(QStringLiteral("hello"))[0];
    ASSERT_TRUE(waitForStatus(0)) << output.toStdString();
    const Json idle = payloadOf(cloud.events(QStringLiteral("status")).last());
    EXPECT_EQ(idle["serialNumber"], payloadOf(hello)["serialNumber"]);
    // The idle status carries "ams" exactly for the families that expect a first command, here the
    // two with filament slot data.
    EXPECT_EQ(idle.contains("ams"), *family.firstGcode != 0) << dumpJson(idle).toStdString();

    // A cloud print: download, (slot mapping,) upload; the printer prepares, prints and completes.
    const int before = cloud.events(QStringLiteral("status")).size();
    // Counted first so the later wait only considers status events that arrive after the print
    // event.
    cloud.emitTo(QStringLiteral("print"),
                 Json{{"jobId", "J77"},
                      {"jobName", "part"},
                      {"gcodeFile", toStd(QStringLiteral("http://%1:7125/files/part.gcode").arg(files))}});
    ASSERT_TRUE(peer.waitForRecord([](const Json& r) { return r.value("type", "") == "upload"; }, 30000))
        << output.toStdString();
    const Json upload = peer.recordsOf(QStringLiteral("upload"), QStringLiteral("k1"))[0];
    EXPECT_EQ(upload["name"], "part.gcode");
    // The upload must carry the whole file unchanged, so its size equals the byte length of
    // kGcode.
    EXPECT_EQ(upload["size"], qstrlen(kGcode));
    // Only families with slot mapping send a command before printing; the plain family skips this
    // check.
    if (*family.firstGcode) {
        ASSERT_TRUE(peer.waitForRecord([](const Json& r) { return r.value("type", "") == "gcode"; }, 30000))
            << output.toStdString();
        const auto gcode = peer.recordsOf(QStringLiteral("gcode"), QStringLiteral("k1"));
        EXPECT_TRUE(QString::fromStdString(gcode[0].value("script", ""))
                        .startsWith(QString::fromLatin1(family.firstGcode)))
            << dumpJson(gcode[0]).toStdString();
    }
    // Waits for status value 3 among the events after the count taken before the print, then for
    // the fake cloud to record job completion.
    ASSERT_TRUE(waitForStatus(3, before)) << output.toStdString();
    Json completed;
    ASSERT_TRUE(waitUntil([&] { return jobCompleted(&completed); }, 45000)) << output.toStdString();
    EXPECT_EQ(completed["jobId"], "J77");

    ::kill(static_cast<pid_t>(bridge.processId()), SIGTERM);
    ASSERT_TRUE(bridge.waitForFinished(10000));
    EXPECT_EQ(bridge.exitCode(), 0);
    output += QString::fromUtf8(bridge.readAllStandardOutput());
    EXPECT_FALSE(output.contains(QString::fromLatin1(kKey))) << "the API key was logged:\n"
                                                             << output.toStdString();
    // The log must name the job and say the file came from gcodeFile.
    EXPECT_TRUE(output.contains(QStringLiteral("Klipper print started jobId=J77 via gcodeFile")));
}

// The three parameter sets: two families with filament slot data and one plain family with an
// empty expected first command.
std::vector<Family> families() {
    // Slot data for the first family: one box, the first slot marked runout 1, the second marked
    // runout 0 with filament 1 and colour 2.
    const Json box{
        {"count", 1},
        {"enable", 1},
        {"slots", Json::array({Json{{"runout", 1}}, Json{{"runout", 0}, {"filament", 1}, {"color", 2}}})}};
    // Tool data for the second family: only tool 1 exists, loaded with PLA in the colour that
    // kGcode names.
    const Json tools{{"exist", {false, true}}, {"types", {"NONE", "PLA"}}, {"colors", {"", "00FF00FF"}}};
    return {
        Family{"qidi", "",
               Json{{"kind", "qidi"},
                    {"box", box},
                    {"filamentList", "[fila1]\ntype = PLA\n[colordict]\n2 = #00FF00\n"}},
               "SAVE_VARIABLE VARIABLE=value_t0 VALUE=\"'slot1'\""},
        Family{"snapmaker", "", Json{{"kind", "snapmaker"}, {"tools", tools}},
               "SDCARD_PRINT_FILE_WITH_PARAMETERS FILENAME=\"part.gcode\" MAP_TABLE=\"[[0,1]]\""},
        Family{"elegoo", "elegoo_moonraker", Json{{"kind", "plain"}, {"chamber", true}}, ""},
    };
}

// Test names come from each family's type, so each case is reported by printer family.
INSTANTIATE_TEST_SUITE_P(QidiSnapmakerAndPlainKlipper, MoonrakerHeadless, testing::ValuesIn(families()),
                         [](const testing::TestParamInfo<Family>& info) {
                             return std::string(info.param.type);
                         });
