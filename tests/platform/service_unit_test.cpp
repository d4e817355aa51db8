/*
 * Tests how a systemd user unit for the program is written, checked against systemd, installed and
 * removed. ServiceUnit::execWord quotes the executable path, text(version) emits a unit suited to
 * a given systemd version, and install/uninstall write or delete the unit file and drive
 * systemctl. FakeSystemctl replaces systemctl through the ROREDI_SYSTEMCTL variable and logs every
 * call, so one test can check the exact command sequence and another the message shown when
 * systemctl fails. One test also runs the real systemd-analyze when it is installed.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "core/roredi_error.h"
#include "platform/service_unit.h"
#include "support/coro_test.h"
#include "support/temp_env.h"

namespace {

// A systemctl stand-in that notes its arguments and answers --version like Debian 12's.
struct FakeSystemctl {
    // Declared first so it is built before log and script, whose initialisers call dir.filePath;
    // the directory and both files are removed with the object.
    QTemporaryDir dir;
    QString log = dir.filePath(QStringLiteral("calls"));
    QString script = dir.filePath(QStringLiteral("systemctl"));
    std::unique_ptr<ScopedEnv> env;

    // exitCode only affects calls other than --version; every other call prints a bus error on
    // stderr and exits with exitCode.
    explicit FakeSystemctl(int exitCode = 0) {
        QFile file(script);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The script appends all its arguments as one line to the log, answers --version with
        // version 252 and exit 0, and otherwise fails as described above.
        file.write(QStringLiteral(
                       "#!/bin/sh\necho \"$*\" >> '%1'\n"
                       "if [ \"$1\" = --version ]; then echo 'systemd 252 (252.36-1~deb12u1)'; exit 0; fi\n"
                       "echo 'Failed to connect to bus: No medium found' >&2\nexit %2\n")
                       .arg(log)
                       .arg(exitCode)
                       .toUtf8());
        file.close();
        // Owner execute permission is needed for the code under test to run the script.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Points the code under test at the script for as long as this object lives.
        env = std::make_unique<ScopedEnv>("ROREDI_SYSTEMCTL", script.toUtf8());
    }

    // One entry per call, each being that call's arguments joined by spaces; the list is empty if
    // nothing was called, since the log file then does not exist.
    QStringList calls() const {
        QFile file(log);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

} // namespace

TEST(ServiceUnit, ExecStartQuotesEveryPath) {
    struct Case {
        QString path;
        QString word;
    };
    // The third case shows the escaping: % becomes %%, $ becomes $$, and a double quote or
    // backslash gets a backslash in front, all inside double quotes. A path with a line break gets
    // an empty word instead, since the break would start a new line in the unit.
    const QList<Case> cases{
        {QStringLiteral("/usr/bin/brevant-roredi"), QStringLiteral("\"/usr/bin/brevant-roredi\"")},
        {QStringLiteral("/opt/my apps/roredi"), QStringLiteral("\"/opt/my apps/roredi\"")},
        {QStringLiteral("/opt/100%/$HOME/a\"b\\c"), QStringLiteral("\"/opt/100%%/$$HOME/a\\\"b\\\\c\"")},
        {QStringLiteral("/opt/a\nExecStartPre=/bin/evil"), QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ServiceUnit::execWord(c.path), c.word) << c.path.toStdString();
    // The same kind of path given to the constructor makes text() throw instead of producing a
    // unit.
    EXPECT_THROW(ServiceUnit(QStringLiteral("/a\nb"), QStringLiteral("/tmp")).text(252), RorediError);
}

TEST(ServiceUnit, RestartsOnFailureWithABackOffTheInstalledSystemdKnows) {
    const ServiceUnit unit(QStringLiteral("/usr/bin/brevant-roredi"), QStringLiteral("/tmp/x"));
    // 252 and 254 are systemd versions; the lines checked in the loop must appear in both texts.
    const QString old = unit.text(252);
    const QString current = unit.text(254);
    for (const QString& text : {old, current}) {
        EXPECT_TRUE(text.contains(QStringLiteral("\nExecStart=\"/usr/bin/brevant-roredi\" --headless\n")));
        EXPECT_TRUE(text.contains(QStringLiteral("\nRestart=on-failure\n")));
        EXPECT_TRUE(text.contains(QStringLiteral("\nStartLimitIntervalSec=0\n")));
        EXPECT_TRUE(text.contains(QStringLiteral("\n[Install]\nWantedBy=default.target\n")));
    }
    // At 252 the unit uses a flat 30 s RestartSec, while at 254 it uses the stepped back-off with
    // RestartSteps and RestartMaxDelaySec.
    EXPECT_TRUE(old.contains(QStringLiteral("\nRestartSec=30s\n")));
    EXPECT_FALSE(old.contains(QStringLiteral("RestartSteps")));
    EXPECT_TRUE(
        current.contains(QStringLiteral("\nRestartSec=5s\nRestartSteps=10\nRestartMaxDelaySec=5min\n")));

    // The unit for this machine's systemd passes its own check.
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        GTEST_SKIP() << "systemd-analyze is not installed";
    QProcess version;
    version.start(analyze, {QStringLiteral("--version")});
    ASSERT_TRUE(version.waitForFinished(10000));
    // Takes the second space-separated field, so output starting with "systemd 252 (" gives 252;
    // toInt yields 0 if that field is not a number.
    const int installed =
        QString::fromUtf8(version.readAllStandardOutput()).section(QLatin1Char(' '), 1, 1).toInt();
    QTemporaryDir dir;
    // /bin/true gives verify an executable that exists, and the unit file goes under the temporary
    // directory.
    const ServiceUnit real(QStringLiteral("/bin/true"), dir.path());
    QFile file(real.unitPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(real.text(installed).toUtf8());
    file.close();
    QProcess verify;
    // Merged so that warnings printed on stderr end up in said.
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(analyze, {QStringLiteral("verify"), QStringLiteral("--man=no"), real.unitPath()});
    ASSERT_TRUE(verify.waitForFinished(60000));
    const QString said = QString::fromUtf8(verify.readAll());
    EXPECT_EQ(verify.exitCode(), 0) << said.toStdString();
    // verify can print warnings about a unit and still exit 0, so its output is also searched for
    // lines naming the unit file.
    EXPECT_FALSE(said.contains(QStringLiteral("brevant-roredi.service:"))) << said.toStdString();
}

TEST(ServiceUnit, InstallWritesEnablesAndUninstallRemoves) {
    FakeSystemctl systemctl;
    QTemporaryDir config;
    // With only the executable given, the unit path is derived from XDG_CONFIG_HOME, as the next
    // check shows.
    ScopedEnv configHome("XDG_CONFIG_HOME", config.path().toUtf8());
    const ServiceUnit unit(QStringLiteral("/usr/bin/brevant-roredi"));
    EXPECT_EQ(unit.unitPath(), config.path() + QStringLiteral("/systemd/user/brevant-roredi.service"));

    const QString installed = runTask(ServiceUnit(unit).install());
    EXPECT_TRUE(installed.contains(QStringLiteral("The service is enabled and running.")))
        << installed.toStdString();
    QFile file(unit.unitPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The written text equals text(252) because install took the version from the fake's --version
    // answer.
    EXPECT_EQ(QString::fromUtf8(file.readAll()), unit.text(252));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(unit.unitPath()).constData(), &info), 0);
    // The unit file must be readable by all and writable only by its owner.
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    const QString removed = runTask(ServiceUnit(unit).uninstall());
    EXPECT_TRUE(removed.startsWith(QStringLiteral("Removed "))) << removed.toStdString();
    EXPECT_FALSE(QFile::exists(unit.unitPath()));
    // Install asks for the version, reloads and enables with --now; uninstall disables with --now
    // before reloading.
    EXPECT_EQ(systemctl.calls(),
              (QStringList{QStringLiteral("--version"), QStringLiteral("--user daemon-reload"),
                           QStringLiteral("--user enable --now brevant-roredi.service"),
                           QStringLiteral("--user disable --now brevant-roredi.service"),
                           QStringLiteral("--user daemon-reload")}));
}

TEST(ServiceUnit, WithoutAUserServiceManagerTheUnitStaysAndTheCommandsAreNamed) {
    // Exit code 1 makes every call except --version fail with the bus error text.
    FakeSystemctl systemctl(1);
    QTemporaryDir config;
    const ServiceUnit unit(QStringLiteral("/usr/bin/brevant-roredi"), config.path());
    const QString installed = runTask(ServiceUnit(unit).install());
    EXPECT_TRUE(QFile::exists(unit.unitPath()));
    // The message quotes systemctl's stderr and names the commands to run by hand, while the unit
    // file stays written.
    EXPECT_TRUE(installed.contains(QStringLiteral(
        "Could not start it (Failed to connect to bus: No medium found). Run:\n"
        "  systemctl --user daemon-reload\n  systemctl --user enable --now brevant-roredi.service\n")))
        << installed.toStdString();
}
