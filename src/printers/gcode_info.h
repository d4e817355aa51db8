#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// What a G-code file's slicer comments say about the whole job.
struct GcodeInfo {
    // Millimetres of filament for the whole job.
    std::optional<int> filamentMm;
    // The file's size in bytes.
    std::optional<qint64> fileSize;

    // Reads at most 128 KiB (the first and last 64 KiB of a larger file). Never fails: an
    // unreadable file gives the empty GcodeInfo.
    static QCoro::Task<GcodeInfo> fromFile(QString path);
    // The text fromFile parses: the first 64 KiB, and for a larger file "\n" and the last part
    // (from max(size - 64 KiB, 64 KiB) to the end), decoded as UTF-8. None when unreadable.
    static std::optional<QString> sampleText(const QString& path, qint64* fileSize = nullptr);
    static GcodeInfo parse(const QString& text, std::optional<qint64> fileSize);

    // Filament used so far at `progress` (0…1, clamped); none when either is unknown.
    std::optional<int> filamentUsedMm(std::optional<double> progress) const;

    bool operator==(const GcodeInfo&) const = default;
};
