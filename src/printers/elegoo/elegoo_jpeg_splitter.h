#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>

// Cuts JPEG frames out of an MJPEG byte stream by their markers (FF D8 … FF D9), whatever the
// multipart headers between them say. A frame that grows past `maxFrameBytes` without its end
// marker is dropped, and the splitter waits for the next start marker, so a broken or hostile
// stream cannot make it hold more than that.
class ElegooJpegSplitter {
public:
    static constexpr qsizetype defaultMaxFrameBytes = 8 * 1024 * 1024;

    explicit ElegooJpegSplitter(qsizetype maxFrameBytes = defaultMaxFrameBytes) : _max(maxFrameBytes) {}

    // Feeds the next bytes; `onFrame` gets each complete frame, start and end markers included.
    void feed(QByteArrayView bytes, const std::function<void(const QByteArray&)>& onFrame);

    // Frames dropped for their size so far.
    int droppedFrames() const { return _dropped; }

private:
    qsizetype _max;
    bool _inFrame = false;
    bool _lastWasFF = false;
    QByteArray _buffer;
    int _dropped = 0;
};
