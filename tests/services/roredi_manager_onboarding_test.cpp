/*
 * Exercises the RorediManager calls that change the printer list: addPrinter, updateAccessCode and
 * setPrinterAddress. Tests seed stored printers, call initialize(), then program the fake checks
 * (accepted codes and identities per address) and finders. Each call goes through failureOf, which
 * gives the task's error text, empty on success. Assertions cover the exact refusal text,
 * printers() and store.loadPrinters(), the recorded check calls, and the codes the drivers were
 * started with. Every refusal must leave both the in-memory list and the store unchanged.
 */
#include "services/discovery_manager_fixture.h"

#include "core/bambu_ostrel_make.h"
#include "core/elegoo_ostrel_make.h"

#include <QUuid>

namespace {

// Fixture with a runner that turns a task into its error text, and builders for add requests.
struct Onboarding : DiscoveryManagerFixture {
    // Steps the manual clock 100 ms at a time, at most 300 times (30 s), and stops as soon as the
    // task is done. An empty result means the task succeeded, which the success cases compare
    // against QString().
    QString failureOf(QCoro::Task<void> task) {
        auto pending = startTask(std::move(task));
        for (int i = 0; i < 300 && !pending.done(); ++i)
            advanceWithEvents(manual, 100ms, 100ms);
        EXPECT_TRUE(pending.done());
        return pending.errorText();
    }
    static NewPrinterRequest request(DiscoveredDevice device, const char* code) {
        NewPrinterRequest r;
        r.device = std::move(device);
        r.accessCode = QString::fromUtf8(code);
        return r;
    }
    // Every Elegoo device here sits at .31 with model "Centauri Carbon"; only serial and protocol
    // vary.
    static DiscoveredDevice elegoo(const char* serial, ElegooProtocol protocol) {
        DiscoveredDevice d =
            device(PrinterType::elegoo, serial, "192.168.50.31", QStringLiteral("Centauri Carbon"));
        d.elegooProtocol = protocol;
        return d;
    }
};

} // namespace

