/*
 * Makes JPEG test frames by running ffmpeg once per frame on a lavfi test source, writing into a
 * temporary directory and reading each file back; it also provides a median helper. Camera frames
 * cycle through three sources with noise 10, 12 or 14. Feed frames keep testsrc2 with noise 12, so
 * consecutive frames differ only in seek time and fresh noise.
 */
#include "bench_frames.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <stdexcept>

namespace {

QList<QByteArray> makeFrames(int width, int height, int count, bool feed) {
    QTemporaryDir dir;
    const QStringList sources{QStringLiteral("testsrc2"), QStringLiteral("smptehdbars"),
                              QStringLiteral("rgbtestsrc")};
    QList<QByteArray> frames;
    for (int i = 0; i < count; ++i) {
        const QString source = feed ? sources[0] : sources[i % sources.size()];
        // For example, camera frame i = 4 uses sources[1] (smptehdbars) with noise 10 + (4 % 3) *
        // 2 = 12.
        const int noise = feed ? 12 : 10 + (i % 3) * 2;
        const QString out = dir.filePath(QStringLiteral("f%1.jpg").arg(i));
        QProcess ffmpeg;
        // -ss i * 0.4 moves each frame 0.4 s further into the source, two source frames apart at
        // rate 5.
        ffmpeg.start(
            QStringLiteral("ffmpeg"),
            {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
             QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
             QStringLiteral("%1=size=%2x%3:rate=5").arg(source).arg(width).arg(height), QStringLiteral("-ss"),
             QString::number(i * 0.4), QStringLiteral("-vf"),
             QStringLiteral("gblur=sigma=0.7,noise=alls=%1:allf=t").arg(noise), QStringLiteral("-frames:v"),
             QStringLiteral("1"), QStringLiteral("-q:v"), QStringLiteral("4"), out});
        // A start failure or a run longer than 60 s also throws; the temporary directory and its
        // files are removed on return or throw.
        if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
            throw std::runtime_error("ffmpeg could not make a test frame");
        QFile file(out);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("test frame missing");
        frames.append(file.readAll());
    }
    return frames;
}

} // namespace

QList<QByteArray> makeCameraFrames(int width, int height, int count) {
    return makeFrames(width, height, count, false);
}

QList<QByteArray> makeFeedFrames(int width, int height, int count) {
    return makeFrames(width, height, count, true);
}

double median(QList<double> values) {
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    // With an even count, the two middle values are averaged; for example, {1, 3, 5, 7} gives (3 +
    // 5) / 2 = 4.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
