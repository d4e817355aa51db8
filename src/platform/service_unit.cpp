/*
 * Installs and removes a systemd user service that runs the program with --headless. install()
 * asks systemctl for the systemd version, builds the unit text, writes it through QSaveFile, then
 * runs daemon-reload and enable --now. uninstall() runs disable --now, deletes the unit file and
 * reloads. systemctl failures never raise; systemctlUser turns them into reasons in the returned
 * report, which also lists the commands to run by hand. File-system failures and a path that
 * cannot be quoted raise RorediError.
 */
#include "platform/service_unit.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include "core/roredi_error.h"
#include "platform/child_process.h"

namespace {

// systemctl --user, its outcome as one line: nothing when it succeeded, else why not.
QCoro::Task<std::optional<QString>> systemctlUser(QStringList arguments) {
    // Empty when neither ROREDI_SYSTEMCTL nor a PATH search gives a program.
    const QString program = ServiceUnit::systemctl();
    if (program.isEmpty())
        co_return QStringLiteral("systemctl was not found");
    ChildProcess::Request request;
    request.program = program;
    // --user is put first; {"enable","--now",unit} runs systemctl --user enable --now unit.
    request.arguments = QStringList{QStringLiteral("--user")} + arguments;
    request.limit = std::chrono::seconds(30);
    try {
        const ChildProcess::Result result = co_await ChildProcess::run(request);
        // A crash and a non-zero exit both count as failure.
        if (!result.crashed && result.exitCode == 0)
            co_return std::nullopt;
        const QString error = QString::fromLocal8Bit(result.standardError).trimmed();
        // The reason is the first line of standard error, else the exit code; an empty standard
        // error with exit code 1 gives "systemctl exited with 1".
        co_return error.isEmpty() ? QStringLiteral("systemctl exited with %1").arg(result.exitCode)
                                  : error.split(QLatin1Char('\n')).constFirst();
    } catch (const std::exception& e) {
        // Exceptions from starting or running the process become the reason, so callers get a
        // report line instead of an exception.
        co_return errorText(e);
    }
}

} // namespace

ServiceUnit::ServiceUnit(QString executable, QString unitDir)
    : _executable(std::move(executable)), _unitDir(std::move(unitDir)) {
    if (_unitDir.isEmpty()) {
        QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        // Same fallback as for autostart: a relative or empty XDG_CONFIG_HOME is replaced by
        // ~/.config.
        if (config.isEmpty() || !QDir::isAbsolutePath(config))
            config = QDir::homePath() + QStringLiteral("/.config");
        _unitDir = config + QStringLiteral("/systemd/user");
    }
}

QString ServiceUnit::systemctl() {
    const QString overridden = qEnvironmentVariable("ROREDI_SYSTEMCTL");
    // An explicit program in ROREDI_SYSTEMCTL is used as given, without checking that it exists.
    if (!overridden.isEmpty())
        return overridden;
    return QStandardPaths::findExecutable(QStringLiteral("systemctl"));
}

// Quotes the path as one word of an ExecStart line: backslash and double quote get a backslash,
// while % and $ are doubled. For example /opt/a%b becomes "/opt/a%%b". A path with a line break
// gives an empty result.
QString ServiceUnit::execWord(const QString& executable) {
    if (executable.contains(QLatin1Char('\n')) || executable.contains(QLatin1Char('\r')))
        return QString();
    QString quoted;
    for (const QChar c : executable) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
            quoted += QLatin1Char('\\');
        // Specifiers and variables take their sign twice.
        if (c == QLatin1Char('%') || c == QLatin1Char('$'))
            quoted += c;
        quoted += c;
    }
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Version 254 and above get the stepped back-off; anything lower, including 0 for an unknown
// version, gets only RestartSec=30s.
QString ServiceUnit::text(int systemdVersion) const {
    const QString exec = execWord(_executable);
    if (exec.isEmpty())
        throw RorediError(QStringLiteral("The program's path cannot go into a service unit: ") + _executable);
    // A failing bridge comes back after 5 s, then after ever longer pauses up to 5 minutes, and
    // never gives up: a printer or network that is down for a while must not end the service.
    const QString backOff = systemdVersion >= 254
                                ? QStringLiteral("RestartSec=5s\nRestartSteps=10\nRestartMaxDelaySec=5min\n")
                                : QStringLiteral("RestartSec=30s\n");
    // StartLimitIntervalSec=0 removes the start rate limit, so Restart=on-failure keeps
    // restarting; %1 takes the quoted program and %2 the back-off lines.
    return QStringLiteral("[Unit]\n"
                          "Description=Brevant Roredi, the LAN-to-cloud bridge for 3D printers\n"
                          "Documentation=man:brevant-roredi(1)\n"
                          "After=network-online.target\n"
                          "Wants=network-online.target\n"
                          "StartLimitIntervalSec=0\n"
                          "\n"
                          "[Service]\n"
                          "Type=exec\n"
                          "ExecStart=%1 --headless\n"
                          "Restart=on-failure\n"
                          "%2"
                          "TimeoutStopSec=10s\n"
                          "NoNewPrivileges=yes\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=default.target\n")
        .arg(exec, backOff);
}