// Each case is refused with its own text, and each refusal leaves the list and the store as they
// were. Seeding order puts the Qidi printer at index 1, whose label the duplicate refusal quotes.
TEST_F(Onboarding, EveryRefusalHasItsTextAndLeavesTheListAlone) {
    PrinterConfig qidi;
    qidi.id = QStringLiteral("q");
    qidi.type = PrinterType::qidi;
    qidi.lanSerial = QStringLiteral("QIDI-SN-1");
    qidi.ipAddress = QStringLiteral("192.168.50.60");
    qidi.model = QStringLiteral("Plus4");
    seed({bambu("b", "01P00A000000001", "192.168.50.21"), qidi});
    initialize();
    // At .61 an empty code is the one accepted, so the refusal with "wrong-key" comes from the
    // check. The later case with an empty code passes the check and reaches the duplicate test.
    checks->codes[QStringLiteral("192.168.50.61")] = QString();
    // The probed identity differs from the stored QIDI-SN-1 only in letter case, yet the printer
    // is still refused as already added.
    checks->moonrakerIdentities[QStringLiteral("192.168.50.61")] =
        MoonrakerIdentity{QStringLiteral("qidi-sn-1"), {}};
    const QString existingQidi = manager->printers()[1].label();

    NewPrinterRequest noModel = request(device(PrinterType::qidi, "qidi-192.168.50.61", "192.168.50.61"), "");
    NewPrinterRequest klipperRefused = noModel;
    klipperRefused.moonrakerMake = QStringLiteral("Plus4");
    klipperRefused.accessCode = QStringLiteral("wrong-key");
    NewPrinterRequest klipperTwice = klipperRefused;
    klipperTwice.accessCode = QString();
    // The serial on the request replaces the device's empty one; its BMBU prefix is refused as a
    // cloud id.
    NewPrinterRequest bambuCloudId = request(device(PrinterType::bambu, "", "192.168.50.22"), "87654321");
    bambuCloudId.serial = QStringLiteral("BMBU00000000123");

    const struct {
        const char* what;
        NewPrinterRequest request;
        QString refusal;
    } cases[] = {
        {"klipper without a model", noModel, QStringLiteral("Pick the printer model first.")},
        {"klipper refusing the key", klipperRefused, QStringLiteral("The printer refused the access code.")},
        {"klipper already added", klipperTwice,
         QStringLiteral("This printer is already added (") + existingQidi + ")."},
        {"elegoo without mainboard id", request(elegoo("elegoo-192.168.50.31", ElegooProtocol::cc1), ""),
         QStringLiteral(
             "Could not read the printer's MainboardID. Re-run discovery, or check the printer is reachable "
             "at 192.168.50.31.")},
        {"elegoo without serial", request(elegoo("", ElegooProtocol::cc2), "1234"),
         QStringLiteral(
             "Could not read the printer's MainboardID. Re-run discovery, or check the printer is reachable "
             "at 192.168.50.31.")},
        {"carbon 2 without code", request(elegoo("E1", ElegooProtocol::cc2), "  "),
         QStringLiteral("Enter the access code shown on the printer's LAN Only Mode screen.")},
        {"carbon 2 refusing the code", request(elegoo("E1", ElegooProtocol::cc2), "9999"),
         QStringLiteral("The printer refused the access code.")},
        {"carbon silent", request(elegoo("E1", ElegooProtocol::cc1), ""),
         QStringLiteral("Nothing answered at 192.168.50.31.")},
        {"bambu placeholder",
         request(device(PrinterType::bambu, "unknown-192.168.50.22", "192.168.50.22"), "87654321"),
         QStringLiteral(
             "Enter the Bambu serial number from Settings \u2192 WLAN \u2192 LAN on the printer.")},
        {"bambu cloud id", bambuCloudId,
         QStringLiteral("\u201cBMBU00000000123\u201d is not a Bambu LAN serial. Use Settings \u2192 WLAN "
                        "\u2192 LAN on the "
                        "printer \u2014 not the Ostrel Cloud id (BMBU\u2026).")},
        {"bambu refusing the code",
         request(device(PrinterType::bambu, "01P00A000000002", "192.168.50.22"), "87654321"),
         QStringLiteral("The printer refused the access code.")},
        {"bambu with another printer's code",
         request(device(PrinterType::bambu, "01P00A000000002", "192.168.50.22"), " 12345678 "),
         QStringLiteral(
             "That is the access code already saved for the printer at 192.168.50.21 (01P00A000000001). Each "
             "Bambu printer has its own code \u2014 read it on the printer at the IP you are adding "
             "(Settings \u2192 Network / WLAN).")},
        {"prusa without serial",
         request(device(PrinterType::prusa, "prusa-192.168.50.41", "192.168.50.41"), "pw"),
         QStringLiteral(
             "Could not read the Prusa serial number. Enter the PrusaLink password/API key and tap Check IP, "
             "or verify PrusaLink is enabled.")},
        {"prusa refusing", request(device(PrinterType::prusa, "CZPX1", "192.168.50.41"), "pw"),
         QStringLiteral(
             "Could not connect to the Prusa printer. Verify IP, password/API key, and username (default: "
             "maker), and confirm PrusaLink is enabled under Connect \u2192 Settings.")},
    };
    // Snapshot to compare after every case: a refusal must not change printers(), and, checked
    // once at the end, not the store either.
    const QList<PrinterConfig> before = manager->printers();
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf(manager->addPrinter(c.request)), c.refusal) << c.what;
        EXPECT_EQ(manager->printers(), before) << c.what;
    }
    EXPECT_EQ(runTask(store.loadPrinters()), before);
}

