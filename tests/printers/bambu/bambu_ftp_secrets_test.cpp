/*
 * Verifies that the access code reaches python3 and curl only on standard input, never in their
 * arguments or in the log. recorder() builds fake tools that dump their argv and stdin to a
 * records folder under per-process names. runsOf() reads those records back, oldest first, so the
 * test can compare exact argument lists. TearDown checks every log line for the code after each
 * fixture test. A separate test checks how curl's login config escapes the code.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/app_logger.h"
#include "printers/bambu/bambu_curl_transfer.h"
#include "printers/bambu/bambu_ftp_client.h"
#include "printers/bambu/bambu_python_upload.h"
#include "support/coro_test.h"
#include "support/scoped_path.h"

namespace {

const QString kCode = QStringLiteral("ac5ecr3t");

// Every run of a fake tool leaves <tool>.<pid>.argv (arguments, NUL-separated) and .stdin.
QByteArray recorder(const QString& folder, const QString& tool, const QByteArray& behaviour) {
    const QByteArray base = QFile::encodeName(folder + QLatin1Char('/') + tool);
    // $$ is the shell's pid, so each run writes its own pair of files; cat reads all of stdin
    // before the behaviour runs.
    return "#!/bin/sh\n"
           "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " +
           base +
           ".$$.argv\n"
           "/bin/cat > " +
           base + ".$$.stdin\n" + behaviour;
}

struct ToolRun {
    QStringList arguments;
    QByteArray input;
};

std::vector<ToolRun> runsOf(const QString& folder, const QString& tool) {
    std::vector<ToolRun> runs;
    QDir dir(folder);
    for (const QString& name :
         dir.entryList({tool + QStringLiteral(".*.argv")}, QDir::Files, QDir::Time | QDir::Reversed)) {
        QFile argv(dir.filePath(name));
        // chopped(4) removes "argv" but keeps the dot, so "curl.123.argv" pairs with
        // "curl.123.stdin".
        QFile input(dir.filePath(name.chopped(4) + QStringLiteral("stdin")));
        // A run without both records is skipped.
        if (!argv.open(QIODevice::ReadOnly) || !input.open(QIODevice::ReadOnly))
            continue;
        ToolRun run;
        for (const QByteArray& a : argv.readAll().split('\0'))
            run.arguments << QString::fromUtf8(a);
        // Every argument ends with a NUL, so the split leaves an empty last item.
        run.arguments.removeLast();
        run.input = input.readAll();
        runs.push_back(run);
    }
    return runs;
}

class BambuFtpSecretsTest : public testing::Test {
protected:
    void SetUp() override {
        appLog().clear();
        appLog().setConsoleEnabled(false);
        localFile = work.filePath(QStringLiteral("job.3mf"));
        QFile f(localFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("print data");
    }
    void TearDown() override {
        appLog().setConsoleEnabled(true);
        for (const QString& line : appLog().entries())
            EXPECT_FALSE(line.contains(kCode)) << line.toStdString();
    }

    QTemporaryDir work;
    QTemporaryDir records;
    QString localFile;
};

TEST_F(BambuFtpSecretsTest, TheAccessCodeTravelsOnStandardInputOnly) {
    ScopedPath path;
    // The script fails with byte counts that contain refusal codes: no refusal, so curl follows.
    path.addScript(
        QStringLiteral("python3"),
        recorder(records.path(), QStringLiteral("python3"),
                 "[ \"$2\" = --version ] && exit 0\n"
                 "echo 'ftps connect'\n"
                 "echo 'FTP upload failed: STOR incomplete: timed out; server_size=5530 expected=530' >&2\n"
                 "exit 1\n"));
    // This curl does nothing and exits 0, so the upload counts as done once it has run.
    path.addScript(QStringLiteral("curl"), recorder(records.path(), QStringLiteral("curl"), "exit 0\n"));
    BambuFtpClient client(QStringLiteral("127.0.0.1"), kCode, QStringLiteral("P1S"));
    runTask(client.uploadFile(localFile, QStringLiteral("Job one.gcode.3mf")));

    const std::vector<ToolRun> python = runsOf(records.path(), QStringLiteral("python3"));
    ASSERT_EQ(python.size(), 2u); // the --version check, then the upload
    // The two python runs may share a timestamp, so the version check is found by its arguments,
    // not by its position.
    const bool versionFirst = python[0].arguments == QStringList{"-I", "--version"};
    EXPECT_EQ(python[versionFirst ? 0 : 1].arguments, (QStringList{"-I", "--version"}));
    const ToolRun& upload = python[versionFirst ? 1 : 0];
    EXPECT_EQ(upload.arguments.mid(0, 2), (QStringList{"-I", "-c"}));
    // The upload script is passed inline after -c; its text must match exactly.
    EXPECT_EQ(upload.arguments.value(2).toUtf8(), BambuPythonUpload::scriptText());
    EXPECT_EQ(upload.arguments.mid(3), (QStringList{"--host", "127.0.0.1", "--local", localFile, "--remote",
                                                    "/Job_one.3mf", "--model", "P1S", "--timeout", "45"}));
    // The code followed by a newline is everything the script receives on stdin.
    EXPECT_EQ(upload.input, kCode.toUtf8() + "\n");

    const std::vector<ToolRun> curl = runsOf(records.path(), QStringLiteral("curl"));
    ASSERT_EQ(curl.size(), 1u);
    // "-K -" makes curl read its config, and so the login, from stdin; the -Q "*DELE" removes an
    // older copy first, its star letting the transfer go on if that delete fails.
    EXPECT_EQ(curl[0].arguments,
              (QStringList{"-K", "-", "--ssl-reqd", "--insecure", "--tls-max", "1.2", "--ftp-pasv",
                           "--ftp-skip-pasv-ip", "-sS", "--connect-timeout", "15", "--max-time", "600", "-Q",
                           "*DELE /Job_one.3mf", "-T", localFile, "ftps://127.0.0.1:990//Job_one.3mf"}));
    EXPECT_EQ(curl[0].input, "user = \"bblp:" + kCode.toUtf8() + "\"\n");

    // Exactly one fallback line, carrying python's stderr message, in which "530" occurs only as
    // part of byte counts.
    EXPECT_TRUE(appLog().entries().filter(QStringLiteral("trying curl fallback")).size() == 1);
    EXPECT_TRUE(appLog()
                    .entries()
                    .filter(QStringLiteral(
                        "FTPS Python upload failed (FTP upload failed: STOR incomplete: timed out; "
                        "server_size=5530 expected=530) — trying curl fallback"))
                    .size() == 1);
}

TEST_F(BambuFtpSecretsTest, TheTimelapseDownloadKeepsTheCodeOutOfItsArguments) {
    ScopedPath path;
    path.addScript(QStringLiteral("curl"), recorder(records.path(), QStringLiteral("curl"), "exit 0\n"));
    // An IPv6 literal, which must appear bracketed in the URLs.
    BambuFtpClient client(QStringLiteral("::1"), kCode, QStringLiteral("P1S"));
    // curl "succeeds" without leaving a file: every place is tried, none gives a video.
    EXPECT_EQ(runTask(client.downloadTimelapse(work.path())), std::nullopt);
    const std::vector<ToolRun> runs = runsOf(records.path(), QStringLiteral("curl"));
    // Four attempts, all failing because no file appears; /timelapse.mp4 is requested twice in
    // this order.
    ASSERT_EQ(runs.size(), 4u);
    QStringList urls;
    for (const ToolRun& run : runs) {
        for (const QString& a : run.arguments)
            EXPECT_FALSE(a.contains(kCode)) << a.toStdString();
        EXPECT_EQ(run.input, "user = \"bblp:" + kCode.toUtf8() + "\"\n");
        urls << run.arguments.last();
    }
    EXPECT_EQ(urls,
              (QStringList{"ftps://[::1]:990//timelapse/timelapse.mp4", "ftps://[::1]:990//timelapse.mp4",
                           "ftps://[::1]:990//timelapse.mp4", "ftps://[::1]:990//timelapse.avi"}));
}

TEST(BambuCurlLogin, QuotesAndLineBreaksCannotLeaveTheUserValue) {
    // The quote, backslash and newline are escaped, so the injected "url =" stays inside the user
    // value on one line.
    EXPECT_EQ(BambuCurlTransfer::loginConfig(QStringLiteral("a\"b\\c\nurl = \"x\"")),
              QByteArray("user = \"bblp:a\\\"b\\\\c\\nurl = \\\"x\\\"\"\n"));
}

} // namespace
