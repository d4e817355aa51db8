/*
 * Tests HttpClient against ScriptedServer, a loopback server that frames each request by its head
 * and Content-Length and answers through a test-supplied script, optionally in timed pieces or
 * followed by a close. The tests cover connection reuse and pooling, reconnection after an idle
 * close and retrying only GETs on a dropped reused connection. They also cover chunked bodies,
 * size limits, timeouts driven by ManualClock, close and destruction with a request pending, and
 * refusal to serialise injected headers. Most tests observe the client's connection handling
 * through the server's counts of accepted connections and recorded requests.
 */
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/manual_clock.h"
#include "net/http_client.h"
#include "support/coro_test.h"
#include "support/pending_task.h"

namespace {

using Kind = HttpClientError::Kind;

// What the scripted server does with one request.
struct Reply {
    QByteArray bytes;        // written as one piece (unless `pieces` splits it)
    bool closeAfter = false; // close the connection after writing
    int pieces = 1;          // write the bytes in this many parts, one event-loop pass apart
};

// An HTTP server on 127.0.0.1 that answers each complete request head (plus its Content-Length
// body) through `script`, which sees the connection's number (from 0) and the request's bytes.
class ScriptedServer {
public:
    // Called once per framed request. An empty Reply writes nothing, which leaves the client
    // waiting.
    std::function<Reply(int connection, const QByteArray& request)> script;
    QList<QByteArray> requests;
    // QPointer entries become null when their socket is destroyed, which is why closeAll() checks
    // each one.
    std::vector<QPointer<QTcpSocket>> sockets;

    ScriptedServer() {
        EXPECT_TRUE(_server.listen(QHostAddress::LocalHost));
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                socket->setParent(&_server);
                const int index = static_cast<int>(sockets.size());
                sockets.emplace_back(socket);
                // Each connection keeps its own buffer, shared into the lambda so that a partly
                // received request persists between readyRead calls.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket, index, buffer] { onData(socket, index, *buffer); });
            }
        });
    }

    quint16 port() const { return _server.serverPort(); }
    int connections() const { return static_cast<int>(sockets.size()); }

    // Closes every accepted connection from the server's side.
    void closeAll() {
        for (const auto& socket : sockets)
            if (socket)
                socket->close();
    }

private:
    void onData(QTcpSocket* socket, int index, QByteArray& buffer) {
        buffer += socket->readAll();
        while (true) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            qsizetype length = 0;
            for (const QByteArray& line : buffer.left(end).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            // Stop until the whole body has arrived; a later readyRead resumes the framing.
            if (buffer.size() < end + 4 + length)
                return;
            const QByteArray request = buffer.left(end + 4 + length);
            buffer.remove(0, request.size());
            requests.append(request);
            const Reply reply = script(index, request);
            // Split the reply into equal pieces of at least one byte. For example, 100 bytes in 7
            // pieces gives steps of 14, which means eight writes, the last of them 2 bytes.
            const qsizetype step = std::max<qsizetype>(1, reply.bytes.size() / std::max(1, reply.pieces));
            // Processing events between pieces can let the socket be destroyed, so each write
            // first checks the guard.
            QPointer<QTcpSocket> guard(socket);
            for (qsizetype at = 0; at < reply.bytes.size() && guard; at += step) {
                guard->write(reply.bytes.mid(at, step));
                guard->flush();
                if (reply.pieces > 1)
                    processEvents(5);
            }
            if (guard && reply.closeAfter)
                guard->disconnectFromHost();
            // Otherwise keep looping, because the buffer may already hold another pipelined
            // request.
            if (!guard || reply.closeAfter)
                return;
        }
    }

    QTcpServer _server;
};

