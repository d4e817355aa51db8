#include <gtest/gtest.h>

#include "core/ipv4_text.h"

namespace {

TEST(Ipv4TextTest, KeepsOnlyDottedQuadsAndDropsLeadingZeros) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.50", "192.168.1.50"},
        {"010.001.000.007", "10.1.0.7"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"192.168.1.256", nullptr},
        {"192.168.1", nullptr},
        {"192.168.1.5.6", nullptr},
        {"192.168..5", nullptr},
        {"0x7f.0.0.1", nullptr},
        {"1234.0.0.1", nullptr},
        {" 10.0.0.1", nullptr},
        {"10.0.0.1/24", nullptr},
        {"-1.0.0.1", nullptr},
        {"printer.local", nullptr},
        {"", nullptr},
    };
    for (const auto& [text, expected] : cases) {
        const std::optional<QString> canonical = canonicalIPv4(QString::fromLatin1(text));
        // A null expected entry marks input that must be rejected.
        if (expected)
            EXPECT_EQ(canonical, std::optional<QString>(QString::fromLatin1(expected))) << text;
        else
            EXPECT_FALSE(canonical.has_value()) << text;
    }
}

} // namespace
