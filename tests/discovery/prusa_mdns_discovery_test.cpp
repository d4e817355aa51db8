/*
 * Checks Prusa discovery against a fake mDNS responder and a fake PrusaLink peer that hosts two
 * printers, one using digest auth and one using html auth. Discovery without a key must contact no
 * host. With the key it must return only the digest printer, while the other host sees just an
 * unauthenticated info request and nothing that carries the key.
 */
#include <gtest/gtest.h>

#include "discovery/prusa_mdns_discovery.h"
#include "support/coro_test.h"
#include "support/fake_mdns_responder.h"
#include "support/fake_prusa_link.h"

namespace {

const QString kSecret = QStringLiteral("s3cr3t-Key-771");

TEST(PrusaMdnsDiscoveryTest, AsksAnnouncedHostsAndGivesTheSecretOnlyToPrusaLink) {
    FakePrusaLink peer;
    QString error;
    ASSERT_TRUE(peer.start(&error)) << error.toStdString();
    const QString printer =
        peer.addPrinter(Json{{"id", "mk4"}, {"auth", "digest"}, {"key", toStd(kSecret)}, {"user", "maker"}});
    const QString router =
        peer.addPrinter(Json{{"id", "web"}, {"auth", "html"}, {"key", toStd(kSecret)}, {"user", "maker"}});
    // An address with a colon has a port attached, which the A record announced below cannot
    // express.
    if (printer.contains(':') || router.contains(':'))
        GTEST_SKIP() << "port 80 is taken on loopback; mDNS names only an address";

    FakeMdnsResponder responder;
    responder.announce(PrusaMdnsDiscovery::serviceName, "Shop MK4", "mk4.local", printer);
    responder.announce(PrusaMdnsDiscovery::serviceName, "Router", "router.local", router);

    // With an empty key and user no announced host is contacted, so the peer records no request at
    // all.
    EXPECT_TRUE(runTask(PrusaMdnsDiscovery::discover("", "", {}, std::nullopt, responder.wire())).isEmpty());
    EXPECT_TRUE(peer.recordsOf("request").isEmpty());

    // Its first answer was just multicast for another finder; the question is asked again.
    responder.unansweredQuestions = 1;
    const auto devices =
        runTask(PrusaMdnsDiscovery::discover(kSecret, "maker", {}, std::nullopt, responder.wire()));
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices.front().serial, "SN-mk4");
    EXPECT_EQ(devices.front().ip, printer);
    EXPECT_EQ(peer.requestLog("web"), QStringList({"GET /api/v1/info 200"}));
    EXPECT_TRUE(peer.recordsOf("leak").isEmpty());
}

} // namespace