QByteArray ok(const QByteArray& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

HttpClient::Request get(const QByteArray& target) {
    HttpClient::Request request;
    request.target = target;
    request.timeout = std::chrono::seconds(5);
    return request;
}

// Sends a request that is expected to fail and returns the error kind. If the request succeeds, a
// test failure is recorded and Refused is returned so that the caller still gets a value.
Kind failureOf(HttpClient& client, HttpClient::Request request) {
    try {
        runTask(client.send(std::move(request)));
    } catch (const HttpClientError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "the request did not fail";
    return Kind::Refused;
}

} // namespace

TEST(HttpClient, ReusesOneConnectionAndSendsTheRequestAsGiven) {
    ScriptedServer server;
    server.script = [](int, const QByteArray& request) { return Reply{ok(request.split(' ').value(1))}; };
    HttpClient client(QStringLiteral("127.0.0.1"), server.port());
    for (const QByteArray target : {"/a", "/b?x=1%202", "/c"}) {
        HttpClient::Request request = get(target);
        request.headers.append({QByteArray("X-Api-Key"), QByteArray("k")});
        const HttpClientResponse response = runTask(client.send(request));
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_EQ(response.body, target);
    }
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(client.connectionsOpened(), 1);
    // The request line keeps the target exactly as given, Host carries the port, and a GET without
    // a body has no Content-Length.
    EXPECT_EQ(server.requests.value(1), QByteArray("GET /b?x=1%202 HTTP/1.1\r\nHost: 127.0.0.1:") +
                                            QByteArray::number(server.port()) + "\r\nX-Api-Key: k\r\n\r\n");

    HttpClient::Request post = get("/printer/print/pause");
    post.method = "POST";
    runTask(client.send(post));
    // A POST with no body still sends Content-Length: 0.
    EXPECT_TRUE(server.requests.back().contains("\r\nContent-Length: 0\r\n"))
        << server.requests.back().toStdString();
}

TEST(HttpClient, ConcurrentRequestsGetTheirOwnConnections) {
    ScriptedServer server;
    server.script = [](int, const QByteArray&) { return Reply{ok("x")}; };
    HttpClient client(QStringLiteral("127.0.0.1"), server.port());
    auto first = startTask(client.send(get("/1")));
    auto second = startTask(client.send(get("/2")));
    ASSERT_TRUE(waitUntil([&] { return first.done() && second.done(); }));
    EXPECT_FALSE(first.failed() || second.failed()) << first.errorText().toStdString();
    EXPECT_EQ(server.connections(), 2);
    // One of them stays for the next request.
    runTask(client.send(get("/3")));
    // Two requests in flight need two connections, and the third request reuses one of them.
    EXPECT_EQ(server.connections(), 2);
}

// The server ends a kept connection while it is idle: the next request notices before sending
// and opens a new one.
TEST(HttpClient, ReconnectsWhenTheServerClosedTheIdleConnection) {
    ScriptedServer server;
    server.script = [](int, const QByteArray&) { return Reply{ok("x")}; };
    HttpClient client(QStringLiteral("127.0.0.1"), server.port());
    runTask(client.send(get("/a")));
    server.closeAll();
    processEvents(50);
    for (const QByteArray method : {"GET", "POST"}) {
        HttpClient::Request request = get("/b");
        request.method = method;
        EXPECT_EQ(runTask(client.send(request)).body, "x") << method.toStdString();
        server.closeAll();
        processEvents(50);
    }
    // Each of the three requests found its previous connection closed and opened a new one, and
    // none was sent twice.
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(server.requests.size(), 3);
}

// The server drops a reused connection as the request arrives, without answering: a GET is sent
// once more on a new connection, a POST is not repeated.
TEST(HttpClient, RepeatsOnlyAGetOnceWhenAReusedConnectionDropsIt) {
    ScriptedServer server;
    std::map<int, int> requestsOn;  // connection -> requests it received
    std::set<int> dropSecond{0, 1}; // connections that drop their second request
    server.script = [&](int connection, const QByteArray&) {
        if (++requestsOn[connection] == 2 && dropSecond.contains(connection))
            return Reply{{}, true};
        return Reply{ok("x")};
    };
    HttpClient client(QStringLiteral("127.0.0.1"), server.port());
    runTask(client.send(get("/warm")));
    // /warm is connection 0's first request. /retried is its second, so it is dropped and then
    // resent as connection 1's first, giving 2 connections and 3 requests.
    EXPECT_EQ(runTask(client.send(get("/retried"))).body, "x");
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.requests.size(), 3);

    HttpClient::Request post = get("/printer/gcode/script?script=G28");
    post.method = "POST";
    // The POST is connection 1's second request, so it is dropped. It is not resent, and the
    // client reports Closed after 4 requests on 2 connections.
    EXPECT_EQ(failureOf(client, post), Kind::Closed);
    EXPECT_EQ(server.requests.size(), 4);
    EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, ReadsChunkedAnswersArrivingInPieces) {
    ScriptedServer server;
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "4\r\n{\"a\"\r\n6\r\n: [1, \r\n3\r\n2]}\r\n0\r\n\r\n";
    server.script = [&](int, const QByteArray&) { return Reply{chunked, false, 7}; };
    HttpClient client(QStringLiteral("127.0.0.1"), server.port());
    // Chunks of 4, 6 and 3 bytes join into the 13-byte body, and the final zero-size chunk leaves
    // the connection ready to serve /b.
    EXPECT_EQ(runTask(client.send(get("/a"))).body, "{\"a\": [1, 2]}");
    EXPECT_EQ(runTask(client.send(get("/b"))).body, "{\"a\": [1, 2]}");
    EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, RefusesOversizedAnswersAndDropsTheirConnection) {
    ScriptedServer server;
    server.script = [](int, const QByteArray& request) {
        if (request.startsWith("GET /head"))
            return Reply{"HTTP/1.1 200 OK\r\nX-Filler: " + QByteArray(2000, 'a') +
                         "\r\nContent-Length: 0\r\n\r\n"};
        if (request.startsWith("GET /body"))
            return Reply{ok(QByteArray(5000, 'b'))};
        return Reply{ok("small")};
    };
    HttpClient client(QStringLiteral("127.0.0.1"), server.port());
    for (const QByteArray target : {"/head", "/body"}) {
        HttpClient::Request request = get(target);
        // A head with 2000 filler bytes exceeds the 1024 limit, and a 5000-byte body exceeds 4096.
        // Each failure drops its connection, so /fine needs the third one.
        request.limits = {1024, 4096};
        EXPECT_EQ(failureOf(client, request), Kind::TooLarge) << target.toStdString();
    }
    EXPECT_EQ(runTask(client.send(get("/fine"))).body, "small");
    EXPECT_EQ(server.connections(), 3);
}

