/*
 * Turns start-at-login on or off and reads its state from the system each time. On Windows a value
 * named after the application goes under the user's Run key. Elsewhere a desktop entry is written
 * or deleted at entryPath(), whose name fileStem() derives from the application name. execValue()
 * quotes the program path for the entry's Exec line, and setEnabled writes the entry through
 * QSaveFile.
 */
#include "platform/launch_at_login.h"

#include "core/roredi_error.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

namespace {

#ifdef Q_OS_WIN
// The per-user Run key, read and written through QSettings in native (registry) format.
const QString runKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
#endif

// Lower-cases the name, turns spaces into hyphens and drops anything outside a-z, 0-9, '.', '_'
// and '-'; "My App!" gives "my-app", and a name with nothing left gives "app".
QString fileStem(const QString& appName) {
    QString stem = appName.toLower();
    stem.replace(QLatin1Char(' '), QLatin1Char('-'));
    stem.remove(QRegularExpression(QStringLiteral("[^a-z0-9._-]")));
    return stem.isEmpty() ? QStringLiteral("app") : stem;
}

} // namespace

LaunchAtLogin::LaunchAtLogin(QString appName, QString executable, QString autostartDir)
    : _appName(std::move(appName)), _executable(std::move(executable)),
      _autostartDir(std::move(autostartDir)) {
    // A relative or empty XDG_CONFIG_HOME is ignored, and ~/.config is used instead.
    if (_autostartDir.isEmpty()) {
        QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        if (config.isEmpty() || !QDir::isAbsolutePath(config))
            config = QDir::homePath() + QStringLiteral("/.config");
        _autostartDir = config + QStringLiteral("/autostart");
    }
}

QString LaunchAtLogin::entryPath() const {
    return _autostartDir + QLatin1Char('/') + fileStem(_appName) + QStringLiteral(".desktop");
}

QString LaunchAtLogin::execValue(const QString& executable) {
    // A line break would end the Exec line and start a new key, so such a path gets an empty
    // result and setEnabled refuses it.
    if (executable.contains(QLatin1Char('\n')) || executable.contains(QLatin1Char('\r')))
        return QString();
    // Inside double quotes, ", `, $ and \ take a backslash; the entry's string escaping then
    // doubles every backslash, and % is doubled for field codes.
    QString quoted;
    // Example: "/opt/a$b%" becomes /opt/a\$b% in the loop, then /opt/a\\$b%% after the two
    // replacements, then gets wrapped in double quotes.
    for (const QChar c : executable) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // Runs after the loop so the backslashes the loop added are doubled too.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool LaunchAtLogin::isEnabled() const {
#ifdef Q_OS_WIN
    // Only the presence of the value counts; it is not compared with the executable path.
    return QSettings(runKey, QSettings::NativeFormat).contains(_appName);
#else
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Only lines inside the [Desktop Entry] group count; keys in any other group are skipped.
    bool inEntry = false;
    bool hasExec = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inEntry)
            continue;
        // Either key turns the entry off, even when an Exec line is present.
        if (line == QLatin1String("Hidden=true") || line == QLatin1String("X-GNOME-Autostart-enabled=false"))
            return false;
        if (line.startsWith(QLatin1String("Exec=")))
            hasExec = true;
    }
    // An entry without an Exec line reads as off.
    return hasExec;
#endif
}

void LaunchAtLogin::setEnabled(bool enabled) {
#ifdef Q_OS_WIN
    QSettings settings(runKey, QSettings::NativeFormat);
    if (enabled)
        settings.setValue(_appName,
                          QLatin1Char('"') + QDir::toNativeSeparators(_executable) + QLatin1Char('"'));
    else
        settings.remove(_appName);
    // sync() writes the change out and sets status(), which is checked next.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        throw RorediError(QStringLiteral("Could not change the login items"));
#else
    // Turning off an entry that does not exist does nothing.
    if (!enabled) {
        if (QFile::exists(entryPath()) && !QFile::remove(entryPath()))
            throw RorediError(QStringLiteral("Could not remove ") + entryPath());
        return;
    }
    const QString exec = execValue(_executable);
    // Checked before creating directories, so an unusable path leaves no trace.
    if (exec.isEmpty())
        throw RorediError(QStringLiteral("The program's path cannot be started at login"));
    if (!QDir().mkpath(_autostartDir))
        throw RorediError(QStringLiteral("Could not create ") + _autostartDir);
    // QSaveFile writes to a temporary file, so the old entry is replaced only when commit()
    // succeeds.
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly))
        throw RorediError(QStringLiteral("Could not write ") + entryPath() + QStringLiteral(": ") +
                          file.errorString());
    // Sets X-GNOME-Autostart-enabled=true so that isEnabled() reads a fresh entry as on.
    const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=") + _appName +
                          QStringLiteral("\nExec=") + exec +
                          QStringLiteral("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    // A failed write is reported by commit(), which then discards the new file and keeps the old
    // one.
    file.write(entry.toUtf8());
    if (!file.commit())
        throw RorediError(QStringLiteral("Could not write ") + entryPath() + QStringLiteral(": ") +
                          file.errorString());
#endif
}
