#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

// A broadcast stream of JPEG frames: a producer (a camera driver) adds frames, any number of
// subscribers receive them as they arrive. Frames added while nobody listens are dropped. The
// producer learns when the first subscriber arrives and when the last one leaves, so it can run
// its camera connection only while someone watches. Errors are delivered to subscribers without
// ending the stream; close() ends it for everyone.
//
// Everything runs on the event loop thread. Handlers may cancel subscriptions (their own or
// others') and subscribe anew while being called.
class JpegFrameStream : public std::enable_shared_from_this<JpegFrameStream> {
    struct Subscriber;

public:
    using FrameHandler = std::function<void(const QByteArray& jpeg)>;
    using ErrorHandler = std::function<void(const QString& error)>;
    using DoneHandler = std::function<void()>;

    // One subscriber's registration. Destroying it cancels the subscription.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { cancel(); }

        // Stops delivery; the handlers are never called again. Safe to call repeatedly.
        void cancel();
        // Subscribed, not cancelled and the stream has not ended.
        bool isActive() const;

    private:
        friend class JpegFrameStream;
        Subscription(std::weak_ptr<JpegFrameStream> stream, std::shared_ptr<Subscriber> subscriber)
            : _stream(std::move(stream)), _subscriber(std::move(subscriber)) {}
        std::weak_ptr<JpegFrameStream> _stream;
        std::shared_ptr<Subscriber> _subscriber;
    };

    // Streams are shared: the producer keeps one, every consumer may hold it too.
    static std::shared_ptr<JpegFrameStream> create();
    // A stream that has already ended: a subscriber gets its done handler (deferred to the event
    // loop) and nothing else.
    static std::shared_ptr<JpegFrameStream> empty();

    JpegFrameStream(const JpegFrameStream&) = delete;
    JpegFrameStream& operator=(const JpegFrameStream&) = delete;

    // Registers a subscriber. On a stream that has ended, `onDone` is called from the event
    // loop shortly after (unless the subscription is cancelled before).
    [[nodiscard]] Subscription subscribe(FrameHandler onFrame, ErrorHandler onError = {},
                                         DoneHandler onDone = {});

    int subscriberCount() const { return static_cast<int>(_subscribers.size()); }
    bool hasSubscribers() const { return !_subscribers.empty(); }
    bool isClosed() const { return _closed; }

    // Producer side.
    void addFrame(const QByteArray& jpeg);
    void addError(const QString& error);
    // Ends the stream: every subscriber gets its done handler once; later subscribers at once.
    void close();
    // Called when the stream goes from no subscriber to one.
    void setOnListen(std::function<void()> callback) { _onListen = std::move(callback); }
    // Called when the last subscriber cancels (not when the stream is closed).
    void setOnCancel(std::function<void()> callback) { _onCancel = std::move(callback); }

private:
    struct Subscriber {
        FrameHandler onFrame;
        ErrorHandler onError;
        DoneHandler onDone;
        bool active = true;
    };

    JpegFrameStream() = default;
    void _remove(const std::shared_ptr<Subscriber>& subscriber);

    std::vector<std::shared_ptr<Subscriber>> _subscribers;
    std::function<void()> _onListen;
    std::function<void()> _onCancel;
    bool _closed = false;
};
