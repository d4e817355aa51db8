#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// A live stream of JPEG frames (a camera's MJPEG feed, for example). The consumer connects to
// the signals and then calls start(); destroying the stream ends the subscription. Nothing is
// signalled from inside start() itself, so a consumer may connect after constructing and before
// starting without missing anything, and never sees a signal re-entering its start() call.
class FrameStream : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~FrameStream() override = default;

    virtual void start() = 0;

signals:
    // One complete JPEG image.
    void frame(const QByteArray& jpeg);
    // The stream broke; nothing follows.
    void failed(const QString& error);
    // The stream ended normally; nothing follows.
    void finished();
};

using FrameStreamPtr = std::unique_ptr<FrameStream>;
// Opens a new stream each time it is called (one per subscription).
using FrameStreamFactory = std::function<FrameStreamPtr()>;

// A stream fed by its owner: frames pushed before start() are dropped. The end or a failure
// pushed at any time is delivered once, after start() and on a later turn of the event loop.
class PushFrameStream : public FrameStream {
    Q_OBJECT
public:
    using FrameStream::FrameStream;

    void start() override;
    bool started() const { return _started; }
    bool closed() const { return _closed; }

    void push(const QByteArray& jpeg);
    void fail(const QString& error);
    void finish();

private:
    void deliverEnd();

    bool _started = false;
    bool _closed = false;
    bool _endQueued = false;
    bool _failed = false;
    QString _error;
};

// A stream that ends at once (a driver without live frames).
FrameStreamPtr emptyFrameStream();
