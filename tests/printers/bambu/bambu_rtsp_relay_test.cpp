/*
 * Tests BambuRtspRelay, a byte relay between a local RTSP client and the printer. Each test pushes
 * client bytes in with fromClient and printer bytes with fromPrinter, then drains what the relay
 * queued with takeToPrinter and takeToClient. The first request must name a live token in the
 * proxy URL. The relay claims that token through the callback it was built with, then either opens
 * and rewrites proxy URLs to the printer's rtsps URL, or answers 403 and ignores everything after.
 * Once open, it answers the printer's Basic or Digest challenge itself with the access code,
 * retries the request, and passes stream frames and responses through unchanged.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <set>

#include "net/rtsp_challenge_responder.h"
#include "net/rtsp_message.h"
#include "printers/bambu/bambu_rtsp_relay.h"

namespace {

// A proxy URL is the relay's loopback address and local port with the 32-character token as its
// first path segment. Rewriting swaps that whole prefix for kPrinter.
const QByteArray kToken = "0123456789abcdef0123456789abcdef";
const QByteArray kProxy = "rtsp://127.0.0.1:40000/" + kToken;
const QByteArray kPrinter = "rtsps://10.0.0.5:322";
const QByteArray kCode = "c0de5678";

// One relay whose only live token is kToken; `claimed` records every token asked for.
struct RelayFixture {
    // Holds the tokens that can still be claimed. erase returns how many it removed, so the
    // callback reports true for a given token only once.
    std::set<QByteArray> live{kToken};
    QList<QByteArray> claimed;
    BambuRtspRelay relay{{QStringLiteral("10.0.0.5"), 322, 40000, kCode}, [this](const QByteArray& token) {
                             claimed.append(token);
                             return live.erase(token) > 0;
                         }};
};

// Any extra headers must end in CRLF because they go just before the blank line. For example,
// request("OPTIONS", u, 1) gives "OPTIONS u RTSP/1.0", then CSeq: 1, then the User-Agent line,
// then an empty line.
QByteArray request(const QByteArray& method, const QByteArray& url, int cseq, const QByteArray& extra = {}) {
    return method + ' ' + url + " RTSP/1.0\r\nCSeq: " + QByteArray::number(cseq) +
           "\r\nUser-Agent: Lavf59.27.100\r\n" + extra + "\r\n";
}

// The reason phrase is "OK" for 200 and "Unauthorized" for any other status, so only 200 and 401
// make sense here. Content-Length is added only when there is a body.
QByteArray response(int status, int cseq, const QByteArray& extra = {}, const QByteArray& body = {}) {
    QByteArray head = "RTSP/1.0 " + QByteArray::number(status) + (status == 200 ? " OK" : " Unauthorized") +
                      "\r\nCSeq: " + QByteArray::number(cseq) + "\r\n" + extra;
    if (!body.isEmpty())
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

// Splits captured bytes into units and parses only the text messages, dropping interleaved '$'
// frames, so tests can read the headers of what the relay sent.
QList<RtspMessage> messages(const QByteArray& bytes) {
    QList<RtspMessage> out;
    RtspStreamSplitter splitter;
    for (const auto& unit : splitter.add(bytes))
        if (!unit.interleaved)
            out.append(*RtspMessage::parse(unit.bytes));
    return out;
}

// Lowercase hex MD5, the form Digest uses for HA1, HA2 and the final response.
QByteArray md5(const QByteArray& text) {
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

} // namespace

TEST(BambuRtspRelay, OnlyALiveTokenOpensTheConnection) {
    struct Case {
        const char* name;
        QByteArray url;
        bool opens;
    };
    const Case cases[] = {
        {"live token", kProxy + "/streaming/live/1", true},
        {"no token", "rtsp://127.0.0.1:40000/streaming/live/1", false},
        {"wrong token", "rtsp://127.0.0.1:40000/ffffffffffffffffffffffffffffffff/streaming/live/1", false},
        {"token on another port", "rtsp://127.0.0.1:40001/" + kToken + "/streaming/live/1", false},
        {"token of another host", "rtsp://10.0.0.5:40000/" + kToken + "/streaming/live/1", false},
        {"printer URL", "rtsps://10.0.0.5:322/streaming/live/1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh fixture, so every case has its own live token. Only the loopback
        // host, port 40000 and the live token together open the relay.
        RelayFixture f;
        f.relay.fromClient(request("OPTIONS", c.url, 1));
        EXPECT_EQ(f.relay.state(), c.opens ? BambuRtspRelay::State::Open : BambuRtspRelay::State::Refused);
        if (c.opens) {
            // The first request goes out with only the proxy prefix replaced. CSeq and the other
            // headers are unchanged, and nothing returns to the client until the printer answers.
            EXPECT_EQ(f.relay.takeToPrinter(), request("OPTIONS", kPrinter + "/streaming/live/1", 1));
            EXPECT_TRUE(f.relay.takeToClient().isEmpty());
        } else {
            EXPECT_TRUE(f.relay.takeToPrinter().isEmpty());
            // A refusal echoes the client's CSeq in an empty-bodied 403.
            EXPECT_EQ(f.relay.takeToClient(),
                      "RTSP/1.0 403 Forbidden\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n");
            // Nothing the client sends afterwards goes anywhere.
            f.relay.fromClient(request("DESCRIBE", kProxy + "/streaming/live/1", 2));
            EXPECT_TRUE(f.relay.takeToPrinter().isEmpty());
        }
    }
}

TEST(BambuRtspRelay, ATokenOpensOneConnectionOnly) {
    RelayFixture f;
    f.relay.fromClient(request("OPTIONS", kProxy + "/streaming/live/1", 1));
    ASSERT_EQ(f.relay.state(), BambuRtspRelay::State::Open);
    // The second relay shares the first fixture's live set, so its claim of kToken finds the token
    // already erased and fails.
    BambuRtspRelay second({QStringLiteral("10.0.0.5"), 322, 40000, kCode},
                          [&f](const QByteArray& token) { return f.live.erase(token) > 0; });
    second.fromClient(request("OPTIONS", kProxy + "/streaming/live/1", 1));
    EXPECT_EQ(second.state(), BambuRtspRelay::State::Refused);
    EXPECT_TRUE(second.takeToPrinter().isEmpty());
    // Only the first relay's callback appends to claimed. One entry shows that relay claimed once,
    // not once per request.
    EXPECT_EQ(f.claimed, QList<QByteArray>{kToken});
}

TEST(BambuRtspRelay, RewritesEveryRequestLineHoweverTheBytesAreCut) {
    const QByteArray sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=control:stream=0\r\n";
    // The stream mixes requests with headers, an 8-byte interleaved RTCP frame on channel 1, and
    // an ANNOUNCE whose SDP body holds no proxy URL.
    QByteArray fromClient =
        request("OPTIONS", kProxy + "/streaming/live/1", 1) +
        request("DESCRIBE", kProxy + "/streaming/live/1", 2, "Accept: application/sdp\r\n") +
        request("SETUP", kProxy + "/streaming/live/1/stream=0", 3,
                "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n") +
        QByteArray("$\x01\x00\x04RTCP", 8) +
        request("PLAY", kProxy + "/streaming/live/1/", 4, "Range: npt=0.000-\r\n");
    fromClient += "ANNOUNCE " + kProxy + "/streaming/live/1 RTSP/1.0\r\nCSeq: 5\r\nContent-Length: " +
                  QByteArray::number(sdp.size()) + "\r\n\r\n" + sdp;
    // Because neither the frame nor the body contains the proxy prefix, replacing every prefix in
    // the whole input changes only request lines.
    QByteArray expected = fromClient;
    expected.replace(kProxy, kPrinter);

    // Chunk sizes cut the input everywhere, from single bytes up to 1000 at once. Draining after
    // each chunk checks that the relay holds back a partial line rather than forwarding it in
    // pieces.
    for (const int step : {1, 2, 3, 7, 16, 61, 1000}) {
        SCOPED_TRACE(step);
        RelayFixture f;
        QByteArray toPrinter;
        for (qsizetype at = 0; at < fromClient.size(); at += step) {
            f.relay.fromClient(fromClient.mid(at, step));
            toPrinter += f.relay.takeToPrinter();
        }
        EXPECT_EQ(toPrinter, expected);
        EXPECT_TRUE(f.relay.rewroteRequest());
    }
}

TEST(BambuRtspRelay, RewritesOnlyTheProxyUrlsOfALine) {
    struct Case {
        QByteArray line;
        QByteArray expected;
    };
    const Case cases[] = {
        {"DESCRIBE " + kProxy + "/streaming/live/1 RTSP/1.0",
         "DESCRIBE rtsps://10.0.0.5:322/streaming/live/1 RTSP/1.0"},
        {"DESCRIBE rtsp://bblp:x@127.0.0.1:40000/" + kToken + "/streaming/live/1 RTSP/1.0",
         "DESCRIBE rtsps://bblp:x@10.0.0.5:322/streaming/live/1 RTSP/1.0"},
        {"PLAY " + kProxy + " RTSP/1.0", "PLAY rtsps://10.0.0.5:322 RTSP/1.0"},
        {"GET " + kProxy + "/a " + kProxy + "/b RTSP/1.0",
         "GET rtsps://10.0.0.5:322/a rtsps://10.0.0.5:322/b RTSP/1.0"},
        {"DESCRIBE rtsp://127.0.0.1:40001/" + kToken + "/x RTSP/1.0",
         "DESCRIBE rtsp://127.0.0.1:40001/" + kToken + "/x RTSP/1.0"},
        {"DESCRIBE rtsp://127.0.0.2:40000/" + kToken + "/x RTSP/1.0",
         "DESCRIBE rtsp://127.0.0.2:40000/" + kToken + "/x RTSP/1.0"},
        {"DESCRIBE " + kProxy + "ff/x RTSP/1.0", "DESCRIBE " + kProxy + "ff/x RTSP/1.0"},
        {"SETUP rtsps://10.0.0.5:322/streaming/live/1/stream=0 RTSP/1.0",
         "SETUP rtsps://10.0.0.5:322/streaming/live/1/stream=0 RTSP/1.0"},
    };
    // The cases cover a URL with userinfo, which is kept while the scheme becomes rtsps, and a
    // bare prefix with no path. They also check that every proxy URL on a line is rewritten. A
    // wrong port, a wrong host, a token followed by extra characters, and an existing printer URL
    // are all left untouched.
    for (const Case& c : cases)
        EXPECT_EQ(BambuRtspRelay::rewriteRequestLine(c.line, 40000, kToken, QStringLiteral("10.0.0.5"), 322),
                  c.expected)
            << c.line.toStdString();
}

TEST(BambuRtspRelay, AnswersTheDigestChallengeItself) {
    RelayFixture f;
    f.relay.fromClient(request("OPTIONS", kProxy + "/streaming/live/1", 1));
    // An OPTIONS answered 200 without a challenge passes to the client verbatim.
    f.relay.fromPrinter(response(200, 1, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"));
    EXPECT_EQ(f.relay.takeToClient(),
              response(200, 1, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"));
    f.relay.takeToPrinter();

    f.relay.fromClient(request("DESCRIBE", kProxy + "/streaming/live/1", 2));
    EXPECT_EQ(f.relay.takeToPrinter(), request("DESCRIBE", kPrinter + "/streaming/live/1", 2));
    // The printer offers both Basic and Digest, and the relay answers with Digest.
    f.relay.fromPrinter(response(401, 2,
                                 "WWW-Authenticate: Basic realm=\"cam\"\r\n"
                                 "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0nce\"\r\n"));
    // The challenge stays with the relay; the request goes again, answered.
    EXPECT_TRUE(f.relay.takeToClient().isEmpty());
    const QList<RtspMessage> retried = messages(f.relay.takeToPrinter());
    ASSERT_EQ(retried.size(), 1);
    EXPECT_EQ(retried[0].startLine, "DESCRIBE " + kPrinter + "/streaming/live/1 RTSP/1.0");
    const QByteArray uri = kPrinter + "/streaming/live/1";
    // Digest without qop: MD5(HA1:nonce:HA2), with HA1 = MD5("bblp:cam:" + code) and HA2 =
    // MD5("DESCRIBE:" + uri). The uri is the rewritten printer URL, not the proxy one.
    const QByteArray expectedResponse = md5(md5("bblp:cam:" + kCode) + ":n0nce:" + md5("DESCRIBE:" + uri));
    const auto params =
        RtspChallengeResponder::parseChallenge(retried[0].header("Authorization").value_or(""));
    // parseChallenge stores the scheme under the empty key, lowercased.
    EXPECT_EQ(params.value(""), "digest");
    EXPECT_EQ(params.value("username"), "bblp");
    EXPECT_EQ(params.value("uri"), uri);
    EXPECT_EQ(params.value("response"), expectedResponse);

    const QByteArray sdp = "v=0\r\n";
    // The answer to the retried request reaches the client as is, still under the client's own
    // CSeq 2.
    f.relay.fromPrinter(response(200, 2, "Content-Base: " + uri + "/\r\n", sdp));
    EXPECT_EQ(f.relay.takeToClient(), response(200, 2, "Content-Base: " + uri + "/\r\n", sdp));

    // Later requests carry the credentials from the start.
    f.relay.fromClient(request("SETUP", uri + "/stream=0", 3));
    // SETUP names the printer's Content-Base directly and passes through unrewritten. Its
    // Authorization is computed for SETUP and its own URI, reusing the stored realm and nonce.
    const QList<RtspMessage> setup = messages(f.relay.takeToPrinter());
    ASSERT_EQ(setup.size(), 1);
    EXPECT_EQ(setup[0].startLine, "SETUP " + uri + "/stream=0 RTSP/1.0");
    EXPECT_EQ(RtspChallengeResponder::parseChallenge(setup[0].header("Authorization").value_or(""))
                  .value("response"),
              md5(md5("bblp:cam:" + kCode) + ":n0nce:" + md5("SETUP:" + uri + "/stream=0")));
    EXPECT_FALSE(f.relay.authenticationRefused());
}

TEST(BambuRtspRelay, AnswersBasicAndPassesARefusalOn) {
    RelayFixture f;
    f.relay.fromClient(request("DESCRIBE", kProxy + "/streaming/live/1", 1));
    f.relay.takeToPrinter();
    f.relay.fromPrinter(response(401, 1, "WWW-Authenticate: Basic realm=\"cam\"\r\n"));
    const QList<RtspMessage> retried = messages(f.relay.takeToPrinter());
    ASSERT_EQ(retried.size(), 1);
    // Basic sends base64 of "bblp:" followed by the access code.
    EXPECT_EQ(retried[0].header("Authorization"), "Basic " + ("bblp:" + kCode).toBase64());
    // The printer turns the code down: the client learns it and the relay says so.
    f.relay.fromPrinter(response(401, 1, "WWW-Authenticate: Basic realm=\"cam\"\r\n"));
    EXPECT_EQ(f.relay.takeToClient(), response(401, 1, "WWW-Authenticate: Basic realm=\"cam\"\r\n"));
    // After a refused retry there is no second attempt, so a wrong code cannot loop.
    EXPECT_TRUE(f.relay.takeToPrinter().isEmpty());
    EXPECT_TRUE(f.relay.authenticationRefused());
}

TEST(BambuRtspRelay, PassesThePrintersStreamByteForByte) {
    RelayFixture f;
    f.relay.fromClient(request("PLAY", kProxy + "/streaming/live/1", 4));
    QByteArray fromPrinter = response(200, 4, "Session: 1\r\n");
    // Fifty channel-0 frames, each with a big-endian 16-bit length and a 300 to 349 byte payload,
    // follow the PLAY response. A request from the printer comes last.
    for (int i = 0; i < 50; ++i) {
        QByteArray payload(300 + i, static_cast<char>(i));
        payload[0] = 'R';
        fromPrinter +=
            QByteArray("$\x00", 2) + char(payload.size() >> 8) + char(payload.size() & 0xff) + payload;
    }
    fromPrinter += "GET_PARAMETER rtsp://x RTSP/1.0\r\nCSeq: 9\r\n\r\n";
    QByteArray toClient;
    for (qsizetype at = 0; at < fromPrinter.size(); at += 333) {
        f.relay.fromPrinter(fromPrinter.mid(at, 333));
        toClient += f.relay.takeToClient();
    }
    EXPECT_EQ(toClient, fromPrinter);
}

TEST(BambuRtspRelay, RefusesWhatIsNotRtsp) {
    RelayFixture f;
    // A 70 KiB run with no line end is not an RTSP message. fromClient must throw, and nothing may
    // have been queued for the printer.
    EXPECT_THROW(f.relay.fromClient(QByteArray(70 * 1024, 'A')), std::exception);
    EXPECT_TRUE(f.relay.takeToPrinter().isEmpty());
}
