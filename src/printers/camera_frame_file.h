#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Writes a captured camera frame where only this user can read it: a folder of the user's own
// under the system's temporary directory (mode 0700, refused when it is a link or belongs to
// someone else), as "ostrel_cam_<printer id>_<ms since the epoch>.jpg" with mode 0600. The caller
// of the capture reads the file and deletes it.
class CameraFrameFile {
public:
    // The path written, or none (logged) when the frame could not be stored.
    static std::optional<QString> write(const QString& printerId, const QByteArray& jpeg);
    // The private folder, created when missing; none when it cannot be made safe.
    static std::optional<QString> privateFolder();
};
