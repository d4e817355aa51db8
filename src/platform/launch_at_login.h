#pragma once

#include <QString>

// Starting the program when the user logs in: a per-user setting of the operating system, keyed
// by the application name. On Linux an XDG autostart entry
// (<config dir>/autostart/<file name>.desktop); on Windows a value under the user's Run key.
// The program keeps no copy of the setting: isEnabled() reads the system's.
class LaunchAtLogin {
public:
    // autostartDir: where the entry goes; empty means $XDG_CONFIG_HOME/autostart (else
    // ~/.config/autostart).
    LaunchAtLogin(QString appName, QString executable, QString autostartDir = QString());

    bool isEnabled() const;
    // Raises RorediError when the setting cannot be written.
    void setEnabled(bool enabled);

    QString entryPath() const;
    // The Exec value for a program path, quoted for desktop entries; empty for a path that cannot
    // be written there (a line break).
    static QString execValue(const QString& executable);

private:
    QString _appName;
    QString _executable;
    QString _autostartDir;
};
