/*
 * Runs the built program as a child process in headless mode against a file store in a temporary
 * data directory, then checks its exit codes, console output and on-disk state. Each test sets up
 * the fixture's environment, optionally seeds settings.json, and then calls start(). Many tests
 * then wait for a line with waitForOutput() or for the process to exit. A test that leaves the
 * program running ends it with SIGTERM and expects a prompt exit with code 0. The destructor kills
 * the program if a test stops early, so no process outlives its test.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include "core/json.h"
#include "support/fake_ostrel_cloud.h"
#include "support/raw_http_client.h"

namespace {

// The real program in headless mode over a file store in a temporary data directory.
struct HeadlessFixture : testing::Test {
    // Declared before env so that it exists when env's initializer reads data.path(); moving it
    // below env would make the initializer use a directory that is not yet created.
    QTemporaryDir data;
    QProcess bridge;
    // Default status server address, which start() passes to the program; a test can replace it,
    // as the diagnostics test does with the fake cloud's URL, before calling start().
    QString statusServer = QStringLiteral("http://127.0.0.1:9");
    // The program's environment; tests change it before start(). No session bus: the program never
    // reaches the keychain of the user running the tests.
    QProcessEnvironment env = [this] {
        // Built from the test runner's own environment, so only the variables set or removed here
        // differ; leak detection is turned off because the program is often killed.
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("ROREDI_STORE"), QStringLiteral("file"));
        e.insert(QStringLiteral("ROREDI_DATA_DIR"), data.path());
        e.insert(QStringLiteral("ROREDI_LAN_PORT"), QStringLiteral("0"));
        e.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        e.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                 QStringLiteral("unix:path=") + data.path() + QStringLiteral("/no-bus"));
        return e;
    }();

    // Writes the given object as settings.json; values such as configured_printers are themselves
    // JSON text stored as strings, so callers pass dump() output, not nested objects.
    void seed(const Json& contents) {
        QFile file(data.path() + QStringLiteral("/settings.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(contents.dump()));
    }

    // The status server is inserted here rather than in env's initializer so a test can change
    // statusServer after construction and still have it take effect; an empty argument list starts
    // the program without --headless.
    void start(const QStringList& args = {QStringLiteral("--headless")}) {
        env.insert(QStringLiteral("ROREDI_STATUS_SERVER"), statusServer);
        bridge.setProcessEnvironment(env);
        bridge.start(QStringLiteral(ROREDI_BRIDGE_BINARY), args);
        ASSERT_TRUE(bridge.waitForStarted(10000));
    }

    // Polls standard output in 100 ms steps until the text appears or ms elapses, appending each
    // chunk to _stdout; since _stdout is never cleared, text from an earlier wait still counts,
    // and the final check catches text read in the last step.
    bool waitForOutput(const QString& text, int ms = 15000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            if (_stdout.contains(text))
                return true;
            bridge.waitForReadyRead(100);
            _stdout += QString::fromUtf8(bridge.readAllStandardOutput());
        }
        return _stdout.contains(text);
    }

    // As on a server: no display, and no platform plugin chosen for the program.
    void withoutDisplay() {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
    }

    QString fileText(const QString& name) const {
        QFile file(data.path() + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<none>");
    }

    // A failed ASSERT leaves the program running; killing it here keeps later tests from sharing
    // its ports or files.
    ~HeadlessFixture() override {
        if (bridge.state() != QProcess::NotRunning) {
            bridge.kill();
            bridge.waitForFinished(5000);
        }
    }

    // Everything read from standard output so far, accumulated by waitForOutput() and printed when
    // an assertion fails.
    QString _stdout;
};

// A minimal printer record with unset cloud fields; the LAN serial is derived from the id, so
// printer("p1", ...) gives "SERIAL-p1", which the diagnostics test expects back.
Json printer(const char* id, const char* type) {
    return Json{{"id", id},
                {"type", type},
                {"lanSerial", std::string("SERIAL-") + id},
                {"ipAddress", "127.0.0.1"},
                {"accessCredential", "code"},
                {"model", nullptr},
                {"cloudSerial", nullptr},
                {"mac", nullptr},
                {"registered", false}};
}

} // namespace

TEST_F(HeadlessFixture, LoadsTheSeededStoreAndStopsCleanlyOnSigterm) {
    Json printers = Json::array({printer("p1", "bambu"), printer("p2", "prusa")});
    // The credentials are stored as JSON text so the check below can look for the literal "pin"
    // key on the console.
    seed(Json{{"configured_printers", printers.dump()},
              {"ostrel_credentials", R"({"email":"a@b.c","pin":"1"})"}});
    start();
    ASSERT_TRUE(waitForOutput(QStringLiteral("Bridging 2 printer(s)"))) << _stdout.toStdString();
    QElapsedTimer timer;
    timer.start();
    ::kill(static_cast<pid_t>(bridge.processId()), SIGTERM);
    ASSERT_TRUE(bridge.waitForFinished(5000));
    // Measured from just before SIGTERM: shutdown must finish well inside the 5000 ms wait, not
    // merely before the wait gives up.
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(bridge.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(bridge.exitCode(), 0);
    // Nothing secret on the console.
    _stdout += QString::fromUtf8(bridge.readAllStandardOutput());
    // Reads the output written after the last wait, so lines printed during shutdown are also
    // checked.
    EXPECT_FALSE(_stdout.contains(QStringLiteral("\"pin\"")));
}

TEST_F(HeadlessFixture, CorruptPrinterListFailsStartWithStatusOne) {
    // The printer list text lacks its closing bracket, so parsing it at start-up must fail.
    seed(Json{{"configured_printers", "[{\"id\": \"p1\", \"type\": \"bambu\"}"}});
    start();
    ASSERT_TRUE(bridge.waitForFinished(15000));
    EXPECT_EQ(bridge.exitCode(), 1);
    const QString err = QString::fromUtf8(bridge.readAllStandardError());
    EXPECT_TRUE(err.startsWith(QStringLiteral("Startup failed: "))) << err.toStdString();
    // The program prints a stack trace after the error message; "#0 " marks its first frame.
    EXPECT_TRUE(err.contains(QStringLiteral("#0 "))) << "the stack follows the error";
    // The store was not touched.
    QFile file(data.path() + QStringLiteral("/settings.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Because the list is stored as a JSON string, its quotes appear backslash-escaped in the
    // file; finding the original text proves the program did not rewrite the store on failure.
    EXPECT_TRUE(file.readAll().contains("[{\\\"id\\\": \\\"p1\\\""));
}

TEST_F(HeadlessFixture, VersionAndHelpNeedNoDisplay) {
    withoutDisplay();
    start({QStringLiteral("--version")});
    ASSERT_TRUE(bridge.waitForFinished(15000));
    EXPECT_EQ(bridge.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(bridge.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(bridge.readAllStandardOutput()).trimmed(),
              QStringLiteral("Brevant Roredi 0.1.0"));
    EXPECT_EQ(bridge.readAllStandardError(), QByteArray());
    // The same QProcess is started again after the first run has finished, so each run's output
    // and error streams are read separately.
    start({QStringLiteral("--help")});
    ASSERT_TRUE(bridge.waitForFinished(15000));
    EXPECT_EQ(bridge.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(bridge.exitCode(), 0);
    const QString help = QString::fromUtf8(bridge.readAllStandardOutput());
    EXPECT_TRUE(help.startsWith(QStringLiteral("Usage: ") + QStringLiteral(ROREDI_BRIDGE_BINARY)))
        << help.toStdString();
    for (const char* option : {"--headless", "--version", "--help"})
        EXPECT_TRUE(help.contains(QString::fromLatin1(option))) << option;
    EXPECT_EQ(bridge.readAllStandardError(), QByteArray());
}

TEST_F(HeadlessFixture, UnknownOptionIsAUsageError) {
    start({QStringLiteral("--headless"), QStringLiteral("--colour")});
    ASSERT_TRUE(bridge.waitForFinished(15000));
    EXPECT_EQ(bridge.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(bridge.exitCode(), 1);
    EXPECT_TRUE(bridge.readAllStandardError().contains("Unknown option 'colour'"));
}

TEST_F(HeadlessFixture, AWindowStartWithoutADisplaySaysSoInOneLine) {
    struct Case {
        const char* name;
        const char* display; // nullptr: unset
        const char* reason;
    };
    // The second case sets DISPLAY to a value no server answers, so the program must report that
    // value in its message, not the unset-variables reason.
    for (const Case& c : {Case{"no display set", nullptr, "(DISPLAY and WAYLAND_DISPLAY are not set)"},
                          Case{"a display nobody serves", ":4711", ":4711"}}) {
        SCOPED_TRACE(c.name);
        // Called on each pass so the DISPLAY inserted by the previous case is removed before the
        // next start.
        withoutDisplay();
        if (c.display)
            env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(c.display));
        // No arguments at all, so the program tries to open a window rather than run headless.
        start({});
        ASSERT_TRUE(bridge.waitForFinished(15000));
        EXPECT_EQ(bridge.exitStatus(), QProcess::NormalExit) << "no abort";
        EXPECT_EQ(bridge.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(bridge.readAllStandardError());
        EXPECT_TRUE(err.startsWith(QStringLiteral("Brevant Roredi could not open a display (")))
            << err.toStdString();
        EXPECT_TRUE(err.contains(QString::fromLatin1(c.reason))) << err.toStdString();
        EXPECT_TRUE(err.trimmed().endsWith(
            QStringLiteral("Start it with --headless to run the bridge without a window.")))
            << err.toStdString();
        // Exactly one newline means the whole message, reason and hint, is a single line with no
        // extra platform output on standard error.
        EXPECT_EQ(err.count(QLatin1Char('\n')), 1) << err.toStdString();
        EXPECT_EQ(bridge.readAllStandardOutput(), QByteArray());
    }
}

TEST_F(HeadlessFixture, SeededSettingsWithoutARecordStartAsTheFileStore) {
    // As README.md tells administrators: only settings.json, no ROREDI_STORE.
    env.remove(QStringLiteral("ROREDI_STORE"));
    seed(Json{{"configured_printers", Json::array({printer("p1", "bambu")}).dump()}});
    start();
    ASSERT_TRUE(waitForOutput(QStringLiteral("Bridging 1 printer(s)"))) << _stdout.toStdString();
    // With ROREDI_STORE removed, the program picks the store on its own and records the choice in
    // settings_store as "file".
    EXPECT_EQ(fileText(QStringLiteral("settings_store")), QStringLiteral("file\n"));
    ::kill(static_cast<pid_t>(bridge.processId()), SIGTERM);
    ASSERT_TRUE(bridge.waitForFinished(5000));
    EXPECT_EQ(bridge.exitCode(), 0);
}

TEST_F(HeadlessFixture, ARecordedKeychainThatCannotBeUsedStopsStartUp) {
    env.remove(QStringLiteral("ROREDI_STORE"));
    QFile marker(data.path() + QStringLiteral("/settings_store"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    // Records the keychain as the chosen store; the fixture's session bus address points at a
    // socket that does not exist, so the keychain cannot be reached.
    marker.write("keychain\n");
    marker.close();
    start();
    ASSERT_TRUE(bridge.waitForFinished(15000));
    EXPECT_EQ(bridge.exitCode(), 1);
    const QString err = QString::fromUtf8(bridge.readAllStandardError());
    EXPECT_TRUE(err.startsWith(
        QStringLiteral("Startup failed: The settings are kept in the keychain, which cannot be used now: ")))
        << err.toStdString();
    // Nothing switched to the settings file.
    EXPECT_FALSE(QFile::exists(data.path() + QStringLiteral("/settings.json")));
    // The recorded choice stays unchanged, so the next start still asks for the keychain instead
    // of falling back to the file.
    EXPECT_EQ(fileText(QStringLiteral("settings_store")), QStringLiteral("keychain\n"));
}

TEST_F(HeadlessFixture, ServesHealthAndDiagnosticsOfTheSeededPrinters) {
    FakeOstrelCloud cloud;
    QString error;
    ASSERT_TRUE(cloud.start(&error)) << error.toStdString();
    statusServer = cloud.url();
    Json printers = Json::array({printer("p1", "bambu"), printer("p2", "qidi")});
    seed(Json{{"configured_printers", printers.dump()},
              {"ostrel_credentials", R"({"email":"a@b.c","pin":"1"})"}});
    start();
    ASSERT_TRUE(waitForOutput(QStringLiteral("LAN cameras on port "))) << _stdout.toStdString();
    // Skips the 20 characters of "LAN cameras on port " and keeps the rest of the output.
    const QString tail = _stdout.mid(_stdout.indexOf(QStringLiteral("LAN cameras on port ")) + 20);
    // Takes the text up to the end of that line; a value that does not parse gives 0, which the
    // next assertion rejects.
    const quint16 port = static_cast<quint16>(tail.section(QLatin1Char('\n'), 0, 0).trimmed().toUInt());
    ASSERT_NE(port, 0);

    RawHttpClient health;
    ASSERT_TRUE(health.connectTo(port));
    health.get("/health");
    ASSERT_EQ(health.waitForStatus(), 200);
    health.waitForClose();
    EXPECT_EQ(health.body().trimmed(), QByteArray("ok"));

    RawHttpClient diagnostics;
    ASSERT_TRUE(diagnostics.connectTo(port));
    diagnostics.get("/diagnostics");
    ASSERT_EQ(diagnostics.waitForStatus(), 200);
    diagnostics.waitForClose();
    const Json d = Json::parse(diagnostics.body().toStdString());
    EXPECT_EQ(d["app"], "Brevant Roredi");
    ASSERT_EQ(d["printers"].size(), 2u);
    // Printers come back in seeded order, and the serial is the one printer() derived from "p1".
    EXPECT_EQ(d["printers"][0]["serial"], "SERIAL-p1");
    EXPECT_EQ(d["printers"][1]["type"], "qidi");

    ::kill(static_cast<pid_t>(bridge.processId()), SIGTERM);
    ASSERT_TRUE(bridge.waitForFinished(5000));
    EXPECT_EQ(bridge.exitCode(), 0);
}
