#include <gtest/gtest.h>

#include "core/secret_redactor.h"

TEST(SecretRedactor, RemovesKnownValuesKeysAndPrivateKeys) {
    SecretRedactor r;
    r.addSecret(QStringLiteral("1234"));
    r.addSecret(QStringLiteral("abc1234def"));
    r.addSecret(QString());
    EXPECT_EQ(r.redact(QStringLiteral("code abc1234def pin 1234")),
              QStringLiteral("code [removed] pin [removed]"));
    EXPECT_EQ(r.redact(QStringLiteral("a -----BEGIN PRIVATE KEY-----\nxx\n-----END PRIVATE KEY----- b")),
              QStringLiteral("a [private key removed] b"));
    const Json in = Json{{"pin", "9"},
                         {"accessCode", "77"},
                         {"api_key", "k"},
                         {"mapping", "1234"},
                         {"printers", Json::array({Json{{"ip", "127.0.0.1"}, {"password", "p"}}})},
                         {"token", nullptr}};
    const Json out = r.redact(in);
    EXPECT_EQ(out, (Json{{"pin", "[removed]"},
                         {"accessCode", "[removed]"},
                         {"api_key", "[removed]"},
                         {"mapping", "[removed]"},
                         {"printers", Json::array({Json{{"ip", "127.0.0.1"}, {"password", "[removed]"}}})},
                         {"token", nullptr}}));
}
