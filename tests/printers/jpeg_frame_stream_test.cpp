/*
 * Tests JpegFrameStream, a stream that hands each added frame to every subscriber's callback. The
 * producer hears through onListen and onCancel when the first subscriber arrives and when the last
 * one leaves. A Subscription handle ends its subscription on cancel() or when destroyed, and it
 * may outlive the stream. Frames added while nobody is subscribed are dropped, errors leave
 * subscriptions active, and close() ends each subscriber once.
 */
#include <gtest/gtest.h>

#include "printers/jpeg_frame_stream.h"
#include "support/coro_test.h"

namespace {

TEST(JpegFrameStreamTest, ProducerLearnsAboutFirstAndLastSubscriber) {
    auto stream = JpegFrameStream::create();
    QStringList events;
    stream->setOnListen([&] { events << "listen"; });
    stream->setOnCancel([&] { events << "cancel"; });
    // No one is subscribed yet, so this frame reaches no one.
    stream->addFrame("dropped: nobody listens");

    QList<QByteArray> a, b;
    auto subA = stream->subscribe([&](const QByteArray& f) { a << f; });
    auto subB = stream->subscribe([&](const QByteArray& f) { b << f; });
    // onListen fires for the first subscriber only, not for the second.
    EXPECT_EQ(events, QStringList{"listen"});
    stream->addFrame("one");
    subA.cancel();
    stream->addFrame("two");
    EXPECT_EQ(a, QList<QByteArray>{"one"});
    EXPECT_EQ(b, (QList<QByteArray>{"one", "two"}));
    EXPECT_EQ(events, QStringList{"listen"});
    { auto moved = std::move(subB); } // destroying the subscription cancels it
    // B was the last subscriber, so ending it fires onCancel.
    EXPECT_EQ(events, (QStringList{"listen", "cancel"}));
    EXPECT_FALSE(stream->hasSubscribers());

    // A new first subscriber after the stream emptied fires onListen again.
    auto again = stream->subscribe([](const QByteArray&) {});
    EXPECT_EQ(events, (QStringList{"listen", "cancel", "listen"}));
}

TEST(JpegFrameStreamTest, HandlersMayCancelWhileFramesAreDelivered) {
    auto stream = JpegFrameStream::create();
    JpegFrameStream::Subscription first, second;
    int firstCount = 0, secondCount = 0;
    // This handler cancels both subscriptions during delivery of 'x'. B must then not receive 'x'
    // even though it was already registered, and neither handler sees 'y'.
    first = stream->subscribe([&](const QByteArray&) {
        ++firstCount;
        second.cancel(); // cancels a subscriber later in the same delivery
        first.cancel();  // and itself
    });
    second = stream->subscribe([&](const QByteArray&) { ++secondCount; });
    stream->addFrame("x");
    stream->addFrame("y");
    EXPECT_EQ(firstCount, 1);
    EXPECT_EQ(secondCount, 0);
    EXPECT_FALSE(first.isActive());
}

TEST(JpegFrameStreamTest, CloseEndsEveryoneAndEmptyStreamEndsAtOnce) {
    auto stream = JpegFrameStream::create();
    int done = 0;
    QStringList errors;
    auto sub =
        stream->subscribe([](const QByteArray&) {}, [&](const QString& e) { errors << e; }, [&] { ++done; });
    // An error goes to the error callback but leaves the subscription active.
    stream->addError("camera hiccup");
    EXPECT_TRUE(sub.isActive());
    stream->close();
    // A second close() delivers no second done callback.
    stream->close();
    EXPECT_EQ(done, 1);
    EXPECT_EQ(errors, QStringList{"camera hiccup"});
    EXPECT_FALSE(sub.isActive());

    // On an empty stream, done is queued on the event loop rather than called inside subscribe, so
    // the caller holds the handle before the callback runs.
    auto empty = JpegFrameStream::empty();
    bool ended = false;
    auto late = empty->subscribe([](const QByteArray&) {}, {}, [&] { ended = true; });
    EXPECT_FALSE(ended) << "done is delivered from the event loop, after subscribe returned";
    EXPECT_TRUE(waitUntil([&] { return ended; }));

    bool cancelledEnded = false;
    auto cancelled = empty->subscribe([](const QByteArray&) {}, {}, [&] { cancelledEnded = true; });
    // Cancelling before the event loop runs stops the queued done callback.
    cancelled.cancel();
    processEvents();
    EXPECT_FALSE(cancelledEnded);
}

// Cancelling after the stream was destroyed must not crash; SUCCEED records that the test got past
// it.
TEST(JpegFrameStreamTest, SubscriptionOutlivingItsStreamIsHarmless) {
    JpegFrameStream::Subscription sub;
    {
        auto stream = JpegFrameStream::create();
        sub = stream->subscribe([](const QByteArray&) {});
    }
    sub.cancel();
    SUCCEED();
}

} // namespace
