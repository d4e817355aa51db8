#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <csignal>

#include "core/json.h"
#include "platform/store_lock.h"
#include "support/coro_test.h"
#include "support/fake_elegoo_printers.h"
#include "support/fake_ostrel_cloud.h"
#include "support/headless_bridge.h"
#include "support/temp_env.h"

namespace {

const char* kCode = "e2e-Admin-Code-6021";
const char* kWrongCode = "e2e-Wrong-Code-1188";
const char* kNewPin = "86420246";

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
    QTemporaryDir data;
    QTemporaryDir runtime;
    std::unique_ptr<ScopedEnv> runtimeEnv;
    FakeElegooPrinters peer;
    FakeOstrelCloud cloud;
    QProcess bridge;
    QString bridgeOutput;
    QString host;
    QStringList outputs;

    void SetUp() override {
        // The bridge started by the test and the commands share this runtime folder.
        runtimeEnv = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        QString error;
        ASSERT_TRUE(peer.start(&error)) << error.toStdString();
        host = peer.addPrinter(
            Json{{"id", "printer"}, {"kind", "cc2"}, {"serial", "CC2ADMIN1"}, {"accessCode", kCode}});
    }

    void TearDown() override {
        if (bridge.state() != QProcess::NotRunning) {
            bridge.kill();
            bridge.waitForFinished(5000);
        }
        // No secret ever reached the terminal.
        for (const QString& text : outputs)
            for (const char* secret : {kCode, kWrongCode, kNewPin})
                EXPECT_FALSE(text.contains(QString::fromLatin1(secret))) << text.toStdString();
    }

    Json printerRecord() const {
        return Json{{"id", "e1-0000-aaaa"},     {"type", "elegoo"},         {"elegooProtocol", "elegoo_cc2"},
                    {"lanSerial", "CC2ADMIN1"}, {"ipAddress", toStd(host)}, {"accessCredential", kCode},
                    {"model", nullptr},         {"cloudSerial", nullptr},   {"mac", nullptr},
                    {"registered", false}};
    }

    void seed() {
        QFile file(data.filePath(QStringLiteral("settings.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(dumpJson(Json{{"configured_printers", Json::array({printerRecord()}).dump()},
                                 {"ostrel_credentials", R"({"email":"a@b.c","pin":"1"})"}}));
    }

    Json stored(const char* key) {
        QFile file(data.filePath(QStringLiteral("settings.json")));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const Json settings = parseJson(file.readAll());
        return parseJson(QByteArray::fromStdString(settings.value(key, std::string("null"))));
    }

    CliResult run(const QStringList& args, const QByteArray& input = {}) {
        QProcess cli;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ROREDI_STORE"), QStringLiteral("file"));
        env.insert(QStringLiteral("ROREDI_DATA_DIR"), data.path());
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        cli.setProcessEnvironment(env);
        cli.start(QStringLiteral(ROREDI_BRIDGE_BINARY), args);
        EXPECT_TRUE(cli.waitForStarted(10000));
        cli.write(input);
        cli.closeWriteChannel();
        EXPECT_TRUE(waitUntil([&] { return cli.state() == QProcess::NotRunning; }, 90000))
            << args.join(' ').toStdString();
        CliResult r{cli.exitCode(), QString::fromUtf8(cli.readAllStandardOutput()),
                    QString::fromUtf8(cli.readAllStandardError())};
        outputs << r.out << r.err;
        return r;
    }

    void play(const QList<Step>& steps) {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.args.join(QLatin1Char(' ')).toStdString());
            const CliResult r = run(step.args, step.input);
            EXPECT_EQ(r.exitCode, step.exitCode) << r.out.toStdString() << r.err.toStdString();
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
        startHeadlessBridge(bridge, bridgeOutput, data.path(), printerRecord(), cloud.url());
    }

    void stopBridge() {
        ::kill(static_cast<pid_t>(bridge.processId()), SIGTERM);
        ASSERT_TRUE(bridge.waitForFinished(15000));
        EXPECT_EQ(bridge.exitCode(), 0);
        bridgeOutput += QString::fromUtf8(bridge.readAllStandardOutput());
        outputs << bridgeOutput;
    }
};

