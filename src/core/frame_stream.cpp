/*
 * Implements a stream fed by its owner, whose end is delivered once, only after start(), and on a
 * later event-loop turn. _closed records that the owner ended the stream. _endQueued stops a
 * second delivery when start() and finish() or fail() both reach deliverEnd().
 */
#include "core/frame_stream.h"

#include <QMetaObject>

void PushFrameStream::start() {
    if (_started)
        return;
    _started = true;
    // An end pushed before start() was held back until now; start() releases it.
    if (_closed)
        deliverEnd();
}

void PushFrameStream::push(const QByteArray& jpeg) {
    if (!_started || _closed)
        return;
    emit frame(jpeg);
}

void PushFrameStream::fail(const QString& error) {
    if (_closed)
        return;
    _closed = true;
    _failed = true;
    _error = error;
    if (_started)
        deliverEnd();
}

void PushFrameStream::finish() {
    if (_closed)
        return;
    _closed = true;
    if (_started)
        deliverEnd();
}

void PushFrameStream::deliverEnd() {
    if (_endQueued)
        return;
    _endQueued = true;
    // Queued so that the end never re-enters the caller of start(), fail() or finish().
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (_failed)
                emit failed(_error);
            else
                emit finished();
        },
        Qt::QueuedConnection);
}

FrameStreamPtr emptyFrameStream() {
    auto stream = std::make_unique<PushFrameStream>();
    stream->finish();
    return stream;
}
