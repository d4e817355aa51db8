/*
 * Opens the system file manager at a saved file. On Windows it runs Explorer with its select
 * switch; elsewhere it uses the FileManager1 ShowItems D-Bus call when built with D-Bus, and falls
 * back to opening the containing folder.
 */
#include "ui/file_reveal.h"

#include "core/app_logger.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#ifdef ROREDI_HAS_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#endif

void revealInFileManager(const QString& path) {
#ifdef Q_OS_WIN
    QProcess::startDetached(QStringLiteral("explorer"),
                            {QStringLiteral("/select,") + QDir::toNativeSeparators(path)});
    return;
#else
#ifdef ROREDI_HAS_DBUS
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URLs and a startup id, which is passed empty here.
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // The call blocks for up to 3000 ms; an error reply, or no session bus, falls through to
    // opening the folder.
    if (QDBusConnection::sessionBus().isConnected() &&
        QDBusConnection::sessionBus().call(call, QDBus::Block, 3000).type() != QDBusMessage::ErrorMessage)
        return;
#endif
    // Failing to open the folder is only logged at debug level.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath())))
        appLog().debug(QStringLiteral("No file manager showed ") + path);
#endif
}
