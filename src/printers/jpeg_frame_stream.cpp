/*
 * Runs the subscription lifecycle of a JPEG frame stream. Each subscribe creates a Subscriber
 * record shared by the stream's list and the returned Subscription, and its active flag is what
 * both sides check. Producer calls walk a copy of the list, so handlers may cancel or subscribe
 * during delivery. Cancelling clears the flag and removes the record; when the last one leaves an
 * open stream, the cancel callback runs.
 */
#include "printers/jpeg_frame_stream.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

JpegFrameStream::Subscription& JpegFrameStream::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // Cancels the current registration first so it does not stay registered once it is
        // overwritten.
        cancel();
        _stream = std::move(other._stream);
        _subscriber = std::move(other._subscriber);
    }
    return *this;
}

void JpegFrameStream::Subscription::cancel() {
    // Emptying the member first makes a re-entrant cancel, for example from the cancel callback,
    // return at once.
    auto subscriber = std::move(_subscriber);
    _subscriber.reset();
    if (!subscriber || !subscriber->active)
        return;
    // Cleared before removal so a delivery loop already walking a copy of the list skips this
    // subscriber.
    subscriber->active = false;
    if (auto stream = _stream.lock())
        stream->_remove(subscriber);
}

bool JpegFrameStream::Subscription::isActive() const {
    return _subscriber && _subscriber->active;
}

std::shared_ptr<JpegFrameStream> JpegFrameStream::create() {
    // Plain new because the constructor is private, which make_shared cannot reach.
    return std::shared_ptr<JpegFrameStream>(new JpegFrameStream());
}

std::shared_ptr<JpegFrameStream> JpegFrameStream::empty() {
    auto stream = create();
    stream->_closed = true;
    return stream;
}

JpegFrameStream::Subscription JpegFrameStream::subscribe(FrameHandler onFrame, ErrorHandler onError,
                                                         DoneHandler onDone) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->onFrame = std::move(onFrame);
    subscriber->onError = std::move(onError);
    subscriber->onDone = std::move(onDone);
    if (_closed) {
        // The weak capture lets a cancelled or destroyed Subscription stop the deferred done call.
        std::weak_ptr<Subscriber> weak = subscriber;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                auto s = weak.lock();
                if (!s || !s->active)
                    return;
                s->active = false;
                if (s->onDone)
                    s->onDone();
            },
            Qt::QueuedConnection);
        return Subscription(weak_from_this(), subscriber);
    }
    _subscribers.push_back(subscriber);
    Subscription subscription(weak_from_this(), subscriber);
    if (_subscribers.size() == 1 && _onListen) {
        // Holds the stream alive in case the callback drops the last outside reference.
        auto keep = shared_from_this();
        _onListen();
    }
    return subscription;
}

void JpegFrameStream::addFrame(const QByteArray& jpeg) {
    if (_closed)
        return;
    auto keep = shared_from_this();
    // New subscribers added by a handler do not get this frame.
    const auto subscribers = _subscribers;
    for (const auto& s : subscribers)
        if (s->active && s->onFrame)
            s->onFrame(jpeg);
}

void JpegFrameStream::addError(const QString& error) {
    if (_closed)
        return;
    auto keep = shared_from_this();
    const auto subscribers = _subscribers;
    for (const auto& s : subscribers)
        if (s->active && s->onError)
            s->onError(error);
}

void JpegFrameStream::close() {
    if (_closed)
        return;
    auto keep = shared_from_this();
    _closed = true;
    // The list is emptied and the stream marked closed before handlers run, so cancels inside them
    // find nothing to remove and never fire the cancel callback.
    const auto subscribers = std::move(_subscribers);
    _subscribers.clear();
    for (const auto& s : subscribers) {
        if (!s->active)
            continue;
        s->active = false;
        if (s->onDone)
            s->onDone();
    }
}

void JpegFrameStream::_remove(const std::shared_ptr<Subscriber>& subscriber) {
    auto it = std::find(_subscribers.begin(), _subscribers.end(), subscriber);
    if (it == _subscribers.end())
        return;
    _subscribers.erase(it);
    if (_subscribers.empty() && !_closed && _onCancel) {
        auto keep = shared_from_this();
        _onCancel();
    }
}
