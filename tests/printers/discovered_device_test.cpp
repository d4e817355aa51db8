/*
 * Tests the records made when printers are found on the local network. It covers which serials
 * count as real, how a record looks as JSON, how two findings merge, and the text shown for a
 * record in a list. putDiscovered keys a DiscoveredDeviceMap by make and IP address and merges
 * into any existing entry, so repeated findings update one record. The device helper builds a
 * record with only the fields a case needs.
 */
#include <gtest/gtest.h>

#include "core/bambu_lan_serial.h"
#include "printers/discovered_device.h"

namespace {

DiscoveredDevice device(PrinterType type, QString serial, QString ip, QString name = {},
                        std::optional<QString> model = std::nullopt,
                        std::optional<ElegooProtocol> protocol = std::nullopt) {
    DiscoveredDevice d;
    d.type = type;
    d.serial = std::move(serial);
    d.ip = std::move(ip);
    d.name = std::move(name);
    d.model = std::move(model);
    d.elegooProtocol = protocol;
    return d;
}

const QString realSerial = QStringLiteral("01P00A123456789");

TEST(BambuLanSerialTest, AcceptsOnlyPrinterScreenSerials) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"01P00A123456789", true},     {"  01P00A123456789 ", true},   {"BMBU01P00A12345", false},
        {"bmbu01P00A12345", false},    {"01P00-A12345678", false},     {"01P00A12345", false},
        {"01P00A1234567890123", true}, {"01P00A12345678901234", true}, {"01P00A123456789012345", false},
        {"PB0123456789AB", false},     {"01P00A12345 789", false},     {"01P00A12345678é", false},
    };
    // Input is trimmed. Lengths 15, 19 and 20 pass while 11, 14 and 21 fail. A dash, an inner
    // space, a non-ASCII letter or a BMBU prefix rejects a serial that is otherwise 15 characters
    // long.
    for (const auto& c : cases)
        EXPECT_EQ(looksLikeBambuLanSerial(QString::fromUtf8(c.text)), c.expected) << c.text;
}

TEST(DiscoveredDeviceTest, KnownSerialAndPlaceholdersPerMake) {
    // Placeholders of the form make-address or unknown-address, a BMBU serial and an empty string
    // are not known serials. Real-looking serials for Bambu, Elegoo and Prusa are.
    EXPECT_TRUE(device(PrinterType::bambu, realSerial, "127.0.0.5").hasKnownSerial());
    EXPECT_FALSE(device(PrinterType::bambu, "unknown-127.0.0.5", "127.0.0.5").hasKnownSerial());
    EXPECT_FALSE(device(PrinterType::bambu, "BMBU0000000001", "127.0.0.5").hasKnownSerial());
    EXPECT_FALSE(device(PrinterType::elegoo, "elegoo-127.0.0.5", "127.0.0.5").hasKnownSerial());
    EXPECT_TRUE(device(PrinterType::elegoo, "F01E0000", "127.0.0.5").hasKnownSerial());
    EXPECT_FALSE(device(PrinterType::qidi, "qidi-127.0.0.5", "127.0.0.5").hasKnownSerial());
    EXPECT_FALSE(device(PrinterType::snapmaker, "snapmaker-127.0.0.5", "127.0.0.5").hasKnownSerial());
    EXPECT_FALSE(device(PrinterType::prusa, "prusa-127.0.0.5", "127.0.0.5").hasKnownSerial());
    EXPECT_TRUE(device(PrinterType::prusa, "CZPX4720X004XK12345", "127.0.0.5").hasKnownSerial());
    EXPECT_FALSE(device(PrinterType::prusa, "", "127.0.0.5").hasKnownSerial());
}

