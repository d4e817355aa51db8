/*
 * Stores a camera JPEG in a per-user folder under the temporary directory. privateFolder() creates
 * or checks the folder. write() then creates a new file in it, restricts it to the owner, and
 * removes it again if the write comes up short.
 */
#include "printers/camera_frame_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "core/app_logger.h"
#include "core/clock.h"
#include "core/safe_file_name.h"

std::optional<QString> CameraFrameFile::privateFolder() {
    const QString path = QDir::tempPath() + QStringLiteral("/brevant-roredi-%1").arg(getuid());
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is tolerated because the folder may exist from an earlier run; it is vetted below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    struct stat st {};
    // lstat does not follow links, so a symlink here fails the directory test; a folder owned by
    // another user fails the owner test.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return std::nullopt;
    // Group or other bits on an existing folder are stripped; if chmod fails, the folder is
    // refused.
    if ((st.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return std::nullopt;
    return path;
}

std::optional<QString> CameraFrameFile::write(const QString& printerId, const QByteArray& jpeg) {
    const auto folder = privateFolder();
    if (!folder) {
        appLog().warn(QStringLiteral("Camera frame not stored: no private temporary folder"));
        return std::nullopt;
    }
    const QString name =
        safeFileName(QStringLiteral("ostrel_cam_%1_%2.jpg").arg(printerId).arg(appClock().epochMs()));
    const QString path = QDir(*folder).filePath(name);
    QFile file(path);
    // NewOnly fails on an existing name instead of overwriting it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        appLog().warn(QStringLiteral("Camera frame not stored: %1").arg(file.errorString()));
        return std::nullopt;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(jpeg) != jpeg.size()) {
        appLog().warn(QStringLiteral("Camera frame not stored: %1").arg(file.errorString()));
        file.close();
        file.remove();
        return std::nullopt;
    }
    file.close();
    return path;
}
