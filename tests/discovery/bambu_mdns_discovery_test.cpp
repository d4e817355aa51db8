#include <gtest/gtest.h>

#include "discovery/bambu_mdns_discovery.h"
#include "support/coro_test.h"
#include "support/fake_mdns_responder.h"

namespace {

using namespace std::chrono_literals;

TEST(BambuMdnsDiscoveryTest, ResolvesAnnouncedPrintersFromTxtOrInstanceName) {
    FakeMdnsResponder responder;
    responder.announce(BambuMdnsDiscovery::serviceName, "Shop", "shop.local", "127.0.0.81",
                       {"sn=01P00A111111111", "model=BL-P001", "name=Shop X1", "junk"});
    responder.announce(BambuMdnsDiscovery::serviceName, "Bambu-A1-03919A222222222", "a1.local", "127.0.0.82",
                       {});
    responder.announce(BambuMdnsDiscovery::serviceName, "Office", "office.local", "127.0.0.83",
                       {"sn=BMBU-cloud"});

    const auto devices = runTask(BambuMdnsDiscovery::discover(3s, {}, responder.wire()));
    QStringList found;
    for (const auto& d : devices)
        found << QStringLiteral("%1 %2 %3 %4").arg(d.serial, d.name, d.ip, d.model.value_or("-"));
    found.sort();
    EXPECT_EQ(found, (QStringList{"01P00A111111111 Shop X1 127.0.0.81 BL-P001",
                                  "03919A222222222 Bambu-A1-03919A222222222 127.0.0.82 -"}));
}

TEST(BambuMdnsDiscoveryTest, LookupAtIpAnswersOnlyForThatAddress) {
    FakeMdnsResponder responder;
    responder.announce(BambuMdnsDiscovery::serviceName, "Shop", "shop.local", "127.0.0.81",
                       {"sn=01P00A111111111"});
    const auto device = runTask(BambuMdnsDiscovery::lookupAtIp("127.0.0.81", responder.wire()));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->serial, "01P00A111111111");
}

// The responder has just multicast its records for another finder and stays silent at first.
TEST(BambuMdnsDiscoveryTest, LookupAtIpAsksAgainWhenTheFirstQuestionGoesUnanswered) {
    FakeMdnsResponder responder;
    responder.announce(BambuMdnsDiscovery::serviceName, "Shop", "shop.local", "127.0.0.81",
                       {"sn=01P00A111111111"});
    responder.unansweredQuestions = 2;
    const auto device = runTask(BambuMdnsDiscovery::lookupAtIp("127.0.0.81", responder.wire()));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->serial, "01P00A111111111");
    EXPECT_EQ(responder.unansweredQuestions, 0);
}

TEST(BambuMdnsDiscoveryTest, SerialFromInstanceName) {
    EXPECT_EQ(BambuMdnsDiscovery::serialFromServiceName("Bambu-X1C-01P00A123456789"), "01P00A123456789");
    EXPECT_EQ(BambuMdnsDiscovery::serialFromServiceName("01P00A123456789"), "01P00A123456789");
    EXPECT_EQ(BambuMdnsDiscovery::serialFromServiceName("Bambu-X1C"), "");
}

} // namespace
