/*
 * Unit tests for Moonraker helpers that need no peer. They cover deriving a printer serial from
 * system info, unwrapping HTTP bodies into JSON or typed errors, and building request URIs while
 * checking hosts. They also cover choosing the chamber object, building the objects query, and
 * resolving webcam URLs so they stay on the printer.
 */
#include <gtest/gtest.h>

#include "printers/moonraker/moonraker_client.h"
#include "printers/moonraker/moonraker_errors.h"
#include "printers/moonraker/moonraker_http.h"
#include "printers/moonraker/moonraker_identity.h"
#include "printers/moonraker/moonraker_objects.h"

namespace {

// One network interface entry with a MAC and a single IP address.
Json net(const char* mac, const char* address) {
    return Json{{"mac_address", mac}, {"ip_addresses", Json::array({Json{{"address", address}}})}};
}

TEST(MoonrakerIdentityTest, SerialFromSystemInfo) {
    struct Case {
        const char* name;
        Json info;
        std::optional<QString> serial;
    };
    // The order of preference is: product serial, then a CPU serial that is not all zeros, then
    // the MAC of the interface carrying the given host, then the first usable MAC in
    // interface-name order. Serials are trimmed. Product serials are upper-cased, while CPU
    // serials and MACs are lower-cased. All-zero and empty MACs are skipped, and a serial of only
    // zeros and spaces counts as absent.
    const Case cases[] = {
        {"product serial, upper case",
         Json{{"product_info", {{"serial_number", " qd-123ab "}}}, {"cpu_info", {{"serial_number", "CAFE"}}}},
         "QD-123AB"},
        {"cpu serial, lower case", Json{{"cpu_info", {{"serial_number", "00000000ABCD1234"}}}},
         "00000000abcd1234"},
        {"zero cpu serial falls through to the network",
         Json{{"cpu_info", {{"serial_number", "0000000000000000"}}},
              {"network", {{"wlan0", net("AA:BB:CC:00:11:22", "10.0.0.9")}}}},
         "aa:bb:cc:00:11:22"},
        {"the interface carrying the host wins though it sorts later",
         Json{{"network",
               {{"eth0", net("02:00:00:00:00:01", "10.0.0.8")},
                {"wlan0", net("02:00:00:00:00:02", "192.0.2.7")}}}},
         "02:00:00:00:00:02"},
        {"else the first real MAC in name order",
         Json{{"network",
               {{"wlan0", net("02:00:00:00:00:03", "10.1.1.1")},
                {"eth0", net("00:00:00:00:00:00", "10.1.1.2")},
                {"can0", Json{{"mac_address", ""}}}}}},
         "02:00:00:00:00:03"},
        {"nothing to derive", Json{{"cpu_info", {{"serial_number", " 0 0 "}}}, {"network", Json::object()}},
         std::nullopt},
        {"not an object", Json::array(), std::nullopt},
    };
    // The host given here matches the wlan0 address in the 'carrying the host' case.
    for (const auto& c : cases)
        EXPECT_EQ(MoonrakerIdentity::serialFromSystemInfo(c.info, QStringLiteral("192.0.2.7")), c.serial)
            << c.name;
}

TEST(MoonrakerHttpTest, UnwrapsResultsAndReportsErrors) {
    // A 'result' member is unwrapped, a body without one comes back as it is, and unparsable JSON
    // gives null.
    EXPECT_EQ(MoonrakerHttp::unwrapBody(200, R"({"result":{"a":1}})"), Json({{"a", 1}}));
    EXPECT_EQ(MoonrakerHttp::unwrapBody(201, R"({"item":2})"), Json({{"item", 2}}));
    EXPECT_TRUE(MoonrakerHttp::unwrapBody(200, "not json").is_null());
    // 401 and 403 both throw MoonrakerUnauthorized, with the status in the message.
    for (int status : {401, 403}) {
        try {
            MoonrakerHttp::unwrapBody(status, "{}");
            ADD_FAILURE();
        } catch (const MoonrakerUnauthorized& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Moonraker refused the request (HTTP %1)").arg(status));
        }
    }
    try {
        // Other error statuses throw MoonrakerHttpError, with the message taken from the body's
        // error object.
        MoonrakerHttp::unwrapBody(503, R"({"error":{"code":503,"message":"Klippy Host not connected"}})");
        ADD_FAILURE();
    } catch (const MoonrakerHttpError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Moonraker HTTP 503: Klippy Host not connected"));
    }
    try {
        // For a body that is not JSON, the detail keeps only its first 200 characters.
        MoonrakerHttp::unwrapBody(500, QByteArray(300, 'x'));
        ADD_FAILURE();
    } catch (const MoonrakerHttpError& e) {
        EXPECT_EQ(e.detail(), QString(200, QLatin1Char('x')));
    }
}

TEST(MoonrakerHttpTest, QueryValuesSurviveEncodingAndHostsAreChecked) {
    // The key has spaces around it, and the host is a bare address.
    const MoonrakerHttp http(QStringLiteral(" key "), QStringLiteral("192.0.2.7"));
    // Query values are fully percent-encoded, including '+', '&', '=', '#' and the newline, so the
    // script arrives as one value.
    EXPECT_EQ(
        http.uri(QStringLiteral("/printer/gcode/script"), {{QStringLiteral("script"), "M117 a+b&c=d #\n"}})
            .toString(QUrl::FullyEncoded),
        QStringLiteral("http://192.0.2.7:7125/printer/gcode/script?script=M117%20a%2Bb%26c%3Dd%20%23%0A"));
    // Hosts with a port, a scheme, a path, a space or a query are refused with RorediError, and so
    // is an empty host. A bare IPv6 address is accepted.
    for (const char* bad : {"192.0.2.7:80", "http://x", "a/b", "a b", "", "host?x"})
        EXPECT_THROW(MoonrakerHttp(QString(), QString::fromLatin1(bad)), RorediError) << bad;
    EXPECT_NO_THROW(MoonrakerHttp(QString(), QStringLiteral("fe80::1")));
}

TEST(MoonrakerObjectsTest, ChamberExtraExtrudersAndTheQuery) {
    // A heater_generic whose name contains 'chamber', in any case, wins over a temperature sensor.
    // Without one, a sensor with 'chamber' in its name is taken. A bare 'chamber' matches nothing.
    EXPECT_EQ(MoonrakerClient::chamberObjectFrom({"temperature_sensor Chamber_x", "heater_generic chamber"}),
              QStringLiteral("heater_generic chamber"));
    EXPECT_EQ(
        MoonrakerClient::chamberObjectFrom({"temperature_sensor Chamber_x", "heater_generic Hot_Chamber"}),
        QStringLiteral("heater_generic Hot_Chamber"));
    EXPECT_EQ(MoonrakerClient::chamberObjectFrom({"temperature_sensor mcu", "temperature_sensor my chamber"}),
              QStringLiteral("temperature_sensor my chamber"));
    EXPECT_EQ(MoonrakerClient::chamberObjectFrom({"heater_bed", "chamber"}), std::nullopt);

    // Neither 'extruder' itself nor 'extruder01' counts as an extra extruder, and the rest are
    // sorted. The query lists the fixed objects, each extra extruder, the bed, the chamber with
    // its space encoded, save_variables, the box_stepper slots in sorted order, then
    // print_task_config. box_extras is left out.
    const MoonrakerObjects objects = MoonrakerObjects::fromNames(
        {"extruder2", "extruder", "extruder1", "extruder01", "heater_generic chamber", "box_extras",
         "save_variables", "box_stepper slot1", "box_stepper slot0", "print_task_config"});
    EXPECT_EQ(objects.extraExtruders, QStringList({"extruder1", "extruder2"}));
    EXPECT_EQ(objects.query(),
              QStringLiteral(
                  "webhooks&print_stats&virtual_sdcard=progress,file_size,is_active&display_status=progress&"
                  "extruder=temperature,target&toolhead=extruder&extruder1=temperature,target&"
                  "extruder2=temperature,target&heater_bed=temperature,target&"
                  "heater_generic%20chamber=temperature,target&save_variables&"
                  "box_stepper%20slot0=runout_button&box_stepper%20slot1=runout_button&"
                  "print_task_config=filament_type,filament_color_rgba,filament_exist"));
}

TEST(MoonrakerWebcamTest, UrlsOnlyOnThePrinter) {
    const QString host = QStringLiteral("192.0.2.7");
    struct Case {
        const char* given;
        std::optional<QString> used;
    };
    const Case cases[] = {
        {"/webcam/?action=snapshot", "http://192.0.2.7/webcam/?action=snapshot"},
        {"webcam/snap.jpg", "http://192.0.2.7/webcam/snap.jpg"},
        {"http://192.0.2.7:8080/?action=snapshot", "http://192.0.2.7:8080/?action=snapshot"},
        {"https://192.0.2.7/snap", "https://192.0.2.7/snap"},
        {"http://localhost:8080/snap", "http://192.0.2.7:8080/snap"},
        {"http://127.0.0.1/snap", "http://192.0.2.7/snap"},
        {"http://198.51.100.1/snap", std::nullopt},
        {"//198.51.100.1/snap", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"ftp://192.0.2.7/snap", std::nullopt},
        {"http://user:pw@192.0.2.7/snap", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = MoonrakerClient::resolveWebcamUrl(host, QString::fromLatin1(c.given));
        EXPECT_EQ(url ? std::optional<QString>(url->toString()) : std::nullopt, c.used) << c.given;
    }
}

} // namespace
