#include "bambu_adapter_fixture.h"

#include "printers/bambu/bambu_connection_test.h"
#include "printers/bambu/bambu_mqtt_probe.h"

namespace {

using BambuConnectionCheckTest = BambuAdapterFixture;

} // namespace

TEST_F(BambuConnectionCheckTest, ExplainsWhatIsWrong) {
    const QString host = peer.address();
    const QString serial = QString::fromLatin1(kSerial);
    auto check = [&](const QString& code, const QString& h, const QString& s, bool devMode) {
        return runDrivenValue(BambuConnectionTest::verifyFailureReason(code, h, s, devMode));
    };

    // Right code and serial: no problem (Developer Mode not checked, or not off).
    EXPECT_EQ(check(kCode, host, QStringLiteral(" ") + serial, false), std::nullopt);
    EXPECT_EQ(check(kCode, host, serial, true), std::nullopt);
    EXPECT_EQ(logLines(QStringLiteral("Bambu MQTT test OK for 01S00A000000021 at ") + host +
                       " (nozzle=25° bed=24°)")
                  .size(),
              2);

    // A wrong code names only the last four characters of the serial.
    const auto wrongCode = check(QStringLiteral("wrong000"), host, serial, true);
    ASSERT_TRUE(wrongCode);
    EXPECT_EQ(*wrongCode,
              QStringLiteral("The printer at %1 (serial ending 0021) rejected this access code. Each printer "
                             "has its own code — read it on the printer whose serial ends in those digits "
                             "(Settings → Network / WLAN). It also changes whenever Developer Mode or LAN "
                             "Only Mode is toggled.")
                  .arg(host));
    EXPECT_FALSE(wrongCode->contains(QStringLiteral("01S00A000000021")));

    // Another machine's serial: connected, but no status arrives.
    const auto wrongSerial = check(kCode, host, QStringLiteral("01S00A999999999"), true);
    ASSERT_TRUE(wrongSerial);
    EXPECT_TRUE(wrongSerial->startsWith(QStringLiteral(
        "Connected to the printer but got no status for serial 01S00A999999999. That usually means")));

    // The cloud id instead of the LAN serial: refused before connecting.
    const auto cloudId = check(kCode, host, QStringLiteral("BMBU00000000001"), true);
    ASSERT_TRUE(cloudId);
    EXPECT_TRUE(cloudId->startsWith(
        QStringLiteral("“BMBU00000000001” is not a Bambu LAN serial. Use the serial from")));

    // Nothing that is not an IP address reaches the connection.
    const auto hostName = check(kCode, QStringLiteral("printer.example"), serial, true);
    ASSERT_TRUE(hostName);
    EXPECT_TRUE(hostName->contains(QStringLiteral("is not an IP address")));

    // Developer Mode off.
    peer.controlSync(Json{{"op", "verify_failed"}, {"value", true}});
    const auto devOff = check(kCode, host, serial, true);
    ASSERT_TRUE(devOff);
    EXPECT_TRUE(devOff->startsWith(QStringLiteral("The printer is reachable, but Developer Mode is off")));
    EXPECT_EQ(check(kCode, host, serial, false), std::nullopt);
}

TEST_F(BambuConnectionCheckTest, ProbeIdentifiesThePrinterAtAnAddress) {
    // A printer that reports nothing cannot be identified: none after the limit.
    EXPECT_EQ(runDrivenValue(BambuMqttProbe::probe(kCode, peer.address())), std::nullopt);
    EXPECT_EQ(logLines(QStringLiteral("Bambu MQTT probe: no printer answered at ") + peer.address()).size(),
              1);
    // With a wrong code there is nothing to identify.
    EXPECT_EQ(runDrivenValue(BambuMqttProbe::probe(QStringLiteral("wrong000"), peer.address())),
              std::nullopt);

    std::optional<std::optional<DiscoveredDevice>> result;
    std::exception_ptr error;
    bool done = false;
    coro_test_detail::capture<std::optional<DiscoveredDevice>>(BambuMqttProbe::probe(kCode, peer.address()),
                                                               &result, &error, &done);
    // The printer reports now and then; the probe asks for a full push once it knows the serial.
    for (int i = 0; i < 100 && !done; ++i) {
        const Json info{{"command", "get_version"}, {"machine_type", "C12"}};
        peer.control(Json{{"op", "report"}, {"payload", Json{{"info", info}}}});
        waitUntil([&] { return done; }, 100);
    }
    ASSERT_TRUE(done);
    ASSERT_FALSE(error);
    ASSERT_TRUE(result && *result);
    const DiscoveredDevice& device = **result;
    EXPECT_EQ(device.type, PrinterType::bambu);
    EXPECT_EQ(device.serial, QString::fromLatin1(kSerial));
    EXPECT_EQ(device.name, QString::fromLatin1(kSerial));
    EXPECT_EQ(device.ip, peer.address());
    EXPECT_EQ(device.model, QStringLiteral("C12"));
    const Json push = peer.waitForRequest([](const Json& p) { return p.contains("pushing"); });
    EXPECT_EQ(push, (Json{{"pushing", {{"sequence_id", "0"}, {"command", "pushall"}}}}));
}
