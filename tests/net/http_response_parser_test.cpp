/*
 * Checks the HTTP response parser against a table of raw answers, each fed once whole and once a
 * byte at a time so that both pieces of input must reach the same outcome. A case either expects a
 * finished response with a status, body and connection-reuse flag, or a failure of a given kind;
 * the helpers answer and refused build these two shapes. The parser is fed, optionally told the
 * peer closed through finish, and only then queried, so every expectation is about its state after
 * all input. A separate test checks that header names are looked up in lower case and values come
 * back trimmed.
 */
#include <gtest/gtest.h>

#include "net/http_response_parser.h"

namespace {

using Kind = HttpClientError::Kind;

// One table row; PrintTo and the test-name generator both use name, so it must stay unique after
// its non-alphanumeric characters become underscores.
struct AnswerCase {
    const char* name;
    QByteArray bytes;
    bool closeAfter = false; // the peer closes after the bytes
    // Expected: a complete answer with this status and body, or a failure of this kind.
    int status = 0;
    QByteArray body;
    bool keeps = false;
    // When set, the case must fail with this kind, and status, body and keeps are never read.
    std::optional<Kind> failure;
    // Passed to the parser so it treats the answer as one to a HEAD request, which carries no body
    // even when Content-Length announces one.
    bool headRequest = false;
};

// Lets gtest show the case name in messages instead of dumping the byte fields.
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

// The refused cases are sized against these numbers: a 300-byte header line exceeds 256, and a
// 65-byte body, announced or streamed, exceeds 64.
const HttpResponseParser::Limits smallLimits{256, 64};

// Feeds the answer whole, and again one byte at a time: both must give the same outcome.
class HttpResponseParserTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(HttpResponseParserTest, ReadsTheAnswerInAnyPieces) {
    const AnswerCase& c = GetParam();
    // A fresh parser for each pass, so state left by the whole-input pass cannot leak into the
    // byte-by-byte pass.
    for (const bool bytewise : {false, true}) {
        HttpResponseParser parser(smallLimits, c.headRequest);
        if (bytewise) {
            for (qsizetype i = 0; i < c.bytes.size(); ++i)
                parser.feed(QByteArrayView(c.bytes).sliced(i, 1));
        } else {
            parser.feed(c.bytes);
        }
        // Without finish, an answer framed only by the close (no length, no chunks) could never
        // complete, and a truncated answer could not be told apart from input still on its way.
        if (c.closeAfter)
            parser.finish();
        const std::string where = std::string(c.name) + (bytewise ? " (byte by byte)" : " (whole)");
        if (c.failure) {
            ASSERT_TRUE(parser.isFailed()) << where;
            EXPECT_EQ(parser.failureKind(), *c.failure) << where << ": " << parser.failure().toStdString();
            // A failed answer must never leave the connection reusable.
            EXPECT_FALSE(parser.keepsConnection()) << where;
            continue;
        }
        // Checked before takeResponse, whose result only means something once the parser is done;
        // the failure text is printed to explain an unexpected failure.
        ASSERT_TRUE(parser.isDone()) << where << ": " << parser.failure().toStdString();
        EXPECT_EQ(parser.keepsConnection(), c.keeps) << where;
        const HttpClientResponse response = parser.takeResponse();
        EXPECT_EQ(response.statusCode, c.status) << where;
        EXPECT_EQ(response.body, c.body) << where;
    }
}

// Builds a success row; the braces follow AnswerCase's field order, with failure left empty.
AnswerCase answer(const char* name, QByteArray bytes, int status, QByteArray body, bool keeps,
                  bool closeAfter = false, bool headRequest = false) {
    return AnswerCase{name,  std::move(bytes), closeAfter, status, std::move(body),
                      keeps, std::nullopt,     headRequest};
}

// Builds a failure row; status 0, the empty body and keeps false are never read on the failure
// path.
AnswerCase refused(const char* name, QByteArray bytes, Kind kind, bool closeAfter = false) {
    return AnswerCase{name, std::move(bytes), closeAfter, 0, {}, false, kind, false};
}

// Shared head for the chunked cases; chunk lines are appended after its blank line.
const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// In the chunks-over-the-limit case, hex 20 takes 32 bytes and hex 21 then announces 33 more, 65
// in total against the 64 allowed; the twenty-digit chunk size cannot fit in 64 bits and must
// still count as TooLarge, not Protocol. Bytes left after a complete answer, and an answer with
// both Content-Length and chunked, still succeed but give up the connection.
INSTANTIATE_TEST_SUITE_P(
    Answers, HttpResponseParserTest,
    testing::Values(
        answer("content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true),
        answer("bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", 200, "hi", true),
        answer("empty body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "", true),
        answer("chunked with extension and trailer",
               chunkedHead + "5;x=y\r\nhello\r\n1\r\n!\r\n0\r\nX-Trailer: 1\r\n\r\n", 200, "hello!", true),
        answer("chunked upper-case hex",
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", 200,
               "0123456789", true),
        answer("connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", 200,
               "x", false),
        answer("http 1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 200, "x", false),
        answer("http 1.0 keep-alive",
               "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", 200, "x", true),
        answer("body until close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "until the end", false, true),
        answer("interim 100 skipped",
               "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201, "ok",
               true),
        answer("no body on 204", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true),
        answer("no body on head", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", 200, "", true, false,
               true),
        answer("bytes after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxy", 200, "x", false),
        answer(
            "both framings",
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
            200, "x", false),
        refused("closed before any byte", "", Kind::Closed, true),
        refused("closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", Kind::Closed, true),
        refused("closed mid-chunks", chunkedHead + "5\r\nab", Kind::Closed, true),
        refused("head over the limit", "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(300, 'a') + "\r\n\r\n",
                Kind::TooLarge),
        refused("endless head line", "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(300, 'a'), Kind::TooLarge),
        refused("announced body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n",
                Kind::TooLarge),
        refused("chunks over the limit", chunkedHead + "20\r\n" + QByteArray(32, 'a') + "\r\n21\r\n",
                Kind::TooLarge),
        refused("huge chunk size", chunkedHead + "ffffffffffffffffffff\r\n", Kind::TooLarge),
        refused("body until close over the limit", "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(65, 'a'),
                Kind::TooLarge, true),
        refused("not http", "SSH-2.0-OpenSSH\r\n\r\n", Kind::Protocol),
        refused("http 2 status line", "HTTP/2 200\r\n\r\n", Kind::Protocol),
        refused("folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  2\r\n\r\n", Kind::Protocol),
        refused("bad content length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", Kind::Protocol),
        refused("differing content lengths",
                "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", Kind::Protocol),
        refused("bad chunk size", chunkedHead + "zz\r\n", Kind::Protocol),
        refused("chunk longer than its size", chunkedHead + "1\r\nxy\r\n0\r\n\r\n", Kind::Protocol),
        refused("gzip coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", Kind::Protocol),
        refused("switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", Kind::Protocol)),
    [](const auto& info) {
        // gtest parameter names may hold only letters, digits and underscores, so every other
        // character becomes an underscore, for example "http 1.0 closes" gives "http_1_0_closes".
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// Uses a parser with default limits; the lookup key is lower case while the wire has mixed case,
// surrounding spaces are dropped, a colon inside a value is kept, and an absent header reads as
// empty.
TEST(HttpResponseParser, KeepsHeaderNamesInLowerCaseAndValuesTrimmed) {
    HttpResponseParser parser;
    parser.feed("HTTP/1.1 200 Fine Thanks\r\nContent-Type:  application/json \r\nX-Api: "
                "a:b\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(parser.isDone());
    const HttpClientResponse response = parser.takeResponse();
    EXPECT_EQ(response.reason, "Fine Thanks");
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.header("x-api"), "a:b");
    EXPECT_EQ(response.header("missing"), "");
}

} // namespace
