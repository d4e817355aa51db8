#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// The zip of logs and diagnostics that the user sends to support: "diagnostics.txt" and
// "log.txt", readable by its owner only.
namespace DiagnosticsArchive {

// "brevant-bridge-logs-2025-03-01T14-05-09.zip" for a local time.
QString fileName(const QDateTime& localTime);
// Downloads, the application's data folder, documents, then a per-user cache folder; never a
// temporary folder that other users can read. Folders the platform cannot name are left out.
QStringList defaultFolders();
// Writes the archive into the first folder that works (creating it when missing) and returns
// its path. Raises RorediError "No writable folder for logs (<last error, or unknown>)" when
// none does.
QString write(const QStringList& folders, const QString& fileName, const QString& diagnostics,
              const QString& log);

} // namespace DiagnosticsArchive
