#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Camera-like JPEG frames made by ffmpeg from its test sources with a slight blur and sensor
// noise (a few hundred KB at 1080p). Raises std::runtime_error when ffmpeg fails.
QList<QByteArray> makeCameraFrames(int width, int height, int count);
// A sequence of similar frames, as one camera gives them: the same scene a moment apart, with
// the same blur and fresh sensor noise.
QList<QByteArray> makeFeedFrames(int width, int height, int count);

// Median of `values` (sorted copy).
double median(QList<double> values);
