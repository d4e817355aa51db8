/*
 * Tests stored records and small helpers. PrinterConfig writes JSON with a fixed key order, nulls
 * for unset values, and empty optional texts left out, and reads it back with required keys and
 * parsed enum texts. The other checks cover derived values (mfg, Prusa credentials, registration
 * MAC), Credentials validity and the status server override, SavedLanCredential reading, and
 * version parsing from a manifest.
 */
#include <gtest/gtest.h>

#include "core/app_config.h"
#include "core/credentials.h"
#include "core/printer_config.h"
#include "core/printer_mac.h"
#include "core/roredi_error.h"
#include "core/saved_lan_credential.h"
#include "support/temp_env.h"

namespace {

// Every field is set except elegooProtocol, so toJson writes the 12 keys listed below.
PrinterConfig fullRecord() {
    PrinterConfig c;
    c.id = QStringLiteral("8d0c1c3e-0d6a-4b6f-9d55-0d6c0c5f2a11");
    c.type = PrinterType::prusa;
    c.lanSerial = QStringLiteral("CZPX1234X004XK56789");
    c.ipAddress = QStringLiteral("192.168.1.50");
    c.accessCredential = QStringLiteral("secret");
    c.model = QStringLiteral("1.4.0");
    c.name = QStringLiteral("prusa-mk4");
    c.cloudSerial = QStringLiteral("OS-123");
    c.mac = QStringLiteral("QX:00:11:22:33:44");
    c.registered = true;
    c.prusaAuthMode = PrusaAuthMode::digest;
    c.prusaUsername = QStringLiteral("operator");
    return c;
}

// Collects the keys in the object's stored order, so the test can check the write order and not
// just the content.
std::vector<std::string> keysOf(const Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

} // namespace

TEST(PrinterConfigJson, FullRecordKeepsKeyOrderAndRoundTrips) {
    const PrinterConfig c = fullRecord();
    const Json j = c.toJson();
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"id", "type", "lanSerial", "ipAddress", "accessCredential",
                                                   "model", "name", "cloudSerial", "mac", "registered",
                                                   "prusaAuthMode", "prusaUsername"}));
    EXPECT_EQ(j["type"], "prusa");
    EXPECT_EQ(j["prusaAuthMode"], "digest");
    EXPECT_EQ(PrinterConfig::fromJson(j), c);
}

// name and prusaUsername set to empty text are left out. model, cloudSerial and mac, left unset,
// are written as null. Reading back turns the omitted texts into nullopt.
TEST(PrinterConfigJson, MinimalRecordWritesNullsAndOmitsEmptyOptionalTexts) {
    PrinterConfig c;
    c.id = QStringLiteral("a");
    c.type = PrinterType::elegoo;
    c.lanSerial = QStringLiteral("mainboard");
    c.ipAddress = QStringLiteral("10.0.0.9");
    c.name = QStringLiteral("");
    c.prusaUsername = QStringLiteral("");
    c.elegooProtocol = ElegooProtocol::cc2;
    const Json j = c.toJson();
    EXPECT_EQ(dumpJson(j),
              QByteArray(R"({"id":"a","type":"elegoo","lanSerial":"mainboard","ipAddress":"10.0.0.9",)"
                         R"("accessCredential":"","model":null,"cloudSerial":null,"mac":null,)"
                         R"("registered":false,"elegooProtocol":"elegoo_cc2"})"));
    const PrinterConfig back = PrinterConfig::fromJson(j);
    EXPECT_FALSE(back.name.has_value());
    EXPECT_FALSE(back.prusaUsername.has_value());
    EXPECT_FALSE(back.model.has_value());
    EXPECT_EQ(back.elegooProtocol, ElegooProtocol::cc2);
}

// A missing registered reads as false. elegooProtocol is trimmed, and an unknown value gives
// nullopt, not an error. Each of the five required keys throws when absent or not a string, and an
// unknown type throws too.
TEST(PrinterConfigJson, ReadingRules) {
    const Json base = Json::parse(
        R"({"id":"x","type":"qidi","lanSerial":"s","ipAddress":"1.2.3.4","accessCredential":""})");
    const PrinterConfig c = PrinterConfig::fromJson(base);
    EXPECT_FALSE(c.registered) << "absent registered loads as false";
    EXPECT_FALSE(c.prusaAuthMode.has_value());

    Json unknownProtocol = base;
    unknownProtocol["elegooProtocol"] = " elegoo_moonraker ";
    EXPECT_EQ(PrinterConfig::fromJson(unknownProtocol).elegooProtocol, ElegooProtocol::moonraker);
    unknownProtocol["elegooProtocol"] = "elegoo_cc9";
    EXPECT_FALSE(PrinterConfig::fromJson(unknownProtocol).elegooProtocol.has_value());

    for (const char* required : {"id", "type", "lanSerial", "ipAddress", "accessCredential"}) {
        Json missing = base;
        missing.erase(required);
        EXPECT_THROW(PrinterConfig::fromJson(missing), RorediError) << required;
        Json wrongType = base;
        wrongType[required] = 5;
        EXPECT_THROW(PrinterConfig::fromJson(wrongType), RorediError) << required;
    }
    Json unknownFamily = base;
    unknownFamily["type"] = "makerbot";
    EXPECT_THROW(PrinterConfig::fromJson(unknownFamily), RorediError);
}

