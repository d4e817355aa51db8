/*
 * Checks ScanSubnet::parse against input text and the expected canonical CIDR, then checks
 * membership and the broadcast address of one subnet.
 */
#include <gtest/gtest.h>

#include "services/scan_subnet.h"

namespace {

TEST(ScanSubnetTest, TakesOnlyAPrefixFrom24To30AndClearsHostBits) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.0/24", "192.168.1.0/24"},
        {" 192.168.1.77/24 ", "192.168.1.0/24"},
        {"10.77.0.9/29", "10.77.0.8/29"},
        {"10.077.0.9/30", "10.77.0.8/30"},
        {"10.0.0.0/23", nullptr},
        {"10.0.0.0/31", nullptr},
        {"10.0.0.0/", nullptr},
        {"10.0.0.0", nullptr},
        {"10.0.0.0/24/1", nullptr},
        {"10.0.0.0/+24", nullptr},
        {"10.0.0.256/24", nullptr},
        {"printer.local/24", nullptr},
    };
    for (const auto& [text, expected] : cases) {
        const std::optional<ScanSubnet> subnet = ScanSubnet::parse(QString::fromLatin1(text));
        if (expected) {
            ASSERT_TRUE(subnet.has_value()) << text;
            EXPECT_EQ(subnet->cidr(), QString::fromLatin1(expected)) << text;
        } else {
            EXPECT_FALSE(subnet.has_value()) << text;
        }
    }
}

TEST(ScanSubnetTest, ContainsOnlyItsOwnHosts) {
    // A /29 holds .8 to .15, so .7 and .16 fall outside and .15 is the broadcast.
    const ScanSubnet subnet = *ScanSubnet::parse(QStringLiteral("10.77.0.8/29"));
    EXPECT_TRUE(subnet.contains(QStringLiteral("10.77.0.8")));
    EXPECT_TRUE(subnet.contains(QStringLiteral("10.77.0.15")));
    EXPECT_FALSE(subnet.contains(QStringLiteral("10.77.0.16")));
    EXPECT_FALSE(subnet.contains(QStringLiteral("10.77.0.7")));
    EXPECT_EQ(subnet.broadcast(), QHostAddress(QStringLiteral("10.77.0.15")));
}

} // namespace