TEST(DiscoveredDeviceTest, JsonForm) {
    // A placeholder serial is written as null, and so is a missing model.
    EXPECT_EQ(
        device(PrinterType::bambu, "unknown-127.0.0.5", "127.0.0.5", "Bambu printer").toJson().dump(),
        R"({"manufacturer":"Bambu Lab","model":null,"ip":"127.0.0.5","serial":null,"name":"Bambu printer","connectionState":"discovered"})");
    // In this record the name is left out of the output.
    EXPECT_EQ(
        device(PrinterType::bambu, realSerial, "127.0.0.5", "X1C", QStringLiteral("X1C")).toJson().dump(),
        R"({"manufacturer":"Bambu Lab","model":"X1C","ip":"127.0.0.5","serial":"01P00A123456789","connectionState":"discovered"})");
    // A QIDI record carries protocol moonraker without one being set, and an empty name is left
    // out.
    EXPECT_EQ(
        device(PrinterType::qidi, "qidi-127.0.0.6", "127.0.0.6").toJson().dump(),
        R"({"manufacturer":"QIDI","model":null,"ip":"127.0.0.6","serial":null,"protocol":"moonraker","connectionState":"discovered"})");
    // The Elegoo protocol is written as elegoo_cc2.
    EXPECT_EQ(
        device(PrinterType::elegoo, "ABC", "127.0.0.7", "Carbon", std::nullopt, ElegooProtocol::cc2)
            .toJson()
            .dump(),
        R"({"manufacturer":"Elegoo","model":null,"ip":"127.0.0.7","serial":"ABC","name":"Carbon","protocol":"elegoo_cc2","connectionState":"discovered"})");
}

TEST(DiscoveredDeviceTest, MergeKeepsTheFindingWithARealSerialWhateverTheOrder) {
    const auto placeholder = device(PrinterType::bambu, "unknown-127.0.0.5", "127.0.0.5", "Bambu printer");
    const auto ssdp =
        device(PrinterType::bambu, realSerial, "127.0.0.5", "Shop X1", QStringLiteral("BL-P001"));
    // In both orders the map must end with one entry that has the real serial, name and model, so
    // a placeholder found later never overwrites a real finding.
    for (const auto& [first, second] : {std::pair{placeholder, ssdp}, std::pair{ssdp, placeholder}}) {
        DiscoveredDeviceMap map;
        putDiscovered(map, first);
        putDiscovered(map, second);
        ASSERT_EQ(map.values().size(), 1);
        const DiscoveredDevice merged = map.values().front();
        EXPECT_EQ(merged.serial, ssdp.serial);
        EXPECT_EQ(merged.name, ssdp.name);
        EXPECT_EQ(merged.model, ssdp.model);
    }
}

TEST(DiscoveredDeviceTest, MergeOfTwoKnownFindingsTakesNewerValuesButKeepsOlderModelAndName) {
    const auto older = device(PrinterType::elegoo, "SN1", "127.0.0.8", "Old name",
                              QStringLiteral("Centauri Carbon"), ElegooProtocol::cc1);
    auto newer = device(PrinterType::elegoo, "SN2", "127.0.0.8", "New name");
    // The newer serial and name win, but the older model and protocol stay because the newer
    // finding lacks them.
    DiscoveredDevice merged = mergeDiscoveredDevices(older, newer);
    EXPECT_EQ(merged.serial, "SN2");
    EXPECT_EQ(merged.name, "New name");
    EXPECT_EQ(merged.model, QStringLiteral("Centauri Carbon"));
    EXPECT_EQ(merged.elegooProtocol, ElegooProtocol::cc1);

    // A generic "Bambu printer at" name doesn't replace a specific older name.
    newer.name = QStringLiteral("Bambu printer at 127.0.0.8");
    EXPECT_EQ(mergeDiscoveredDevices(older, newer).name, "Old name");
}

