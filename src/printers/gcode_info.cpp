/*
 * Reads a sample of a G-code file, its head and, for a larger file, its tail, and pulls the whole
 * job's filament length out of the slicer comments. fromFile runs sampleText and hands the text
 * and size to parse, which tries the millimetre form first and falls back to the metre form;
 * filamentUsedMm then scales that length by print progress.
 */
#include "printers/gcode_info.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {

// Size in bytes of each sampled piece, head and tail.
constexpr qint64 kPart = 65536;

std::optional<int> positiveRounded(const QString& number, double factor) {
    bool ok = false;
    const double value = number.toDouble(&ok);
    // The negated comparison also rejects NaN, which compares false with everything.
    if (!ok || !(value > 0) || !std::isfinite(value))
        return std::nullopt;
    const double scaled = value * factor;
    // Keeps the cast to int in range: "3000000" metres times 1000 gives 3e9, so none.
    if (scaled >= 2147483647.0)
        return std::nullopt;
    return static_cast<int>(std::lround(scaled));
}

} // namespace

std::optional<QString> GcodeInfo::sampleText(const QString& path, qint64* fileSize) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 length = file.size();
    const QByteArray head = file.read(std::min(length, kPart));
    if (head.size() != std::min(length, kPart))
        return std::nullopt;
    QString text = QString::fromUtf8(head);
    if (length > kPart) {
        // Starting no earlier than kPart keeps the tail from overlapping the head: a 100000-byte
        // file gives start = max(34464, 65536) = 65536 and a 34464-byte tail.
        const qint64 start = std::max(length - kPart, kPart);
        if (!file.seek(start))
            return std::nullopt;
        const QByteArray tail = file.read(length - start);
        if (tail.size() != length - start)
            return std::nullopt;
        // Keeps a line cut off at the head's end from joining the tail's first line.
        text += QLatin1Char('\n');
        text += QString::fromUtf8(tail);
    }
    if (fileSize)
        *fileSize = length;
    return text;
}

QCoro::Task<GcodeInfo> GcodeInfo::fromFile(QString path) {
    qint64 length = 0;
    const auto text = sampleText(path, &length);
    if (!text)
        co_return GcodeInfo();
    co_return parse(*text, length);
}

GcodeInfo GcodeInfo::parse(const QString& text, std::optional<qint64> fileSize) {
    static const QRegularExpression millimetres(
        QStringLiteral("filament\\s+used\\s*\\[mm\\]\\s*=\\s*([0-9.]+)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression metres(QStringLiteral("filament\\s+used:\\s*([0-9.]+)m\\b"),
                                           QRegularExpression::CaseInsensitiveOption);
    GcodeInfo info;
    info.fileSize = fileSize;
    if (auto m = millimetres.match(text); m.hasMatch())
        info.filamentMm = positiveRounded(m.captured(1), 1.0);
    if (!info.filamentMm)
        if (auto m = metres.match(text); m.hasMatch())
            info.filamentMm = positiveRounded(m.captured(1), 1000.0);
    return info;
}

std::optional<int> GcodeInfo::filamentUsedMm(std::optional<double> progress) const {
    if (!filamentMm || !progress || std::isnan(*progress))
        return std::nullopt;
    // For example filamentMm 5000 at progress 0.25 gives 1250; progress 1.7 is clamped to 1 and
    // gives 5000.
    return static_cast<int>(std::lround(*filamentMm * std::clamp(*progress, 0.0, 1.0)));
}
