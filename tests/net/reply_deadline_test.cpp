/*
 * Tests ReplyDeadline on a real QNetworkAccessManager GET to a loopback QTcpServer, with time
 * passing only through ManualClock::advance. SetUp sends the request and waits until the server
 * has accepted it and received request bytes. Each test therefore starts with a reply in flight
 * and a peer that stays silent until the test writes to it. The tests check four things: the abort
 * with OperationCanceledError happens exactly at the limit; arm() restarts the limit; a finished
 * reply or a stopped deadline is left alone; and a reply deleted first is harmless.
 */
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

#include "core/manual_clock.h"
#include "net/reply_deadline.h"
#include "support/coro_test.h"

using namespace std::chrono_literals;

namespace {

// A GET to a loopback server that accepts and then answers only when told, in virtual time.
struct ReplyDeadlineTest : testing::Test {
    ManualClock manual;
    // Declared after manual, so it is built after the clock and destroyed before it.
    ManualClock::Scope scope{manual};
    QTcpServer server;
    QTcpSocket* peer = nullptr;
    QNetworkAccessManager network;
    QNetworkReply* reply = nullptr;

    void SetUp() override {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        // Without NoProxy a system proxy setting could carry the loopback request somewhere other
        // than server.
        network.setProxy(QNetworkProxy::NoProxy);
        reply = network.get(
            QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(server.serverPort()))));
        ASSERT_TRUE(waitUntil([&] { return server.hasPendingConnections(); }));
        peer = server.nextPendingConnection();
        // Request bytes at the peer show the request was really sent, so any later silence is the
        // server's own.
        ASSERT_TRUE(waitUntil([&] { return peer->bytesAvailable() > 0; }));
    }

    // After AReplyDeletedFirstLeavesTheDeadlineHarmless, reply is nullptr here and the delete does
    // nothing.
    void TearDown() override { delete reply; }

    void answerHead() {
        // The header promises four body bytes and sends none, so the reply gets its status but
        // keeps running.
        peer->write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
        ASSERT_TRUE(
            waitUntil([&] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(); }));
    }
};

} // namespace

TEST_F(ReplyDeadlineTest, ASilentServerIsAbortedWhenTheLimitIsReachedAndNotBefore) {
    ReplyDeadline deadline(reply, 5000ms);
    manual.advance(4900ms);
    processEvents(20);
    EXPECT_TRUE(reply->isRunning());
    EXPECT_FALSE(deadline.timedOut());
    // 4900 + 100 = 5000 ms, exactly the limit; timedOut is true without processEvents, so the
    // abort happens inside advance.
    manual.advance(100ms);
    EXPECT_TRUE(deadline.timedOut());
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
}

TEST_F(ReplyDeadlineTest, ArmingAgainGivesAFreshLimit) {
    ReplyDeadline deadline(reply, 5000ms);
    manual.advance(4000ms);
    answerHead();
    // Re-armed at 4000 ms, the new limit ends at 9000 ms: still running at 8000 ms, timed out
    // after 1000 ms more.
    deadline.arm();
    manual.advance(4000ms);
    processEvents(20);
    EXPECT_TRUE(reply->isRunning());
    EXPECT_FALSE(deadline.timedOut());
    manual.advance(1000ms);
    EXPECT_TRUE(deadline.timedOut());
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
}

TEST_F(ReplyDeadlineTest, AnAnswerInTimeOrAStoppedDeadlineIsNeverAborted) {
    {
        ReplyDeadline deadline(reply, 5000ms);
        answerHead();
        peer->write("body");
        ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
        // The deadline is destroyed at the end of this block, before the reply it watched is
        // deleted.
        manual.advance(10000ms);
        EXPECT_FALSE(deadline.timedOut());
        EXPECT_EQ(reply->error(), QNetworkReply::NoError);
        EXPECT_EQ(reply->readAll(), "body");
    }
    delete reply;
    reply =
        network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/y").arg(server.serverPort()))));
    ReplyDeadline stopped(reply, 5000ms);
    stopped.stop();
    manual.advance(10000ms);
    processEvents(20);
    EXPECT_FALSE(stopped.timedOut());
    EXPECT_TRUE(reply->isRunning());
}

TEST_F(ReplyDeadlineTest, AReplyDeletedFirstLeavesTheDeadlineHarmless) {
    ReplyDeadline deadline(reply, 5000ms);
    // The deadline outlives its reply here; passing the limit afterwards must not touch the freed
    // object.
    delete reply;
    reply = nullptr;
    manual.advance(10000ms);
    EXPECT_FALSE(deadline.timedOut());
}
