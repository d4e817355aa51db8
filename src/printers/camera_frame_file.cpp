#include "printers/camera_frame_file.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "core/app_logger.h"
#include "core/clock.h"
#include "core/safe_file_name.h"

std::optional<QString> CameraFrameFile::directory() {
    // Qt makes the runtime location (XDG_RUNTIME_DIR, else a per-user folder) private to the user.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty())
        return std::nullopt;
    const QString path = QDir(base).filePath(QStringLiteral("brevant_roredi-frames"));
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return std::nullopt;
    if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return std::nullopt;
    return path;
}

std::optional<QString> CameraFrameFile::write(const QString& printerId, const QByteArray& jpeg) {
    const auto dir = directory();
    if (!dir) {
        appLog().warn(QStringLiteral("No private folder for camera frames"));
        return std::nullopt;
    }
    QString id = safeFileName(printerId);
    if (id.isEmpty())
        id = QStringLiteral("printer");
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QString name = QStringLiteral("ostrel_cam_%1_%2%3.jpg")
                                 .arg(id)
                                 .arg(appClock().epochMs())
                                 .arg(attempt == 0 ? QString() : QStringLiteral("_%1").arg(attempt));
        QFile file(QDir(*dir).filePath(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            continue;
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const bool ok = file.write(jpeg) == jpeg.size() && file.flush();
        file.close();
        if (ok)
            return file.fileName();
        file.remove();
        return std::nullopt;
    }
    return std::nullopt;
}
