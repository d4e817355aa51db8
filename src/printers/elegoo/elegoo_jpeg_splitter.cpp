/*
 * Scans fed bytes with a two-state machine that persists across calls: outside a frame it hunts
 * for FF D8, and inside one it copies bytes into _buffer until FF D9, then hands the buffer to
 * onFrame. _lastWasFF carries a trailing FF from one feed into the next, so a marker split across
 * two feeds is still found.
 */
#include "printers/elegoo/elegoo_jpeg_splitter.h"

#include <cstring>
#include <utility>

void ElegooJpegSplitter::feed(QByteArrayView bytes, const std::function<void(const QByteArray&)>& onFrame) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        if (!_inFrame) {
            if (!_lastWasFF) {
                // Nothing before the next 0xFF can start a frame.
                const void* ff = std::memchr(data + i, 0xFF, static_cast<size_t>(size - i));
                if (!ff)
                    return;
                // Skip straight past the FF that was found; the byte after it decides whether a
                // frame starts.
                i = static_cast<const unsigned char*>(ff) - data + 1;
                _lastWasFF = true;
                continue;
            }
            const unsigned char b = data[i++];
            if (b == 0xD8) {
                _buffer.clear();
                _buffer.append("\xFF\xD8", 2);
                _inFrame = true;
                _lastWasFF = false;
            } else {
                // A repeated FF keeps the flag set, so FF FF D8 still starts a frame; any other
                // byte clears it.
                _lastWasFF = b == 0xFF;
            }
            continue;
        }
        const qsizetype start = i;
        bool ended = false;
        while (i < size) {
            const unsigned char b = data[i++];
            if (_lastWasFF && b == 0xD9) {
                ended = true;
                _lastWasFF = false;
                break;
            }
            _lastWasFF = b == 0xFF;
        }
        _buffer.append(reinterpret_cast<const char*>(data + start), i - start);
        // The size check runs before the end check, so a complete frame longer than _max is
        // dropped too, and the splitter goes back to hunting for FF D8.
        if (_buffer.size() > _max) {
            // Too big for a frame: drop it and look for the next start marker.
            _buffer = QByteArray();
            _inFrame = false;
            ++_dropped;
            continue;
        }
        if (ended) {
            _inFrame = false;
            const QByteArray frame = std::exchange(_buffer, QByteArray());
            onFrame(frame);
        }
    }
}