TEST(HttpClient, TimesOutOnTheProjectClockAndDropsTheConnection) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    ScriptedServer server;
    bool silent = true;
    server.script = [&](int, const QByteArray&) { return silent ? Reply{} : Reply{ok("late")}; };
    HttpClient client(QStringLiteral("127.0.0.1"), server.port());
    auto pending = startTask(client.send(get("/slow")));
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() == 1; }));
    manual.advance(std::chrono::milliseconds(4999));
    processEvents(20);
    // At 4999 ms on the manual clock the 5 s timeout has not fired yet.
    EXPECT_FALSE(pending.done());
    manual.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(waitUntil([&] { return pending.done(); }));
    EXPECT_EQ(pending.errorText(),
              QStringLiteral("GET /slow on 127.0.0.1:%1 timed out after 5000 ms").arg(server.port()));

    silent = false;
    auto next = startTask(client.send(get("/next")));
    ASSERT_TRUE(waitUntil([&] { return next.done(); }));
    EXPECT_EQ(next.value().body, "late");
    // The timed-out connection was dropped, so /next opens a second one and receives the
    // now-enabled answer.
    EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, ConnectionFailuresAndCloseFailTheRequest) {
    quint16 unused = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        // The listener closes when probe leaves scope, leaving a port where nothing accepts, so
        // the connection is refused.
        unused = probe.serverPort();
    }
    HttpClient refused(QStringLiteral("127.0.0.1"), unused);
    EXPECT_EQ(failureOf(refused, get("/")), Kind::Connect);

    ScriptedServer server;
    server.script = [](int, const QByteArray&) { return Reply{}; };
    auto client = std::make_unique<HttpClient>(QStringLiteral("127.0.0.1"), server.port());
    auto pending = startTask(client->send(get("/never")));
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() == 1; }));
    client->close();
    ASSERT_TRUE(waitUntil([&] { return pending.done(); }));
    EXPECT_TRUE(pending.errorText().endsWith(QStringLiteral(": the client was closed")))
        << pending.errorText().toStdString();
    // Once close() has run, the client refuses new requests with Cancelled.
    EXPECT_EQ(failureOf(*client, get("/after")), Kind::Cancelled);

    // Destroyed with a request in flight: the request fails, nothing touches the client.
    client = std::make_unique<HttpClient>(QStringLiteral("127.0.0.1"), server.port());
    auto orphan = startTask(client->send(get("/orphan")));
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() == 2; }));
    client.reset();
    ASSERT_TRUE(waitUntil([&] { return orphan.done(); }));
    EXPECT_TRUE(orphan.failed());
}

TEST(HttpClient, RefusesHeaderValuesThatWouldAddHeaders) {
    HttpClient::Request request = get("/");
    request.headers.append({QByteArray("X-Api-Key"), QByteArray("k\r\nX-Evil: 1")});
    // A CR LF in a header value would start a new header line, and a space in the target would end
    // the request target early, so serialise throws for both.
    EXPECT_THROW(HttpClient::serialise(request, "h"), HttpClientError);
    request.headers.clear();
    request.target = "/a b";
    EXPECT_THROW(HttpClient::serialise(request, "h"), HttpClientError);
}