// The request's serial and the device name are trimmed before storing. The id is a random UUID,
// and the model comes from mapping "C11" through BambuOstrelMake. The access check gets the
// trimmed serial and the code. The printer is saved to the store, its credential is kept under
// address and serial, and its driver connects.
TEST_F(Onboarding, AnAddedPrinterIsStoredRememberedAndStarted) {
    initialize();
    checks->codes[QStringLiteral("192.168.50.21")] = QStringLiteral("12345678");
    DiscoveredDevice found =
        device(PrinterType::bambu, "unknown-192.168.50.21", "192.168.50.21", QStringLiteral("C11"));
    found.name = QStringLiteral("  Workshop X1  ");
    NewPrinterRequest add = request(found, "12345678");
    add.serial = QStringLiteral(" 01P00A000000001 ");
    EXPECT_EQ(failureOf(manager->addPrinter(add)), QString());
    EXPECT_EQ(checks->calls, QStringList{"bambu 192.168.50.21 01P00A000000001 12345678 devMode=1"});
    ASSERT_EQ(manager->printers().size(), 1);
    const PrinterConfig added = manager->printers()[0];
    EXPECT_FALSE(QUuid::fromString(added.id).isNull());
    EXPECT_EQ(QUuid::fromString(added.id).version(), QUuid::Random);
    EXPECT_EQ(added.lanSerial, QStringLiteral("01P00A000000001"));
    EXPECT_EQ(added.ipAddress, QStringLiteral("192.168.50.21"));
    EXPECT_EQ(added.accessCredential, QStringLiteral("12345678"));
    EXPECT_EQ(added.model, BambuOstrelMake::toOstrelName(QStringLiteral("C11")));
    EXPECT_EQ(added.name, QStringLiteral("Workshop X1"));
    EXPECT_EQ(added.mac, QStringLiteral("QX:A0:00:00:00:01"));
    EXPECT_FALSE(added.registered);
    EXPECT_FALSE(added.elegooProtocol);
    EXPECT_EQ(runTask(store.loadPrinters()), manager->printers());
    const auto remembered =
        runTask(manager->savedLanCredentialFor(QStringLiteral("192.168.50.21"), added.lanSerial));
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->accessCode, QStringLiteral("12345678"));
    ASSERT_TRUE(waitUntil([&] { return manager->runtimeFor(added.id).lanConnected; }));
}

// Printers are stored in the order they are added. For Prusa, a blank username becomes "maker",
// the auth mode is digest, and prusaModel overrides the device's model. The Carbon 2 code is
// checked trimmed but stored exactly as given. The Snapmaker serial is the identity its probe
// returned, and the make " U1 " is stored trimmed as its model.
TEST_F(Onboarding, EachFamilyStoresItsModelAndSettings) {
    initialize();
    checks->codes[QStringLiteral("192.168.50.41")] = QStringLiteral("pw");
    checks->codes[QStringLiteral("192.168.50.31")] = QStringLiteral("4321");
    checks->codes[QStringLiteral("192.168.50.61")] = QStringLiteral("key");
    checks->moonrakerIdentities[QStringLiteral("192.168.50.61")] =
        MoonrakerIdentity{QStringLiteral("SNAP-1"), {}};

    NewPrinterRequest prusa =
        request(device(PrinterType::prusa, "CZPX1", "192.168.50.41", QStringLiteral("MK4")), "pw");
    prusa.prusaUsername = QStringLiteral("  ");
    prusa.prusaModel = QStringLiteral("MK4S");
    NewPrinterRequest cc2 = request(elegoo("E1", ElegooProtocol::cc2), " 4321 ");
    DiscoveredDevice u1 = device(PrinterType::snapmaker, "snapmaker-192.168.50.61", "192.168.50.61");
    NewPrinterRequest snap = request(u1, "key");
    snap.moonrakerMake = QStringLiteral(" U1 ");
    for (const auto& r : {prusa, cc2, snap})
        EXPECT_EQ(failureOf(manager->addPrinter(r)), QString());
    ASSERT_EQ(manager->printers().size(), 3);
    const PrinterConfig p = manager->printers()[0];
    EXPECT_EQ(p.model, QStringLiteral("MK4S"));
    EXPECT_EQ(p.prusaUsername, QStringLiteral("maker"));
    EXPECT_EQ(p.prusaAuthMode, PrusaAuthMode::digest);
    const PrinterConfig e = manager->printers()[1];
    EXPECT_EQ(e.elegooProtocol, ElegooProtocol::cc2);
    EXPECT_EQ(e.model,
              ElegooOstrelMake::toOstrelName(QStringLiteral("Centauri Carbon"), ElegooProtocol::cc2));
    EXPECT_EQ(e.accessCredential, QStringLiteral(" 4321 ")) << "stored as given";
    const PrinterConfig s = manager->printers()[2];
    EXPECT_EQ(s.lanSerial, QStringLiteral("SNAP-1")) << "the identity the probe returned";
    EXPECT_EQ(s.model, QStringLiteral("U1"));
    EXPECT_EQ(checks->calls, (QStringList{"prusa 192.168.50.41 pw maker", "elegooCc2 192.168.50.31 E1 4321",
                                          "moonraker 192.168.50.61 key"}));
}

