#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

// The systemd user service that runs the bridge without a window
// (<config dir>/systemd/user/brevant-roredi.service): started with the user's service manager,
// stopped with SIGTERM, restarted after a failure with a growing pause (systemd 254 and later;
// a fixed pause before). Installing writes the unit and asks `systemctl --user` to reload and to
// enable and start it; when no user service manager answers (no session bus), the unit stays
// written and the result names the commands to run.
class ServiceUnit {
public:
    static constexpr const char* unitName = "brevant-roredi.service";

    // unitDir: where the unit goes; empty means $XDG_CONFIG_HOME/systemd/user (else
    // ~/.config/systemd/user).
    explicit ServiceUnit(QString executable, QString unitDir = QString());

    QString unitPath() const { return _unitDir + QLatin1Char('/') + QLatin1String(unitName); }

    // The unit file's text for `systemdVersion` (the growing pause needs 254).
    QString text(int systemdVersion) const;
    // The ExecStart word for a program path (quoted and escaped for systemd); empty for a path
    // that cannot be written there (a line break).
    static QString execWord(const QString& executable);
    // The major version of `systemctl --version`, or nothing when it cannot be read.
    static QCoro::Task<std::optional<int>> systemdVersion();

    // Writes the unit (mode 0644) and enables and starts it. The text for the user: what was done
    // and what is left to do. Raises RorediError when the unit cannot be written.
    QCoro::Task<QString> install();
    // Stops and disables the service and removes the unit. Raises when it cannot be removed.
    QCoro::Task<QString> uninstall();

    // `systemctl`, or ROREDI_SYSTEMCTL when set (tests).
    static QString systemctl();

private:
    QString _executable;
    QString _unitDir;
};