const QStringList kList{QStringLiteral("printer"), QStringLiteral("list")};

QStringList args(std::initializer_list<const char*> words) {
    QStringList list;
    for (const char* w : words)
        list << QString::fromUtf8(w);
    return list;
}

} // namespace

TEST_F(AdminCommandLineTest, ChangesTheStoredSettingsWhileNoBridgeRuns) {
    seed();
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
        {args({"printer", "set-code", "e1"}), QByteArray(kWrongCode) + "\n", 0,
         QStringLiteral("Access code updated for")},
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
    // The stored code is the one set, and the connection test says the printer refuses it.
    EXPECT_EQ(stored("configured_printers")[0]["accessCredential"], kWrongCode);
    EXPECT_EQ(stored("ostrel_credentials")["pin"], kNewPin);
    const CliResult refused = run(args({"printer", "test", "e1-0000-aaaa"}));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.startsWith(QStringLiteral("Error: "))) << refused.err.toStdString();
    EXPECT_FALSE(refused.err.trimmed().contains(QLatin1Char('\n'))) << refused.err.toStdString();
    play({
        {args({"printer", "remove", "e1"}), {}, 0, QStringLiteral("Removed")},
        {kList, {}, 0, QStringLiteral("No printers.")},
    });
    EXPECT_EQ(stored("configured_printers"), Json::array());
}

TEST_F(AdminCommandLineTest, TheRunningBridgeAppliesEveryChangeAtOnce) {
    // A command holding the store lock keeps a starting bridge waiting.
    auto lock = StoreLock::tryAcquire(data.path());
    ASSERT_TRUE(lock);
    startBridge();
    processEvents(1500);
    EXPECT_FALSE(bridgeOutput.contains(QStringLiteral("LAN MJPEG server listening")))
        << bridgeOutput.toStdString();
    lock.reset();
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("hello"), 1, 60000)) << bridgeOutput.toStdString();
    ASSERT_TRUE(
        waitUntil([&] { return bridgeOutput.contains(QStringLiteral("Control socket listening")); }, 10000));

    const CliResult list = run(kList);
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_TRUE(list.out.contains(QStringLiteral("LAN"))) << list.out.toStdString();
    EXPECT_TRUE(list.out.contains(QStringLiteral("connected"))) << list.out.toStdString();
    EXPECT_TRUE(list.out.contains(QStringLiteral("online"))) << list.out.toStdString();
    play({
        {args({"account", "show"}), {}, 0, QStringLiteral("E-mail: a@b.c\nPIN:    ******\n")},
        {args({"printer", "test", "e1"}), {}, 0, QStringLiteral("answers.")},
        {args({"printer", "set-code", "e1"}), QByteArray(kWrongCode) + "\n", 0,
         QStringLiteral("Access code updated for")},
    });
    // The bridge reconnected at once with the new (refused) code.
    ASSERT_TRUE(
        waitUntil([&] { return bridgeOutput.contains(QStringLiteral("Access code updated for")); }, 10000));
    play({
        {args({"printer", "set-code", "e1"}), QByteArray(kCode) + "\n", 0,
         QStringLiteral("Access code updated for")},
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
    EXPECT_EQ(stored("ostrel_credentials")["email"], "owner@example.com");
    EXPECT_EQ(stored("ostrel_credentials")["pin"], kNewPin);

    // Back online with the right code, the printer is removed and unregistered from the cloud.
    ASSERT_TRUE(waitUntil([&] { return run(kList).out.contains(QStringLiteral("online")); }, 60000));
    play({{args({"printer", "remove", "e1"}), {}, 0, QStringLiteral("Removed")}});
    EXPECT_TRUE(cloud.waitForEvents(QStringLiteral("unregister"), 1, 20000));
    stopBridge();
    EXPECT_EQ(stored("configured_printers"), Json::array());
    EXPECT_EQ(stored("ostrel_credentials")["pin"], kNewPin);
    EXPECT_TRUE(
        bridgeOutput.contains(QStringLiteral("Control request: {\"command\":\"account.set\",\"email\":"
                                             "\"owner@example.com\",\"pin\":\"***\"}")))
        << bridgeOutput.toStdString();
}