// An unknown id and a blank code are refused before any check runs. A code the printer refuses and
// a code saved for printer b are refused too. In both cases the old code stays in memory and in
// the store. The driver's list holds three starts with 12345678. Only the accepted code, trimmed,
// is saved, restarts the driver and replaces the remembered credential.
TEST_F(Onboarding, AWrongAccessCodeKeepsTheOldOne) {
    seed({bambu("a", "01P00A000000001", "192.168.50.21"), bambu("b", "01P00A000000002", "192.168.50.22")});
    initialize();
    checks->codes[QStringLiteral("192.168.50.21")] = QStringLiteral("11112222");
    EXPECT_EQ(failureOf(manager->updateAccessCode(QStringLiteral("x"), QStringLiteral("1"))),
              QStringLiteral("Printer not found."));
    EXPECT_EQ(failureOf(manager->updateAccessCode(QStringLiteral("a"), QStringLiteral("   "))),
              QStringLiteral("Enter the access code."));
    EXPECT_TRUE(checks->calls.isEmpty());

    EXPECT_EQ(failureOf(manager->updateAccessCode(QStringLiteral("a"), QStringLiteral("99998888"))),
              QStringLiteral("The printer refused the access code."));
    EXPECT_EQ(checks->calls.last(), QStringLiteral("bambu 192.168.50.21 01P00A000000001 99998888 devMode=0"));
    // b's code: the refusal names the printer that owns it.
    EXPECT_EQ(
        failureOf(manager->updateAccessCode(QStringLiteral("a"), QStringLiteral("12345678"))),
        QStringLiteral(
            "That is the access code already saved for the printer at 192.168.50.22 (01P00A000000002). "
            "Each Bambu printer has its own code \u2014 read it on the printer at the IP you are adding "
            "(Settings \u2192 Network / WLAN)."));
    EXPECT_EQ(manager->printers()[0].accessCredential, QStringLiteral("12345678"));
    EXPECT_EQ(runTask(store.loadPrinters())[0].accessCredential, QStringLiteral("12345678"));
    EXPECT_EQ(driverCodes.value(QStringLiteral("01P00A000000001")),
              (QStringList{"12345678", "12345678", "12345678"}))
        << "each refusal restarts the printer with its old code";
    ASSERT_TRUE(waitUntil([&] { return lanConnected("a"); }));

    EXPECT_EQ(failureOf(manager->updateAccessCode(QStringLiteral("a"), QStringLiteral(" 11112222 "))),
              QString());
    EXPECT_EQ(manager->printers()[0].accessCredential, QStringLiteral("11112222"));
    EXPECT_EQ(runTask(store.loadPrinters())[0].accessCredential, QStringLiteral("11112222"));
    EXPECT_EQ(driverCodes.value(QStringLiteral("01P00A000000001")).last(), QStringLiteral("11112222"));
    EXPECT_TRUE(logged(QStringLiteral("Access code updated for 01P00A000000001 \u2014 reconnecting")));
    const auto remembered = runTask(
        manager->savedLanCredentialFor(QStringLiteral("192.168.50.21"), QStringLiteral("01P00A000000001")));
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->accessCode, QStringLiteral("11112222"));
}

