/*
 * Runs the bridge binary's administration commands as child processes against a temporary data
 * directory and runtime folder. A fake LAN printer peer and a fake cloud stand in for the network,
 * and the tests check exit codes, output text and the stored settings file. The fixture seeds
 * settings.json directly, runs each command in its own QProcess with stdin written and closed, and
 * gathers every output so TearDown can check that no code or PIN was ever printed. Some tests run
 * with no bridge, where commands edit the store themselves. Others start a headless bridge whose
 * control socket takes the commands and applies each change at once.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <csignal>

#include "core/json.h"
#include "platform/store_lock.h"
#include "support/bambu_printer_peer.h"
#include "support/coro_test.h"
#include "support/fake_elegoo_printers.h"
#include "support/fake_ostrel_cloud.h"
#include "support/headless_bridge.h"
#include "support/temp_env.h"

namespace {

// The codes and the PIN are distinct strings so TearDown can search every captured output for each
// of them separately.
const char* kCode = "e2e-Admin-Code-6021";
const char* kWrongCode = "e2e-Wrong-Code-1188";
const char* kNewPin = "86420246";
const char* kBambuSerial = "01P00A391800777";
const char* kBambuCode = "84061293";
const char* kBambuWrong = "11112222";
// A loopback address where nothing answers.
const char* kNobody = "127.0.0.254";

// The Centauri Carbon 2's refusal of a wrong access code.
const QString kRejected = QStringLiteral("The printer rejected the access code. Check the code on the "
                                         "printer's LAN Only Mode screen and try again.");

// What one run left behind: the exit code and both output streams, decoded as UTF-8.
struct CliResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// One step of a command-line session: the arguments after the program, what standard input
// holds, and what must come back.
struct Step {
    QStringList args;
    QByteArray input;
    int exitCode;
    QString expected; // in standard output on success, in the one error line otherwise
};

// The program's administration commands against a data directory and runtime folder of their
// own, with a fake Centauri Carbon 2 to test against, with and without the bridge running.
struct AdminCommandLineTest : testing::Test {
    // Each test gets its own folders; QTemporaryDir removes them when the fixture is destroyed.
    QTemporaryDir data;
    QTemporaryDir runtime;
    // Created in SetUp, after the temporary runtime folder exists, so its path can be used.
    std::unique_ptr<ScopedEnv> runtimeEnv;
    FakeElegooPrinters peer;
    FakeOstrelCloud cloud;
    // The bridge started by startBridge(); TearDown kills it if a test ended with it still
    // running.
    QProcess bridge;
    QString bridgeOutput;
    QString host;
    // Every stdout and stderr captured by run() and stopBridge(), checked for secrets in TearDown.
    QStringList outputs;

    void SetUp() override {
        // The bridge started by the test and the commands share this runtime folder.
        runtimeEnv = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        QString error;
        ASSERT_TRUE(peer.start(&error)) << error.toStdString();
        // The host the peer returns goes into printerRecord and into the expected error messages.
        host = peer.addPrinter(
            Json{{"id", "printer"}, {"kind", "cc2"}, {"serial", "CC2ADMIN1"}, {"accessCode", kCode}});
    }

    void TearDown() override {
        // A failed assertion can end a test early with the bridge still up; killing it here keeps
        // the process from outliving the test.
        if (bridge.state() != QProcess::NotRunning) {
            bridge.kill();
            bridge.waitForFinished(5000);
        }
        // No secret ever reached the terminal.
        for (const QString& text : outputs)
            for (const char* secret : {kCode, kWrongCode, kNewPin, kBambuCode, kBambuWrong})
                EXPECT_FALSE(text.contains(QString::fromLatin1(secret))) << text.toStdString();
    }

    // The record matches the fake printer: its serial and host are those given to peer.addPrinter.
    // The code argument lets a test store a code the printer refuses.
    Json printerRecord(const char* code = kCode) const {
        return Json{{"id", "e1-0000-aaaa"},     {"type", "elegoo"},         {"elegooProtocol", "elegoo_cc2"},
                    {"lanSerial", "CC2ADMIN1"}, {"ipAddress", toStd(host)}, {"accessCredential", code},
                    {"model", nullptr},         {"cloudSerial", nullptr},   {"mac", nullptr},
                    {"registered", false}};
    }

    // Both settings values are JSON text inside the settings JSON, so the printer array is dumped
    // to a string first. The file is overwritten, so a second seed replaces everything earlier
    // commands stored, the account included.
    void seed(const char* code = kCode) {
        QFile file(data.filePath(QStringLiteral("settings.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(dumpJson(Json{{"configured_printers", Json::array({printerRecord(code)}).dump()},
                                 {"ostrel_credentials", R"({"email":"a@b.c","pin":"1"})"}}));
    }

    // The stored record of the printer with this id.
    Json storedPrinter(const QString& id) {
        for (const Json& p : stored("configured_printers"))
            if (jsonStringOr(p, "id") == id)
                return p;
        // A null Json means no record has the id; callers check it with is_object or compare
        // against it.
        return nullptr;
    }

    Json stored(const char* key) {
        QFile file(data.filePath(QStringLiteral("settings.json")));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const Json settings = parseJson(file.readAll());
        // A missing key reads as the text "null" and parses to a null Json.
        return parseJson(QByteArray::fromStdString(settings.value(key, std::string("null"))));
    }

    // `probe`: the command may look for printers (without, its finders find nothing); only for
    // commands that probe the one loopback address they are given.
    CliResult run(const QStringList& args, const QByteArray& input = {}, bool probe = false) {
        // A fresh process per command, so nothing carries over between commands except what the
        // data directory holds.
        QProcess cli;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without probe, ROREDI_NO_LAN_DISCOVERY passes through from the test's own environment
        // unchanged.
        if (probe)
            env.remove(QStringLiteral("ROREDI_NO_LAN_DISCOVERY"));
        // Points the command at the file store in the temporary data directory.
        env.insert(QStringLiteral("ROREDI_STORE"), QStringLiteral("file"));
        env.insert(QStringLiteral("ROREDI_DATA_DIR"), data.path());
        // Leak checking is off in the child, so a sanitizer leak report cannot change its exit
        // code or stderr.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        cli.setProcessEnvironment(env);
        cli.start(QStringLiteral(ROREDI_BRIDGE_BINARY), args);
        EXPECT_TRUE(cli.waitForStarted(10000));
        // Writing and then closing stdin means a command that reads a code or PIN sees end of
        // input after the given line. A command given empty input sees end of input at once.
        cli.write(input);
        cli.closeWriteChannel();
        // Polls until the process ends; on timeout the failure names the command's arguments.
        EXPECT_TRUE(waitUntil([&] { return cli.state() == QProcess::NotRunning; }, 90000))
            << args.join(' ').toStdString();
        CliResult r{cli.exitCode(), QString::fromUtf8(cli.readAllStandardOutput()),
                    QString::fromUtf8(cli.readAllStandardError())};
        // Both streams are kept even for failing commands, so TearDown's secret check covers error
        // messages too.
        outputs << r.out << r.err;
        return r;
    }

    void play(const QList<Step>& steps) {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.args.join(QLatin1Char(' ')).toStdString());
            const CliResult r = run(step.args, step.input);
            EXPECT_EQ(r.exitCode, step.exitCode) << r.out.toStdString() << r.err.toStdString();
            // Success only needs the expected text somewhere in stdout. Failure needs the whole
            // trimmed stderr to equal "Error: " plus the expected text, with stdout empty.
            if (step.exitCode == 0) {
                EXPECT_TRUE(r.out.contains(step.expected)) << r.out.toStdString();
            } else {
                // One line on standard error, and nothing on standard output.
                const QString error = r.err.trimmed();
                EXPECT_EQ(error, QStringLiteral("Error: ") + step.expected) << r.err.toStdString();
                EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
            }
        }
    }

    void startBridge() {
        QString error;
        ASSERT_TRUE(cloud.start(&error)) << error.toStdString();
        // The bridge gets the fixture's printer record and the fake cloud's URL, and its output is
        // collected in bridgeOutput.
        startHeadlessBridge(bridge, bridgeOutput, data.path(), printerRecord(), cloud.url());
    }

    void stopBridge() {
        ::kill(static_cast<pid_t>(bridge.processId()), SIGTERM);
        ASSERT_TRUE(bridge.waitForFinished(15000));
        EXPECT_EQ(bridge.exitCode(), 0);
        bridgeOutput += QString::fromUtf8(bridge.readAllStandardOutput());
        // The bridge's whole log joins outputs, so the secret check covers it too.
        outputs << bridgeOutput;
    }
};

const QStringList kList{QStringLiteral("printer"), QStringLiteral("list")};

// The id in "Added <label> as <id>; ...".
QString addedId(const QString& out) {
    // For "Added X as ab-12; rest", at is the index of " as " and end the index of ';', so mid
    // returns "ab-12". If either marker is missing, the result is an empty string.
    const int at = int(out.indexOf(QStringLiteral(" as ")));
    const int end = int(out.indexOf(QLatin1Char(';'), at));
    return at < 0 || end < 0 ? QString() : out.mid(at + 4, end - at - 4);
}

// The expected refusal of a wrong code. The serial ending in the text is the last four characters
// of the serial every test gives the peer.
QString bambuRejected(const QString& address) {
    return QStringLiteral("The printer at %1 (serial ending 0777) rejected this access code. Each printer "
                          "has its own code "
                          "\u2014 read it on the printer whose serial ends in those digits (Settings \u2192 "
                          "Network / WLAN). "
                          "It also changes whenever Developer Mode or LAN Only Mode is toggled.")
        .arg(address);
}

QString nothingAt(const QString& address) {
    return QStringLiteral(
               "Nothing answered at %1. Check the address on the printer's screen, and that the printer is "
               "turned on.")
        .arg(address);
}

// Turns C-string words into a QStringList, so a step can append QString values such as an address
// with operator<<.
QStringList args(std::initializer_list<const char*> words) {
    QStringList list;
    for (const char* w : words)
        list << QString::fromUtf8(w);
    return list;
}

} // namespace

// With no bridge running, each command reads and writes settings.json itself. Steps run in order
// and each sees what the previous ones stored.
TEST_F(AdminCommandLineTest, ChangesTheStoredSettingsWhileNoBridgeRuns) {
    seed();
    // The PIN is only read from stdin: --pin is an unknown option, and empty input means no PIN.
    // The steps expect the prefix e1 to name the one seeded printer, while an unknown id or a
    // missing argument gives its own one-line error.
    play({
        {args({"account", "show"}), {}, 0, QStringLiteral("E-mail: a@b.c\nPIN:    ******\n")},
        {args({"account", "set", "--email", "owner@example.com"}), QByteArray(kNewPin) + "\n", 0,
         QStringLiteral("Ostrel account saved; the bridge uses it when it starts.")},
        {args({"account", "show"}), {}, 0, QStringLiteral("E-mail: owner@example.com")},
        {args({"account", "set", "--email", "x@y.z", "--pin", "1234"}),
         {},
         1,
         QStringLiteral("Unknown option 'pin'.")},
        {args({"account", "set", "--email", "x@y.z"}), {}, 1, QStringLiteral("No PIN given.")},
        {args({"account", "set"}), "1\n", 1, QStringLiteral("Give --email.")},
        {kList, {}, 0, QStringLiteral("e1-0000-aaaa")},
        {kList, {}, 0, QStringLiteral("(The bridge is not running: no live states.)")},
        {args({"printer", "test", "e1"}), {}, 0, QStringLiteral("answers.")},
        // A code the printer refuses is not stored.
        {args({"printer", "set-code", "e1"}), QByteArray(kWrongCode) + "\n", 1, kRejected},
        {args({"printer", "remove", "zz"}),
         {},
         1,
         QStringLiteral("No printer has the id zz (see printer list).")},
        {args({"printer", "remove"}), {}, 1, QStringLiteral("printer remove takes ID.")},
        {args({"printer", "frobnicate"}),
         {},
         1,
         QStringLiteral("Unknown command: printer frobnicate (see printer --help).")},
        {args({"printer", "--help"}), {}, 0, QStringLiteral("set-code")},
        {args({"printer", "set-code", "--help"}), {}, 0, QStringLiteral("Changes a printer's access code")},
    });
    // The refused set-code left the seeded code in place, and account set stored the PIN read from
    // stdin.
    EXPECT_EQ(stored("configured_printers")[0]["accessCredential"], kCode);
    EXPECT_EQ(stored("ostrel_credentials")["pin"], kNewPin);
    // A stored code the printer no longer takes: the test says so, and the right code replaces it.
    seed(kWrongCode);
    const CliResult refused = run(args({"printer", "test", "e1-0000-aaaa"}));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.startsWith(QStringLiteral("Error: "))) << refused.err.toStdString();
    // The refusal must be one line starting with "Error: "; its wording is not checked here.
    EXPECT_FALSE(refused.err.trimmed().contains(QLatin1Char('\n'))) << refused.err.toStdString();
    play({
        {args({"printer", "set-code", "e1"}), QByteArray(kCode) + "\n", 0,
         QStringLiteral("Access code updated for")},
        {args({"printer", "test", "e1"}), {}, 0, QStringLiteral("answers.")},
    });
    // The accepted set-code replaced the wrong stored code with the right one.
    EXPECT_EQ(stored("configured_printers")[0]["accessCredential"], kCode);
    play({
        {args({"printer", "remove", "e1"}), {}, 0, QStringLiteral("Removed")},
        {kList, {}, 0, QStringLiteral("No printers.")},
    });
    // After removing the last printer the stored value is an empty array, not a missing key.
    EXPECT_EQ(stored("configured_printers"), Json::array());
}

// With a bridge running, the commands go through its control socket; the bridge applies each
// change to its live printers and to the store.
TEST_F(AdminCommandLineTest, TheRunningBridgeAppliesEveryChangeAtOnce) {
    // A command holding the store lock keeps a starting bridge waiting.
    auto lock = StoreLock::tryAcquire(data.path());
    ASSERT_TRUE(lock);
    startBridge();
    processEvents(1500);
    // The absence of this log line shows the bridge had not got that far while the lock was held.
    EXPECT_FALSE(bridgeOutput.contains(QStringLiteral("LAN MJPEG server listening")))
        << bridgeOutput.toStdString();
    lock.reset();
    // Waits for the fake cloud's hello and the control socket line, so the commands meet a bridge
    // that can answer.
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("hello"), 1, 60000)) << bridgeOutput.toStdString();
    ASSERT_TRUE(
        waitUntil([&] { return bridgeOutput.contains(QStringLiteral("Control socket listening")); }, 10000));

    // With the bridge running, list shows live states such as connected and online, unlike the
    // offline message in the first test.
    const CliResult list = run(kList);
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_TRUE(list.out.contains(QStringLiteral("LAN"))) << list.out.toStdString();
    EXPECT_TRUE(list.out.contains(QStringLiteral("connected"))) << list.out.toStdString();
    EXPECT_TRUE(list.out.contains(QStringLiteral("online"))) << list.out.toStdString();
    play({
        {args({"account", "show"}), {}, 0, QStringLiteral("E-mail: a@b.c\nPIN:    ******\n")},
        {args({"printer", "test", "e1"}), {}, 0, QStringLiteral("answers.")},
        // The bridge checks a new code with the printer and keeps the old one when it is refused.
        {args({"printer", "set-code", "e1"}), QByteArray(kWrongCode) + "\n", 1, kRejected},
    });
    // The refused code was neither stored nor logged as applied.
    EXPECT_EQ(stored("configured_printers")[0]["accessCredential"], kCode);
    EXPECT_FALSE(bridgeOutput.contains(QStringLiteral("Access code updated for")))
        << bridgeOutput.toStdString();
    play({
        {args({"printer", "set-code", "e1"}), QByteArray(kCode) + "\n", 0,
         QStringLiteral("Access code updated for")},
    });
    // The bridge reconnected at once with the new code.
    ASSERT_TRUE(
        waitUntil([&] { return bridgeOutput.contains(QStringLiteral("Access code updated for")); }, 10000));
    play({
        {args({"account", "set", "--email", "owner@example.com"}), QByteArray(kNewPin) + "\n", 0,
         QStringLiteral("Ostrel account saved; the bridge reconnects with it.")},
        {args({"account", "show"}), {}, 0, QStringLiteral("E-mail: owner@example.com")},
        {args({"printer", "remove", "nope"}),
         {},
         1,
         QStringLiteral("No printer has the id nope (see printer list).")},
    });
    // Every change reached the store, none overwritten by what the bridge saved afterwards.
    EXPECT_EQ(stored("configured_printers")[0]["accessCredential"], kCode);
    // The account change went through the bridge and still landed in the store.
    EXPECT_EQ(stored("ostrel_credentials")["email"], "owner@example.com");
    EXPECT_EQ(stored("ostrel_credentials")["pin"], kNewPin);

    // Back online with the right code, the printer is removed and unregistered from the cloud.
    ASSERT_TRUE(waitUntil([&] { return run(kList).out.contains(QStringLiteral("online")); }, 60000));
    play({{args({"printer", "remove", "e1"}), {}, 0, QStringLiteral("Removed")}});
    // Removal through the running bridge must send an unregister event to the fake cloud.
    EXPECT_TRUE(cloud.waitForEvents(QStringLiteral("unregister"), 1, 20000));
    stopBridge();
    // After the bridge stops, the store still holds the removal and the new PIN, so nothing the
    // bridge saved on stopping undid them.
    EXPECT_EQ(stored("configured_printers"), Json::array());
    EXPECT_EQ(stored("ostrel_credentials")["pin"], kNewPin);
    // The bridge logs each control request with the PIN replaced by asterisks; this checks that
    // exact line, and TearDown checks that the real PIN is absent.
    EXPECT_TRUE(
        bridgeOutput.contains(QStringLiteral("Control request: {\"command\":\"account.set\",\"email\":"
                                             "\"owner@example.com\",\"pin\":\"***\"}")))
        << bridgeOutput.toStdString();
}

// Adds a printer with no bridge running; a fake printer peer listens at its own address so the add
// command can check the code against it.
TEST_F(AdminCommandLineTest, AddsAndMovesAPrinterAfterCheckingItWhileNoBridgeRuns) {
    BambuPrinterPeer printer{BambuPrinterPeer::Options{
        {QString::fromLatin1(kBambuSerial)}, QString::fromLatin1(kBambuCode), {}, 8883}};
    printer.start();
    const QString at = printer.address();
    seed();
    const QByteArray code = QByteArray(kBambuCode) + "\n";
    // The shared prefix of the add command; each step appends its own serial, and operator<<
    // appends the peer's address.
    const QStringList add = args({"printer", "add", "--type", "bambu", "--address"}) << at;
    // Each refused add must leave the store holding only the seeded printer, which is checked
    // right after.
    play({
        {args({"printer", "add", "--type", "bambu"}), code, 1, QStringLiteral("Give --address.")},
        {args({"printer", "add", "--type", "toaster", "--address", "127.0.0.1"}), code, 1,
         QStringLiteral("Unknown printer type toaster: give bambu, prusa, elegoo, qidi or snapmaker.")},
        {args({"printer", "add", "--type", "bambu", "--address", "127.0.0.300", "--serial", kBambuSerial}),
         code, 1, QStringLiteral("Give the printer's IPv4 address, like 192.168.1.50.")},
        {add + args({"--serial", kBambuSerial}), "\n", 1, QStringLiteral("No access code given.")},
        // The add-printer dialog's refusals, word for word.
        {add, code, 1,
         QStringLiteral(
             "Enter the Bambu serial number from Settings \u2192 WLAN \u2192 LAN on the printer.")},
        {add + args({"--serial", "BMBU0001"}), code, 1,
         QStringLiteral(
             "\u201cBMBU0001\u201d is not a Bambu LAN serial. Use Settings \u2192 WLAN \u2192 LAN on "
             "the printer \u2014 not the Ostrel Cloud id (BMBU\u2026).")},
        {add + args({"--serial", kBambuSerial}), QByteArray(kBambuWrong) + "\n", 1, bambuRejected(at)},
        // Other families: what answers at the address is asked first (nothing, under test).
        {args({"printer", "add", "--type", "elegoo", "--address"}) << host, "\n", 1,
         QStringLiteral("Could not read the printer's MainboardID. Re-run discovery, or check the printer is "
                        "reachable at %1.")
             .arg(host)},
        {args({"printer", "add", "--type", "qidi", "--address"}) << host, "\n", 1,
         QStringLiteral("Pick the printer model first.")},
        {args({"printer", "add", "--type", "prusa", "--address"}) << host, "\n", 1,
         QStringLiteral("No PrusaLink password or API key given.")},
    });
    EXPECT_EQ(stored("configured_printers").size(), 1u);

    const CliResult added =
        run(add + args({"--serial", kBambuSerial, "--model", "Bambu P1S", "--name", "Shop P1S"}), code);
    // ASSERT, so the id parsing below never runs on a failed add.
    ASSERT_EQ(added.exitCode, 0) << added.err.toStdString();
    // Without a bridge, the message says the printer is connected when the bridge starts; the
    // running-bridge test expects "now" instead.
    EXPECT_TRUE(added.out.endsWith(QStringLiteral("; the bridge connects to it when it starts.\n")))
        << added.out.toStdString();
    // The new id is read from the command's output, then looked up in the store.
    const QString id = addedId(added.out);
    Json record = storedPrinter(id);
    ASSERT_TRUE(record.is_object()) << added.out.toStdString();
    EXPECT_EQ(record["type"], "bambu");
    EXPECT_EQ(record["lanSerial"], kBambuSerial);
    EXPECT_EQ(record["ipAddress"], toStd(at));
    EXPECT_EQ(record["accessCredential"], kBambuCode);
    EXPECT_EQ(record["model"], "Bambu P1S");
    EXPECT_EQ(record["name"], "Shop P1S");
    EXPECT_EQ(record["registered"], false);
    // The seeded printer plus the new one.
    EXPECT_EQ(stored("configured_printers").size(), 2u);

    // Moving it: refused where nothing answers (this command's finders find nothing), then the
    // printer is found where it really is.
    play({
        {args({"printer", "set-address"}) << id << "10.1.2",
         {},
         1,
         QStringLiteral("Enter an address like 192.168.1.50.")},
        {args({"printer", "set-address"}) << id << kNobody, {}, 1, nothingAt(QString::fromLatin1(kNobody))},
        {args({"printer", "set-address"}) << id,
         {},
         1,
         QStringLiteral("printer set-address takes ID ADDRESS.")},
    });
    // set-address refused the silent loopback address, so the test writes it into settings.json
    // itself. That leaves the printer stored where nothing answers, for the probing move below.
    QFile file(data.filePath(QStringLiteral("settings.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    Json settings = parseJson(file.readAll());
    file.close();
    // configured_printers is JSON text inside the settings, so it is parsed, edited and dumped
    // back as a string.
    Json printers = parseJson(QByteArray::fromStdString(settings["configured_printers"].get<std::string>()));
    for (Json& p : printers)
        if (jsonStringOr(p, "id") == id)
            p["ipAddress"] = kNobody;
    settings["configured_printers"] = printers.dump();
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(dumpJson(settings));
    file.close();
    // Passes only the first eight characters of the id, so a prefix must be enough, and turns on
    // probing so the command can find the printer.
    const CliResult moved = run(args({"printer", "set-address"}) << id.left(8) << at, {}, true);
    EXPECT_EQ(moved.exitCode, 0) << moved.err.toStdString();
    // The whole output is compared and names the model, the serial and the new address.
    EXPECT_EQ(moved.out,
              QStringLiteral("Bambu P1S (%1) is now at %2.\n").arg(QString::fromLatin1(kBambuSerial), at));
    EXPECT_EQ(storedPrinter(id)["ipAddress"], toStd(at));
    // Moving the printer keeps its access code.
    EXPECT_EQ(storedPrinter(id)["accessCredential"], kBambuCode);
}

// The same add and move, but through a running bridge, which must start the new printer at once.
TEST_F(AdminCommandLineTest, TheRunningBridgeAddsAPrinterAfterCheckingIt) {
    BambuPrinterPeer printer{BambuPrinterPeer::Options{
        {QString::fromLatin1(kBambuSerial)}, QString::fromLatin1(kBambuCode), {}, 8883}};
    printer.start();
    const QString at = printer.address();
    startBridge();
    ASSERT_TRUE(
        waitUntil([&] { return bridgeOutput.contains(QStringLiteral("Control socket listening")); }, 60000));
    const QStringList add = args({"printer", "add", "--type", "bambu", "--address"})
                            << at << QStringLiteral("--serial") << QString::fromLatin1(kBambuSerial);
    // A refused add through the bridge leaves only the seeded printer in the store.
    play({{add, QByteArray(kBambuWrong) + "\n", 1, bambuRejected(at)}});
    EXPECT_EQ(stored("configured_printers").size(), 1u);

    const CliResult added = run(add, QByteArray(kBambuCode) + "\n");
    ASSERT_EQ(added.exitCode, 0) << added.err.toStdString();
    // The running bridge's wording differs from the offline add: it connects to the printer now.
    EXPECT_TRUE(added.out.endsWith(QStringLiteral("; the bridge connects to it now.\n")))
        << added.out.toStdString();
    const QString id = addedId(added.out);
    EXPECT_EQ(storedPrinter(id)["accessCredential"], kBambuCode);
    // The bridge runs the new printer at once.
    ASSERT_TRUE(waitUntil(
        [&] {
            const QString list = run(kList).out;
            for (const QString& line : list.split(QLatin1Char('\n')))
                if (line.startsWith(id) && line.contains(QStringLiteral(" connected")))
                    return true;
            return false;
        },
        60000))
        << run(kList).out.toStdString();
    // The running bridge's finders find nothing under test: its refusal comes back word for word.
    play({{args({"printer", "set-address"}) << id << kNobody,
           {},
           1,
           nothingAt(QString::fromLatin1(kNobody))}});
    // The refused move through the bridge left the address the printer was added with.
    EXPECT_EQ(storedPrinter(id)["ipAddress"], toStd(at));
    stopBridge();
    // After the bridge stops, the store still holds both printers and the new printer's code.
    EXPECT_EQ(stored("configured_printers").size(), 2u);
    EXPECT_EQ(storedPrinter(id)["accessCredential"], kBambuCode);
}