TEST(DiscoveredDeviceTest, MapKeepsFirstStoredOrderPerMakeAndAddress) {
    DiscoveredDeviceMap map;
    putDiscovered(map, device(PrinterType::bambu, realSerial, "127.0.0.5"));
    putDiscovered(map, device(PrinterType::prusa, "prusa-127.0.0.5", "127.0.0.5"));
    putDiscovered(map, device(PrinterType::bambu, "unknown-127.0.0.9", "127.0.0.9"));
    // This has the same make and address as the first entry, so it updates that entry rather than
    // adding a new one.
    putDiscovered(map, device(PrinterType::bambu, realSerial, "127.0.0.5", "renamed"));
    QStringList keys;
    for (const auto& d : map.values())
        keys << d.deviceKey();
    // The same address under another make is a separate entry, and entries keep the order in which
    // they were first stored.
    EXPECT_EQ(keys, (QStringList{"bambu:127.0.0.5", "prusa:127.0.0.5", "bambu:127.0.0.9"}));
    EXPECT_EQ(map.values().front().name, "renamed");
}

TEST(DiscoveredDeviceTest, AddressForLanSerialMatchesOnlyKnownSerialsOfTheSameMake) {
    const QList<DiscoveredDevice> devices = {
        device(PrinterType::prusa, realSerial, "127.0.0.2"),
        device(PrinterType::bambu, "unknown-127.0.0.3", "127.0.0.3"),
        device(PrinterType::bambu, realSerial.toLower(), "127.0.0.4"),
    };
    // The lookup trims the query and matches the stored serial regardless of case. It ignores
    // other makes with the same serial and matches neither a placeholder nor a blank query.
    EXPECT_EQ(addressForLanSerial(devices, PrinterType::bambu, " " + realSerial + " "),
              QStringLiteral("127.0.0.4"));
    EXPECT_EQ(addressForLanSerial(devices, PrinterType::bambu, "unknown-127.0.0.3"), std::nullopt);
    EXPECT_EQ(addressForLanSerial(devices, PrinterType::bambu, "  "), std::nullopt);
}

TEST(DiscoveredDeviceTest, TitlesSubtitlesAndShownSerials) {
    // A name is trimmed and shown in parentheses after the make's label. Snapmaker, and Elegoo
    // over Moonraker, get model labels, and a blank model leaves just the make.
    EXPECT_EQ(discoveredListTitle(device(PrinterType::qidi, "Q1", "127.0.0.2", " Plus4 ")),
              "QIDI printer (Plus4)");
    EXPECT_EQ(discoveredListTitle(device(PrinterType::snapmaker, "S1", "127.0.0.2")), "Snapmaker U1");
    EXPECT_EQ(discoveredListTitle(device(PrinterType::elegoo, "E1", "127.0.0.2", "N4", std::nullopt,
                                         ElegooProtocol::moonraker)),
              "Elegoo Neptune 4 series (N4)");
    EXPECT_EQ(discoveredListTitle(device(PrinterType::prusa, "P1", "127.0.0.2", {}, QStringLiteral("  "))),
              "Prusa");
    // The subtitle joins the address and the shown serial, or notes that a placeholder serial
    // hasn't been found yet.
    EXPECT_EQ(discoveredListSubtitle(device(PrinterType::bambu, "unknown-127.0.0.2", "127.0.0.2")),
              "127.0.0.2 • serial not found yet");
    EXPECT_EQ(discoveredListSubtitle(device(PrinterType::elegoo, "F01E00000000", "127.0.0.2")),
              "127.0.0.2 • F01E");

    // For Elegoo, trailing runs of four and eight zeros are cut (ABC0000 becomes ABC, F01E00000000
    // becomes F01E). Three zeros stay, and an all-zero serial is kept whole. Bambu serials are
    // shown unchanged.
    EXPECT_EQ(displaySerial(PrinterType::elegoo, "ABC0000"), "ABC");
    EXPECT_EQ(displaySerial(PrinterType::elegoo, "ABC000"), "ABC000");
    EXPECT_EQ(displaySerial(PrinterType::elegoo, "00000000"), "00000000");
    EXPECT_EQ(displaySerial(PrinterType::bambu, "ABC0000"), "ABC0000");
}

} // namespace
