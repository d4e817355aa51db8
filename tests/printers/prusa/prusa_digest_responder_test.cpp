/*
 * Checks the Digest responder against a fixed challenge and an exact expected Authorization
 * header, then checks which WWW-Authenticate header lists count as offering Digest and which can
 * actually be answered. The first test pins the client nonce so the response hash is reproducible,
 * and follows the nonce count and reset across calls. The second test runs a case table through
 * the two static checks and then reads the fields of one parsed challenge.
 */
#include <gtest/gtest.h>

#include "printers/prusa/prusa_digest_responder.h"

TEST(PrusaDigestResponder, AnswersTheStandardExample) {
    PrusaDigestResponder responder(QStringLiteral("Mufasa"), QStringLiteral("Circle Of Life"));
    // The client nonce goes into the response hash, so fixing it is what makes the expected header
    // a constant.
    responder.setClientNonceForTest("0a4f113b");
    ASSERT_TRUE(responder.accept(
        {R"(Digest realm="testrealm@host.com", qop="auth,auth-int", )"
         R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")"}));
    EXPECT_EQ(responder.authorization("GET", "/dir/index.html"),
              QByteArray(
                  R"(Digest username="Mufasa", realm="testrealm@host.com", )"
                  R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", uri="/dir/index.html", algorithm=MD5, )"
                  R"(response="6629fae49393a05397450978507c4ef1", qop=auth, nc=00000001, cnonce="0a4f113b", )"
                  R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")"));
    // A second header for the same challenge must carry nc=00000002, so the nonce count rises by
    // one on each authorization call.
    EXPECT_TRUE(responder.authorization("GET", "/dir/index.html").contains("nc=00000002"));
    responder.reset();
    // Once reset drops the stored challenge there is nothing to answer, and the header comes back
    // empty instead of reusing the old nonce.
    EXPECT_TRUE(responder.authorization("GET", "/").isEmpty());
}

TEST(PrusaDigestResponder, AnswersDigestChallengesOnly) {
    struct Case {
        QList<QByteArray> headers;
        bool offers;
        bool answerable;
    };
    // Offering Digest and being able to answer it are separate checks: a scheme named in any
    // header, in any case, counts as offered, but SHA-512-256, qop limited to auth-int, or a
    // missing nonce cannot be answered, and "digest" as a parameter value is not the scheme.
    const Case cases[] = {
        {{R"(Basic realm="router")"}, false, false},
        {{}, false, false},
        {{R"(Digest realm="Printer API", nonce="abc")"}, true, true},
        {{R"(Basic realm="x", Digest realm="y", nonce="z", qop=auth)"}, true, true},
        {{R"(Basic realm="x")", R"(digest nonce="z")"}, true, true},
        {{"Negotiate abc==, Digest nonce=\"n\""}, true, true},
        {{R"(Digest realm="y", nonce="z", algorithm=SHA-256)"}, true, true},
        {{R"(Digest realm="y", nonce="z", algorithm=SHA-512-256)"}, true, false},
        {{R"(Digest realm="y", nonce="z", qop="auth-int")"}, true, false},
        {{R"(Digest realm="y")"}, true, false},
        {{R"(Bearer realm="digest")"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.join(" | ").toStdString());
        EXPECT_EQ(PrusaDigestResponder::offersDigest(c.headers), c.offers);
        EXPECT_EQ(PrusaDigestResponder::parse(c.headers).has_value(), c.answerable);
    }
    // A quoted lower-case algorithm comes back upper-cased, stale=TRUE is read without regard to
    // case, and qopAuth stays false when the challenge names no qop.
    const auto sha =
        PrusaDigestResponder::parse({R"(Digest realm="r", nonce="n", algorithm="sha-256", stale=TRUE)"});
    ASSERT_TRUE(sha);
    EXPECT_EQ(sha->algorithm, QByteArray("SHA-256"));
    EXPECT_TRUE(sha->stale);
    EXPECT_FALSE(sha->qopAuth);
}