// Without a username, prusaCredentials falls back to "maker". registrationMac takes the last ten
// characters of lanSerial, "004XK56789", as five pairs, not the stored mac field.
TEST(PrinterConfigDerived, MfgPrusaCredentialsAndRegistrationMac) {
    PrinterConfig c = fullRecord();
    EXPECT_EQ(c.mfg(), QStringLiteral("prusa"));
    EXPECT_EQ(c.prusaCredentials().prusaUsername, QStringLiteral("operator"));
    EXPECT_EQ(c.prusaCredentials().authMode, PrusaAuthMode::digest);
    c.prusaUsername.reset();
    EXPECT_EQ(c.prusaCredentials().prusaUsername, QStringLiteral("maker"));
    EXPECT_EQ(c.registrationMac(), QStringLiteral("QX:00:4X:K5:67:89"))
        << "the last ten characters of the serial";
}

// Bambu and Prusa use the id's last ten characters, keeping their case. Shorter ids are padded
// with leading zeros, and an empty id gives all zeros. Elegoo, Qidi and Snapmaker give the same
// MAC for the same id.
TEST(PrinterMacTest, Table) {
    struct Row {
        PrinterType type;
        const char* id;
        const char* mac;
    };
    const Row rows[] = {
        {PrinterType::bambu, "ABCDEFGHIJKL", "QX:CD:EF:GH:IJ:KL"},
        {PrinterType::prusa, "abcdefghij", "QX:ab:cd:ef:gh:ij"},
        {PrinterType::bambu, "12345", "QX:00:00:01:23:45"},
        {PrinterType::bambu, "", "QX:00:00:00:00:00"},
        {PrinterType::elegoo, "abc", "QX:90:01:50:98:3c"},
        {PrinterType::qidi, "abc", "QX:90:01:50:98:3c"},
        {PrinterType::snapmaker, "abc", "QX:90:01:50:98:3c"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(registrationMacFor(row.type, QString::fromUtf8(row.id)), QString::fromUtf8(row.mac))
            << row.id;
}

// A missing pin makes credentials invalid. sameAs compares email and pin but not the third, server
// field.
TEST(CredentialsTest, ValidityAndSameAs) {
    Credentials empty;
    EXPECT_FALSE(empty.isValid());
    Credentials a{QStringLiteral("a@b.c"), QStringLiteral("1234"), QStringLiteral("https://one")};
    Credentials b{QStringLiteral("a@b.c"), QStringLiteral("1234"), QStringLiteral("https://two")};
    EXPECT_TRUE(a.isValid());
    EXPECT_TRUE(a.sameAs(b));
    b.pin = QStringLiteral("9");
    EXPECT_FALSE(a.sameAs(b));
    EXPECT_FALSE((Credentials{QStringLiteral("a@b.c"), QString(), QString()}).isValid());
}

// ScopedEnv sets the variable only within its block. An http address is taken as the override. A
// file address is ignored in favour of the built-in server, which is an https address.
TEST(CredentialsTest, StatusServerOverrideMustBeAWebAddress) {
    {
        ScopedEnv env("ROREDI_STATUS_SERVER", "http://127.0.0.1:4567");
        EXPECT_EQ(Credentials::defaultStatusServer(), QStringLiteral("http://127.0.0.1:4567"));
    }
    {
        ScopedEnv env("ROREDI_STATUS_SERVER", "file:///etc/passwd");
        EXPECT_EQ(Credentials::defaultStatusServer(), Credentials::builtInStatusServer());
    }
    EXPECT_TRUE(Credentials::builtInStatusServer().startsWith(QStringLiteral("https://")));
}

// A missing ipAddress reads as empty, and an unparsable savedAt reads as 1970-01-01 00:00. toJson
// writes savedAt with milliseconds, and the record round-trips equal.
TEST(SavedLanCredentialTest, ReadsMissingKeysAsEmptyAndBadDatesAsEpoch) {
    const auto c = SavedLanCredential::fromJson(Json::parse(R"({"lanSerial":"S1","savedAt":"yesterday"})"));
    EXPECT_EQ(c.lanSerial, QStringLiteral("S1"));
    EXPECT_TRUE(c.ipAddress.isEmpty());
    EXPECT_EQ(c.savedAt, QDateTime(QDate(1970, 1, 1), QTime(0, 0)));
    SavedLanCredential d{QStringLiteral("S"), QStringLiteral("1.1.1.1"), QStringLiteral("code"),
                         QDateTime(QDate(2026, 2, 3), QTime(4, 5, 6, 7))};
    EXPECT_EQ(d.toJson()["savedAt"], "2026-02-03T04:05:06.007");
    EXPECT_EQ(SavedLanCredential::fromJson(d.toJson()), d);
}

// A "+45" build suffix is cut off, a space after the colon is optional, and a prerelease suffix is
// kept. The third text, with an indented key on one line and "v2" on the other, yields empty.
TEST(AppConfigTest, VersionFromManifest) {
    EXPECT_EQ(AppConfig::versionFromManifest(QStringLiteral("name: x\nversion: 1.2.3+45\n")),
              QStringLiteral("1.2.3"));
    EXPECT_EQ(AppConfig::versionFromManifest(QStringLiteral("version:2.0.0-beta.1\n")),
              QStringLiteral("2.0.0-beta.1"));
    EXPECT_EQ(AppConfig::versionFromManifest(QStringLiteral("  version: 1.0\nversion: v2\n")), QString());
    // After loadVersion, version() gives "0.1.0" in this test build.
    AppConfig::loadVersion();
    EXPECT_EQ(AppConfig::version(), QStringLiteral("0.1.0"));
}
