#include <gtest/gtest.h>

#include "discovery/discovery_summary.h"

namespace {

TEST(DiscoverySummaryTest, MessageSentencesInOrder) {
    const struct {
        DiscoverySummary summary;
        const char* expected;
        bool allGood;
    } cases[] = {
        {{2, {}, {}, {}}, "Found 2 printers. All your printers are connected.", true},
        {{1, {}, {}, {}}, "Found 1 printer. All your printers are connected.", true},
        {{0, {}, {}, {}}, "No printers found on this network.", true},
        {{0, {}, {}, {"Shop X1"}},
         "No printers found on this network. Couldn't find Shop X1 — check it's turned on and on the same "
         "network as "
         "this computer.",
         false},
        {{3, {{"Shop X1", "127.0.0.9"}, {"MK4", "127.0.0.10"}}, {"Neptune", "U1"}, {"A1", "CC"}},
         "Found 3 printers. Reconnected Shop X1 at its new address, 127.0.0.9. Reconnected MK4 at its new "
         "address, "
         "127.0.0.10. Reconnecting Neptune and U1. Couldn't find A1 or CC — check they're turned on and on "
         "the same "
         "network as this computer.",
         false},
        {{1, {}, {"Neptune"}, {}}, "Found 1 printer. Reconnecting Neptune.", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.summary.message(), QString::fromUtf8(c.expected));
        EXPECT_EQ(c.summary.allGood(), c.allGood);
    }
}

} // namespace