// The code passes the check, but the identity behind it is OTHER, not the stored QIDI-SN-1. The
// update is refused, and the stored credential stays empty.
TEST_F(Onboarding, AKlipperCodeMustReachTheSamePrinter) {
    PrinterConfig qidi;
    qidi.id = QStringLiteral("q");
    qidi.type = PrinterType::qidi;
    qidi.lanSerial = QStringLiteral("QIDI-SN-1");
    qidi.ipAddress = QStringLiteral("192.168.50.60");
    seed({qidi});
    initialize();
    checks->codes[QStringLiteral("192.168.50.60")] = QStringLiteral("key");
    checks->moonrakerIdentities[QStringLiteral("192.168.50.60")] =
        MoonrakerIdentity{QStringLiteral("OTHER"), {}};
    EXPECT_EQ(failureOf(manager->updateAccessCode(QStringLiteral("q"), QStringLiteral("key"))),
              QStringLiteral("The printer at 192.168.50.60 is a different printer."));
    EXPECT_EQ(manager->printers()[0].accessCredential, QString());
}

// Changing an address is refused for an unknown id, for text that is not four dotted numbers, when
// nothing answers, and when a different serial answers. The Elegoo case also shows that the
// address is trimmed. After all of these the stored address is unchanged.
TEST_F(Onboarding, SettingAnAddressChecksWhoAnswersThere) {
    PrinterConfig cc1;
    cc1.id = QStringLiteral("e");
    cc1.type = PrinterType::elegoo;
    cc1.lanSerial = QStringLiteral("E1");
    cc1.ipAddress = QStringLiteral("192.168.50.31");
    cc1.elegooProtocol = ElegooProtocol::cc1;
    seed({bambu("a", "01P00A000000001", "192.168.50.21"), cc1});
    at[QStringLiteral("01P00A000000001")] = QStringLiteral("192.168.50.77");
    initialize();
    finders->ssdpAt[QStringLiteral("192.168.50.98")] =
        device(PrinterType::bambu, "01P00A000000009", "192.168.50.98");
    finders->ssdpAt[QStringLiteral("192.168.50.77")] =
        device(PrinterType::bambu, "01p00a000000001", "192.168.50.77");
    finders->elegooAtAddress[QStringLiteral("192.168.50.97")] =
        device(PrinterType::elegoo, "F00D0000", "192.168.50.97");
    const struct {
        const char* id;
        const char* address;
        QString refusal;
    } cases[] = {
        {"x", "192.168.50.77", QStringLiteral("Printer not found.")},
        {"a", "192.168.50", QStringLiteral("Enter an address like 192.168.1.50.")},
        {"a", "printer.local", QStringLiteral("Enter an address like 192.168.1.50.")},
        {"a", "192.168.50.99",
         QStringLiteral(
             "Nothing answered at 192.168.50.99. Check the address on the printer's screen, and that the "
             "printer is turned on.")},
        {"a", "192.168.50.98",
         QStringLiteral("The printer at 192.168.50.98 is a different printer (serial 01P00A000000009).")},
        {"e", " 192.168.50.97 ",
         QStringLiteral("The printer at 192.168.50.97 is a different printer (serial F00D).")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            failureOf(manager->setPrinterAddress(QString::fromUtf8(c.id), QString::fromUtf8(c.address))),
            c.refusal)
            << c.address;
    EXPECT_EQ(storedIp("a"), QStringLiteral("192.168.50.21"));

    // SSDP at .77 reports the serial in lower case. It still counts as the same printer, so the
    // address is stored, logged and the printer reconnects.
    EXPECT_EQ(failureOf(manager->setPrinterAddress(QStringLiteral("a"), QStringLiteral("192.168.50.77"))),
              QString());
    EXPECT_EQ(storedIp("a"), QStringLiteral("192.168.50.77"));
    EXPECT_TRUE(logged(
        QStringLiteral("Printer 01P00A000000001 address set by hand: 192.168.50.21 \u2192 192.168.50.77 "
                       "\u2014 reconnecting")));
    ASSERT_TRUE(waitUntil([&] { return lanConnected("a"); }));

    // Only the control ports answer: no serial to compare, so the address is taken.
    finders->controlPorts = {QStringLiteral("192.168.50.80")};
    EXPECT_EQ(failureOf(manager->setPrinterAddress(QStringLiteral("a"), QStringLiteral("192.168.50.80"))),
              QString());
    EXPECT_EQ(storedIp("a"), QStringLiteral("192.168.50.80"));
}
