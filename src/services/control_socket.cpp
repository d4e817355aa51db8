/*
 * Derives a per-data-directory socket path in the user's runtime folder from a hash of that
 * directory's path.
 */
#include "services/control_socket.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString ControlSocket::path(const QString& dataDirectory) {
    // Qt makes sure the runtime location is a folder of this user with mode 0700.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return QString();
    // The canonical path maps different spellings of one directory to the same socket. A directory
    // that does not exist yet falls back to its cleaned path.
    const QString canonical = QFileInfo(dataDirectory).canonicalFilePath();
    const QByteArray key = (canonical.isEmpty() ? QDir::cleanPath(dataDirectory) : canonical).toUtf8();
    // Sixteen hex characters of the SHA-256 digest keep the file name short.
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16);
    return QDir(runtime).filePath(QStringLiteral("brevant_roredi-%1.sock").arg(QString::fromLatin1(hash)));
}
