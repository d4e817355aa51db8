#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Camera frames handed to the cloud uploader as files. They go to a folder only this user can
// read ("brevant_roredi-frames" in the per-user runtime folder, created with mode 0700 and
// checked to be a real directory owned by this user), never to a predictable name in the shared
// temporary folder.
class CameraFrameFile {
public:
    // The private folder, created when missing; none when it cannot be made safe.
    static std::optional<QString> directory();
    // Writes `jpeg` as a new file "ostrel_cam_<printer id>_<milliseconds since the epoch>.jpg"
    // in that folder and returns its path; none when it cannot be written.
    static std::optional<QString> write(const QString& printerId, const QByteArray& jpeg);
};
