/*
 * Runs the built program with --install-service and then --uninstall-service in a temporary
 * configuration folder, with ROREDI_SYSTEMCTL pointing at a small shell script that appends each
 * call's arguments to a log. The test checks the unit file the install writes, that uninstall
 * removes it, and the exact order of commands the program gave the script across both runs.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "core/json.h"

// --install-service and --uninstall-service of the real program, in a configuration folder of
// their own and with a systemctl stand-in that notes what it was asked.
TEST(ServiceInstall, TheProgramInstallsAndRemovesItsUserService) {
    // Used as XDG_CONFIG_HOME, so the unit file is written here, not in the user's real
    // configuration.
    QTemporaryDir config;
    QTemporaryDir tools;
    const QString log = tools.filePath(QStringLiteral("calls"));
    const QString systemctl = tools.filePath(QStringLiteral("systemctl"));
    QFile script(systemctl);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // Appends all arguments as one line to the log and prints a version line when asked for
    // --version; every call exits with status 0.
    script.write(QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\n"
                                "[ \"$1\" = --version ] && echo 'systemd 254 (254.5)'\nexit 0\n")
                     .arg(log)
                     .toUtf8());
    script.close();
    // The owner must be able to run the script, or the program could not call it.
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // Runs the program once with one option, expecting exit code 0 within 60 s and showing
    // standard error if it fails; it returns standard output.
    auto run = [&](const QString& option) {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("ROREDI_SYSTEMCTL"), systemctl);
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        // DISPLAY is removed so the options must work without a display.
        env.remove(QStringLiteral("DISPLAY"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(ROREDI_BRIDGE_BINARY), {option});
        EXPECT_TRUE(program.waitForFinished(60000));
        EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().constData();
        return QString::fromUtf8(program.readAllStandardOutput());
    };

    const QString unitPath = config.path() + QStringLiteral("/systemd/user/brevant-roredi.service");
    // Install prints the unit's path first, under systemd/user in the configuration folder.
    EXPECT_TRUE(run(QStringLiteral("--install-service")).startsWith(QStringLiteral("Wrote ") + unitPath));
    QFile unit(unitPath);
    ASSERT_TRUE(unit.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(unit.readAll());
    // The unit names the binary by its canonical path, quoted, and starts it with --headless.
    const QString binary = QFileInfo(QStringLiteral(ROREDI_BRIDGE_BINARY)).canonicalFilePath();
    EXPECT_TRUE(text.contains(QStringLiteral("\nExecStart=\"%1\" --headless\n").arg(binary)))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nRestartSteps=10\n")));

    // Uninstall prints the same path and deletes the file.
    EXPECT_TRUE(run(QStringLiteral("--uninstall-service")).startsWith(QStringLiteral("Removed ") + unitPath));
    EXPECT_FALSE(QFile::exists(unitPath));
    QFile calls(log);
    ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
    // Install asks for the version, reloads and enables with --now; uninstall disables with --now
    // and reloads; no other call may appear.
    EXPECT_EQ(QString::fromUtf8(calls.readAll()),
              QStringLiteral("--version\n--user daemon-reload\n--user enable --now brevant-roredi.service\n"
                             "--user disable --now brevant-roredi.service\n--user daemon-reload\n"));
}
