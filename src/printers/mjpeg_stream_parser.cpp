/*
 * Collects MJPEG stream bytes in `_buffer` and cuts out complete JPEG frames. Each pass of the
 * loop first drops the bytes before the next start marker. It then looks for an end marker from
 * `_scanFrom`, so bytes already searched in earlier chunks are not searched again. After the loop,
 * a leftover larger than `_max` is discarded and counted.
 */
#include "printers/mjpeg_stream_parser.h"

namespace {
const QByteArray kStart("\xff\xd8", 2);
const QByteArray kEnd("\xff\xd9", 2);
} // namespace

QList<QByteArray> MjpegStreamParser::addChunk(const QByteArray& bytes) {
    _buffer.append(bytes);
    QList<QByteArray> frames;
    for (;;) {
        if (!_buffer.startsWith(kStart)) {
            const qsizetype start = _buffer.indexOf(kStart);
            if (start < 0) {
                // Keep a trailing 0xFF: it may begin the next start marker.
                _buffer = _buffer.endsWith('\xff') ? QByteArray("\xff", 1) : QByteArray();
                _scanFrom = 2;
                break;
            }
            _buffer.remove(0, start);
            _scanFrom = 2;
        }
        const qsizetype end = _buffer.indexOf(kEnd, _scanFrom);
        if (end < 0) {
            // Resume one byte before the end, so that an 0xFF at the tail can pair with a 0xD9
            // arriving in the next chunk. Never go below 2, which is past the start marker. For
            // example, a 10-byte buffer resumes at 9.
            _scanFrom = qMax<qsizetype>(2, _buffer.size() - 1);
            break;
        }
        frames.append(_buffer.left(end + 2));
        _buffer.remove(0, end + 2);
        _scanFrom = 2;
    }
    if (_buffer.size() > _max) {
        _buffer.clear();
        _scanFrom = 2;
        ++_overflows;
    }
    return frames;
}
