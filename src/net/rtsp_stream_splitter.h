#pragma once

#include <QByteArray>

#include <vector>

// Cuts an RTSP connection's byte stream into whole units, however the bytes arrive: text
// messages (head up to the empty line, then Content-Length bytes of body) and interleaved binary
// packets ("$", channel, 16-bit big-endian length, payload). A head longer than `maxHead` or a
// body longer than `maxBody` raises RorediError: the peer does not speak RTSP.
class RtspStreamSplitter {
public:
    struct Unit {
        bool interleaved = false;
        QByteArray bytes;
    };

    static constexpr qsizetype defaultMaxHead = 64 * 1024;
    static constexpr qsizetype defaultMaxBody = 1024 * 1024;

    explicit RtspStreamSplitter(qsizetype maxHead = defaultMaxHead, qsizetype maxBody = defaultMaxBody)
        : _maxHead(maxHead), _maxBody(maxBody) {}

    // Appends `bytes` and returns every unit completed so far, in order.
    std::vector<Unit> add(const QByteArray& bytes);
    // Bytes of an incomplete unit still waiting.
    qsizetype pending() const { return _buffer.size() - _offset; }

private:
    QByteArray _buffer;
    qsizetype _offset = 0;
    qsizetype _maxHead;
    qsizetype _maxBody;
};
