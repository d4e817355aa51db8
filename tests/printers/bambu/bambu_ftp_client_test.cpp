/*
 * Runs BambuFtpClient against a real vsftpd server playing the printer's FTPS server, and skips
 * every test when vsftpd is unavailable. Each test decides which upload tools exist by building
 * PATH with ScopedPath: python3, curl or neither. That choice makes the client take its python,
 * curl or native route. Outcomes are read from files in the server's storage, from lines of the
 * app log and from the server's protocol log. SetUp clears the log and writes a random print file
 * of 3 MiB plus 123 bytes. TearDown fails any test whose log mentions the access code.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "core/app_logger.h"
#include "printers/bambu/bambu_ftp_client.h"
#include "support/coro_test.h"
#include "support/scoped_path.h"
#include "support/vsftpd_server.h"

namespace {

// The only access code the server accepts; TearDown searches every log line for it.
const QString kCode = QStringLiteral("ac5ecr3t");

// Random content makes a truncated or corrupted transfer show up as a mismatch.
QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    // "<missing>" never equals the expected content, so a missing file fails the comparison
    // instead of aborting the test.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool logHas(const QString& text) {
    for (const QString& line : appLog().entries())
        if (line.contains(text))
            return true;
    return false;
}

// A real vsftpd playing the printer's FTPS server, and a print file to send it.
class BambuFtpClientTest : public testing::Test {
protected:
    void SetUp() override {
        QString why;
        if (!VsftpdServer::available(&why))
            GTEST_SKIP() << why.toStdString();
        appLog().clear();
        // Entries are still collected with the console off; only printing stops.
        appLog().setConsoleEnabled(false);
        VsftpdServer::Options options;
        options.accessCode = kCode;
        server = std::make_unique<VsftpdServer>(options);
        server->start();
        content = randomBytes(3 * 1024 * 1024 + 123);
        localFile = work.filePath(QStringLiteral("job.3mf"));
        QFile f(localFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    void TearDown() override {
        appLog().setConsoleEnabled(true);
        // Whatever happened, the access code never reached the log.
        for (const QString& line : appLog().entries())
            EXPECT_FALSE(line.contains(kCode)) << line.toStdString();
    }

    void putOnPrinter(const QString& remote, const QByteArray& bytes) {
        // The parent folder is created first so nested remote paths such as
        // /timelapse/timelapse.mp4 can be written.
        QDir().mkpath(QFileInfo(server->storagePath(remote)).path());
        QFile f(server->storagePath(remote));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // Returns the thrown message, or a marker text when the upload succeeds, so EXPECT_EQ shows
    // what happened either way.
    QString uploadError(BambuFtpClient& client) {
        try {
            runTask(client.uploadFile(localFile, QStringLiteral("Benchy test.gcode.3mf")));
        } catch (const RorediError& e) {
            return e.message();
        }
        return QStringLiteral("<no failure>");
    }

    std::unique_ptr<VsftpdServer> server;
    QTemporaryDir work;
    QByteArray content;
    QString localFile;
};

TEST_F(BambuFtpClientTest, EveryRouteStoresTheFileUnderItsDerivedName) {
    const QString noPython = QStringLiteral("FTPS Python upload failed (python not found) — trying ");
    // Each route gives the tools on PATH, the model, the "via" text expected in the upload log
    // line, the one fallback line expected (empty for none) and the PROT command the server must
    // see; A1 models send clear data even through python, and the others send protected data.
    const struct {
        const char* name;
        QStringList tools;
        std::optional<QString> model;
        QString via;
        QString fallback;
        QString protection;
    } routes[] = {
        {"python, protected data with TLS session reuse",
         {"python3", "curl"},
         QStringLiteral("P1S"),
         "via python",
         "",
         "\"PROT P\""},
        {"python, A1 clear data",
         {"python3", "curl"},
         QStringLiteral("A1 mini"),
         "via python",
         "",
         "\"PROT C\""},
        {"native (A1, neither python nor curl)",
         {},
         QStringLiteral("Bambu Lab A1"),
         "via native client (PROT C)",
         noPython + QStringLiteral("native FTPS"),
         "\"PROT C\""},
        {"curl (no python)",
         {"curl"},
         QStringLiteral("X1C"),
         "via ",
         noPython + QStringLiteral("curl fallback"),
         "\"PROT P\""},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        appLog().clear();
        server->clearProtocolLog();
        // For this iteration PATH holds only the listed tools.
        ScopedPath path(route.tools);
        // An older file of the same name is replaced.
        putOnPrinter(QStringLiteral("/Benchy_test.3mf"), "old print");
        BambuFtpClient client(server->address(), kCode, route.model);
        runTask(client.uploadFile(localFile, QStringLiteral("Benchy test.gcode.3mf")));
        // "Benchy test.gcode.3mf" is stored as "Benchy_test.3mf", and the "old print" put there
        // beforehand has been replaced by the full content.
        EXPECT_TRUE(readFile(server->storagePath(QStringLiteral("/Benchy_test.3mf"))) == content);
        EXPECT_TRUE(logHas(
            QStringLiteral("FTPS upload /Benchy_test.3mf → %1:990 %2").arg(server->address(), route.via)));
        QStringList fallbacks;
        // Keeps the text after "] " of every line that mentions "trying", so the list holds
        // exactly the fallback lines.
        for (const QString& line : appLog().entries())
            if (line.contains(QStringLiteral("trying")))
                fallbacks << line.section(QStringLiteral("] "), 1);
        EXPECT_EQ(fallbacks, route.fallback.isEmpty() ? QStringList() : QStringList{route.fallback});
        EXPECT_TRUE(server->protocolLog().contains(route.protection));
    }
    // The curl route names the program it found on PATH.
    EXPECT_TRUE(logHas(QStringLiteral("/curl")));
}

TEST_F(BambuFtpClientTest, ARefusedAccessCodeEndsTheUploadWithTheHint) {
    const QString hint =
        QStringLiteral(" — printer rejected the access code (it changes when Developer Mode or LAN "
                       "Only Mode is toggled); use Update Access Code.");
    // Every route's refusal ends with the same hint; the native route shows the password as ****
    // in its message.
    const struct {
        const char* name;
        QStringList tools;
        QString model;
        QString message;
    } cases[] = {
        // The Python route's refusal is final, for A1 and other models alike: no other route runs.
        {"python, A1",
         {"python3", "curl"},
         QStringLiteral("A1"),
         QStringLiteral("FTP upload failed: FTP permission error: 530 Login incorrect.") + hint},
        {"python, P1S",
         {"python3", "curl"},
         QStringLiteral("P1S"),
         QStringLiteral("FTP upload failed: FTP permission error: 530 Login incorrect.") + hint},
        {"native",
         {},
         QStringLiteral("A1"),
         QStringLiteral("FTP upload failed: PASS **** → 530 Login incorrect.") + hint},
        // curl's exit 67 is a refused login.
        {"curl",
         {"curl"},
         QStringLiteral("P1S"),
         QStringLiteral("FTP upload failed (exit 67): curl: (67) Access denied: 530") + hint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        appLog().clear();
        ScopedPath path(c.tools);
        BambuFtpClient client(server->address(), QStringLiteral("wrong-code"), c.model);
        EXPECT_EQ(uploadError(client), c.message);
        // With python3 on PATH its refusal is final, so no fallback line may appear.
        if (c.tools.contains(QStringLiteral("python3"))) {
            EXPECT_FALSE(logHas(QStringLiteral("trying")));
        }
        // No route stored anything under the derived name.
        EXPECT_FALSE(QFile::exists(server->storagePath(QStringLiteral("/Benchy_test.3mf"))));
    }
}

TEST_F(BambuFtpClientTest, NoRouteLeftFailsWithTheCurlError) {
    // With an empty PATH and a P1S, the fallback goes to curl, and curl's absence becomes the
    // error; the native route is not tried here.
    ScopedPath path;
    BambuFtpClient client(server->address(), kCode, QStringLiteral("P1S"));
    EXPECT_EQ(uploadError(client), QStringLiteral("FTP upload failed: curl not found on PATH"));
    EXPECT_TRUE(
        logHas(QStringLiteral("FTPS Python upload failed (python not found) — trying curl fallback")));
}

TEST_F(BambuFtpClientTest, AnAddressThatIsNoIpLiteralIsRefused) {
    BambuFtpClient client(QStringLiteral("printer.local"), kCode, QStringLiteral("A1"));
    EXPECT_EQ(uploadError(client),
              QStringLiteral("FTP upload failed: the printer's address is not an IP address"));
    // An address with a path and curl-style options appended must be refused before any transfer
    // starts.
    BambuFtpClient injected(server->address() + QStringLiteral("/x -o /tmp/y"), kCode, QStringLiteral("A1"));
    EXPECT_EQ(uploadError(injected),
              QStringLiteral("FTP upload failed: the printer's address is not an IP address"));
}

TEST_F(BambuFtpClientTest, DeletesAfterTheJobOnlyWhenStillWanted) {
    putOnPrinter(QStringLiteral("/Benchy_test.3mf"), "done");
    putOnPrinter(QStringLiteral("/keep.3mf"), "keep");
    BambuFtpClient client(server->address(), kCode, QStringLiteral("P1S"));
    int asked = 0;
    // The callback is asked once; the comma expression counts the call and then answers false,
    // which keeps the file.
    runTask(client.deleteFile(QStringLiteral("keep.gcode.3mf"), [&] { return ++asked, false; }));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(QFile::exists(server->storagePath(QStringLiteral("/keep.3mf"))));

    runTask(client.deleteFile(QStringLiteral("Benchy test.gcode.3mf"), [] { return true; }));
    EXPECT_FALSE(QFile::exists(server->storagePath(QStringLiteral("/Benchy_test.3mf"))));
    EXPECT_TRUE(logHas(QStringLiteral("SD cleanup: deleted /Benchy_test.3mf from ") + server->address()));

    // Deleting a file that is already gone is logged, not raised.
    runTask(client.deleteFile(QStringLiteral("Benchy test.gcode.3mf"), [] { return true; }));
    EXPECT_TRUE(logHas(QStringLiteral("SD cleanup: /Benchy_test.3mf already gone on ") + server->address()));

    // A refused login is logged, never raised.
    BambuFtpClient wrong(server->address(), QStringLiteral("wrong-code"), QStringLiteral("P1S"));
    runTask(wrong.deleteFile(QStringLiteral("keep.3mf"), [] { return true; }));
    EXPECT_TRUE(logHas(
        QStringLiteral("SD cleanup: could not delete /keep.3mf on %1: PASS **** → 530 Login incorrect.")
            .arg(server->address())));
    EXPECT_TRUE(QFile::exists(server->storagePath(QStringLiteral("/keep.3mf"))));
}

TEST_F(BambuFtpClientTest, DownloadsTheTimelapseFromTheFirstPlaceThatHasOne) {
    ScopedPath path({QStringLiteral("curl")});
    BambuFtpClient client(server->address(), kCode, QStringLiteral("P1S"));
    QTemporaryDir target;
    // With nothing stored, no place has a video, so the result is nullopt.
    EXPECT_EQ(runTask(client.downloadTimelapse(target.path())), std::nullopt);

    putOnPrinter(QStringLiteral("/timelapse.mp4"), "second place");
    // /timelapse/timelapse.mp4 is tried before /timelapse.mp4, so the copy holding the random
    // content wins over "second place".
    putOnPrinter(QStringLiteral("/timelapse/timelapse.mp4"), content);
    const std::optional<QString> file = runTask(client.downloadTimelapse(target.path()));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, target.filePath(QStringLiteral("timelapse.mp4")));
    EXPECT_TRUE(readFile(*file) == content);
}

} // namespace