// Reads the number from the first line, e.g. "systemd 255 (…)" gives 255; no systemctl, a failed
// run or no match gives nothing.
QCoro::Task<std::optional<int>> ServiceUnit::systemdVersion() {
    const QString program = systemctl();
    if (program.isEmpty())
        co_return std::nullopt;
    ChildProcess::Request request;
    request.program = program;
    request.arguments = {QStringLiteral("--version")};
    request.limit = std::chrono::seconds(10);
    try {
        const ChildProcess::Result result = co_await ChildProcess::run(request);
        // Static, so the pattern is compiled only once.
        static const QRegularExpression first(QStringLiteral("^systemd (\\d+)"));
        const QRegularExpressionMatch match = first.match(QString::fromLocal8Bit(result.standardOutput));
        if (match.hasMatch())
            co_return match.captured(1).toInt();
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

QCoro::Task<QString> ServiceUnit::install() {
    const std::optional<int> version = co_await systemdVersion();
    // An unknown version becomes 0, which selects the settings that older versions accept.
    const QString content = text(version.value_or(0));
    if (!QDir().mkpath(_unitDir))
        throw RorediError(QStringLiteral("Could not create %1").arg(_unitDir));
    QSaveFile file(unitPath());
    if (!file.open(QIODevice::WriteOnly) || file.write(content.toUtf8()) < 0)
        throw RorediError(QStringLiteral("Could not write %1: %2").arg(unitPath(), file.errorString()));
    // Mode 0644, set before commit so the final file has it.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    if (!file.commit())
        throw RorediError(QStringLiteral("Could not write %1: %2").arg(unitPath(), file.errorString()));
    QString report = QStringLiteral("Wrote %1\n").arg(unitPath());
    const QStringList reload{QStringLiteral("daemon-reload")};
    const QStringList enable{QStringLiteral("enable"), QStringLiteral("--now"), QLatin1String(unitName)};
    // Enable runs only after reload succeeded; the first failure is the one reported.
    std::optional<QString> failure = co_await systemctlUser(reload);
    if (!failure)
        failure = co_await systemctlUser(enable);
    if (failure)
        co_return report + QStringLiteral("Could not start it (%1). Run:\n  systemctl --user daemon-reload\n"
                                          "  systemctl --user enable --now %2\n")
                               .arg(*failure, QLatin1String(unitName));
    // When USER is unset the message shows the literal text $USER.
    co_return report +
        QStringLiteral("The service is enabled and running. To keep it running while you are logged out:\n"
                       "  loginctl enable-linger %1\n")
            .arg(qEnvironmentVariable("USER", QStringLiteral("$USER")));
}

QCoro::Task<QString> ServiceUnit::uninstall() {
    // Without a unit file no systemctl command runs and nothing is removed.
    const bool existed = QFile::exists(unitPath());
    std::optional<QString> stopped;
    if (existed) {
        const QStringList arguments{QStringLiteral("disable"), QStringLiteral("--now"),
                                    QLatin1String(unitName)};
        // A failed stop is recorded, but the file is still removed.
        stopped = co_await systemctlUser(arguments);
    }
    if (existed && !QFile::remove(unitPath()))
        throw RorediError(QStringLiteral("Could not remove %1").arg(unitPath()));
    if (existed) {
        const QStringList reload{QStringLiteral("daemon-reload")};
        // The outcome of the reload is not reported.
        co_await systemctlUser(reload);
    }
    QString report = existed ? QStringLiteral("Removed %1\n").arg(unitPath())
                             : QStringLiteral("No service unit at %1\n").arg(unitPath());
    if (stopped)
        report += QStringLiteral("Could not stop the service (%1).\n").arg(*stopped);
    co_return report;
}
