#pragma once

#include <QByteArray>
#include <QList>

// Cuts JPEG frames (0xFF 0xD8 … 0xFF 0xD9, both included) out of an MJPEG byte stream such as
// ffmpeg's "-f mjpeg" output, however the bytes arrive. Bytes before a start marker are dropped.
// The buffer never holds more than `maxBuffer` bytes: when that much has come without a complete
// frame it is emptied, and parsing goes on with the next start marker.
class MjpegStreamParser {
public:
    static constexpr qsizetype defaultMaxBuffer = 8 * 1024 * 1024;

    explicit MjpegStreamParser(qsizetype maxBuffer = defaultMaxBuffer) : _max(maxBuffer) {}

    // Appends `bytes` and returns the frames completed by them, in order.
    QList<QByteArray> addChunk(const QByteArray& bytes);
    qsizetype buffered() const { return _buffer.size(); }
    // Times the buffer was emptied for its size.
    int overflows() const { return _overflows; }

private:
    QByteArray _buffer;
    qsizetype _scanFrom = 2; // where to look for the end marker next (after the start marker)
    qsizetype _max;
    int _overflows = 0;
};
