/*
 * Builds a zip of two text entries for support and writes it into the first of several candidate
 * folders that accepts it. Entries and the finished file are limited to owner read and write. A
 * failure while writing removes the partial zip before the next folder is tried.
 */
#include "services/diagnostics_archive.h"

#include "core/roredi_error.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

namespace {

constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;

// Each stage is checked, and the zip library's error code goes into the message: opening the
// entry, writing all its bytes, and closing it.
void addEntry(QuaZip& zip, const QString& name, const QString& text) {
    QuaZipFile entry(&zip);
    QuaZipNewInfo info(name);
    info.setPermissions(ownerOnly);
    if (!entry.open(QIODevice::WriteOnly, info))
        throw RorediError(
            QStringLiteral("could not add %1 (zip error %2)").arg(name).arg(entry.getZipError()));
    const QByteArray bytes = text.toUtf8();
    if (entry.write(bytes) != bytes.size())
        throw RorediError(QStringLiteral("could not write %1: %2").arg(name, entry.errorString()));
    entry.close();
    if (entry.getZipError() != 0)
        throw RorediError(
            QStringLiteral("could not write %1 (zip error %2)").arg(name).arg(entry.getZipError()));
}

void writeZip(const QString& path, const QString& diagnostics, const QString& log) {
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        throw RorediError(QStringLiteral("cannot create %1 (zip error %2)").arg(path).arg(zip.getZipError()));
    try {
        addEntry(zip, QStringLiteral("diagnostics.txt"), diagnostics);
        addEntry(zip, QStringLiteral("log.txt"), log);
    } catch (...) {
        zip.close();
        QFile::remove(path);
        throw;
    }
    zip.close();
    if (zip.getZipError() != 0) {
        QFile::remove(path);
        throw RorediError(QStringLiteral("cannot finish %1 (zip error %2)").arg(path).arg(zip.getZipError()));
    }
    // The finished file's mode is set to owner-only, matching its entries.
    QFile::setPermissions(path, ownerOnly);
}

} // namespace

namespace DiagnosticsArchive {

QString fileName(const QDateTime& localTime) {
    QString stamp = localTime.toString(Qt::ISODateWithMs);
    // Everything from the first dot on is dropped, then colons become dashes: a stamp ending in
    // T14:05:09.123 ends in T14-05-09.
    stamp = stamp.left(stamp.indexOf(QLatin1Char('.')) < 0 ? stamp.size() : stamp.indexOf(QLatin1Char('.')));
    stamp.replace(QLatin1Char(':'), QLatin1Char('-'));
    return QStringLiteral("brevant-bridge-logs-") + stamp + QStringLiteral(".zip");
}

QStringList defaultFolders() {
    QStringList folders;
    for (const auto location : {QStandardPaths::DownloadLocation, QStandardPaths::AppDataLocation,
                                QStandardPaths::DocumentsLocation, QStandardPaths::CacheLocation}) {
        const QString folder = QStandardPaths::writableLocation(location);
        // The temporary folder is skipped even when a location resolves to it, and a folder named
        // by two locations is listed once.
        if (!folder.isEmpty() && folder != QDir::tempPath() && !folders.contains(folder))
            folders.append(folder);
    }
    return folders;
}

QString write(const QStringList& folders, const QString& fileName, const QString& diagnostics,
              const QString& log) {
    QString lastError;
    for (const QString& folder : folders) {
        if (folder.isEmpty())
            continue;
        // A folder that cannot be created becomes the last error, and the next folder is tried.
        if (!QDir().mkpath(folder)) {
            lastError = QStringLiteral("cannot create ") + folder;
            continue;
        }
        const QString path = QDir(folder).filePath(fileName);
        try {
            writeZip(path, diagnostics, log);
            return path;
        } catch (const RorediError& e) {
            lastError = e.message();
        }
    }
    // The message names only the last failure. An empty list, or one of empty names only, gives
    // "unknown".
    throw RorediError(QStringLiteral("No writable folder for logs (") +
                      (lastError.isEmpty() ? QStringLiteral("unknown") : lastError) + QLatin1Char(')'));
}

} // namespace DiagnosticsArchive
