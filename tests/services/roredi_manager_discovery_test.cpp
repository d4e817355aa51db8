/*
 * Exercises RorediManager's printer discovery: whole-network runs through discoverPrinters,
 * single-address probes through discoverAtIp, and completing a found device through
 * enrichDiscoveredDevice. Each test calls initialize(), loads the fake finders (and checks) with
 * canned devices, addresses or failures, and starts a task. It then moves the manual clock with
 * advanceWithEvents until the task is done. Assertions compare the recorded finder calls, the
 * merged discovered() list, the recorded progress lines and the log. watchProgress must run before
 * a run starts, or the early progress lines are never recorded.
 */
#include "services/discovery_manager_fixture.h"

#include "discovery/discovery_cancellation.h"
#include "services/no_discovery_finders.h"

namespace {

const QString subnet = QStringLiteral("192.168.50.0/24");

// Fixture that adds a progress recorder and a helper that runs a discovery task to its end on the
// manual clock.
struct DiscoveryRuns : DiscoveryManagerFixture {
    // The progress texts shown, each with its fraction, in order (repeats dropped).
    QStringList progress;
    // Ends the connection before `progress` goes.
    QObject receiver;

    // On each discoveryProgressChanged, records status and fraction as one line with two decimals;
    // for example, status "Scan complete" at progress 1.0 is recorded as "Scan complete @1.00".
    void watchProgress() {
        QObject::connect(manager.get(), &RorediManager::discoveryProgressChanged, &receiver, [this] {
            const QString line = QStringLiteral("%1 @%2")
                                     .arg(manager->discoveryStatus())
                                     .arg(manager->discoveryProgress(), 0, 'f', 2);
            // A signal that leaves both status and fraction unchanged adds nothing, so the
            // expected lists hold only real changes.
            if (progress.isEmpty() || progress.last() != line)
                progress << line;
        });
    }

    // Advances the manual clock by span (30s by default, enough for every finder timeout in these
    // runs) while events are processed, then reads the result. A failed wait only records a test
    // failure; execution still goes on to value().
    template <typename T> T finish(PendingTask<T>& task, Duration span = 30s) {
        advanceWithEvents(manual, span);
        EXPECT_TRUE(waitUntil([&] { return task.done(); }));
        return task.value();
    }
};

} // namespace

// The same Bambu printer at .21 arrives three ways: from mDNS with a placeholder serial, from SSDP
// with its real serial, and again from the subnet scan. All three merge into one entry that keeps
// the SSDP serial. The scan's other address, .22, stays as a placeholder. With one Elegoo and one
// Prusa printer, the run counts 4 devices.
TEST_F(DiscoveryRuns, EveryFamilyMergedWithProgressAndSkippedAddresses) {
    initialize();
    watchProgress();
    DiscoveredDevice placeholder = device(PrinterType::bambu, "unknown-192.168.50.21", "192.168.50.21");
    placeholder.name = QStringLiteral("Bambu printer");
    finders->mdns = {placeholder};
    finders->ssdp = {device(PrinterType::bambu, "01P00A123456789", "192.168.50.21", QStringLiteral("C11"))};
    // The scan finds the announced printer again (skipped) and one that announced nothing.
    finders->bambuSubnets[subnet] = {placeholder,
                                     device(PrinterType::bambu, "unknown-192.168.50.22", "192.168.50.22")};
    DiscoveredDevice cc2 =
        device(PrinterType::elegoo, "E1", "192.168.50.31", QStringLiteral("Centauri Carbon 2"));
    cc2.elegooProtocol = ElegooProtocol::cc2;
    finders->elegooFound = {cc2};
    finders->prusaFound = {device(PrinterType::prusa, "CZPX1234", "192.168.50.41", QStringLiteral("MK4"))};

    // No brand is given, so every family except the Klipper sweep is searched (compare the brand
    // table in the next test); the second field is a secret and the third a username.
    auto run = startTask(
        manager->discoverPrinters({std::nullopt, QStringLiteral("secret"), QStringLiteral("maker")}));
    EXPECT_TRUE(manager->discovering());
    EXPECT_EQ(finish(run), 4);

    // The searches run one after another in this order, with 5000 ms timeouts, a 4000 ms Prusa
    // mDNS timeout and a subnet batch size of 6.
    EXPECT_EQ(finders->calls,
              (QStringList{"bambuMdns 5000", "bambuSsdp 5000", "scanBambuSubnet 192.168.50.0/24 batch 6",
                           "elegoo 5000", "prusaMdns 4000"}));
    QStringList keys;
    for (const DiscoveredDevice& d : manager->discovered())
        keys << d.deviceKey() + QLatin1Char('=') + d.serial;
    EXPECT_EQ(keys,
              (QStringList{"bambu:192.168.50.21=01P00A123456789", "bambu:192.168.50.22=unknown-192.168.50.22",
                           "elegoo:192.168.50.31=E1", "prusa:192.168.50.41=CZPX1234"}));
    // The fractions never go down: 0.02 while sweeping, 0.20 to 0.85 over the subnet scan, then
    // the Elegoo and Prusa searches, then 1.00. The final " @0.00" shows that status is cleared
    // and progress reset once the run ends.
    EXPECT_EQ(progress, (QStringList{QStringLiteral("Searching via mDNS and SSDP\u2026 @0.02"),
                                     QStringLiteral("Scanning local subnet\u2026 @0.20"),
                                     QStringLiteral("Scanning 192.168.50.0/24 (254/254)\u2026 @0.85"),
                                     QStringLiteral("Searching for Elegoo printers\u2026 @0.85"),
                                     QStringLiteral("Searching for Prusa printers\u2026 @0.90"),
                                     QStringLiteral("Scan complete @1.00"), QStringLiteral(" @0.00")}));
    EXPECT_FALSE(manager->discovering());
    EXPECT_TRUE(logged(QStringLiteral("Scanning subnet 192.168.50.0/24 for Bambu printers")));
    EXPECT_TRUE(logged(QStringLiteral("Discovered 4 printers")));
}

// Each brand limits the run to its own finders. Elegoo, Qidi and Snapmaker also get the Klipper
// sweep, tagged with the chosen brand.
TEST_F(DiscoveryRuns, TheBrandChoosesTheSearches) {
    initialize();
    const struct {
        std::optional<PrinterType> brand;
        QStringList calls;
    } cases[] = {
        {PrinterType::bambu, {"bambuMdns 5000", "bambuSsdp 5000", "scanBambuSubnet 192.168.50.0/24 batch 6"}},
        {PrinterType::prusa, {"prusaMdns 4000"}},
        {PrinterType::elegoo, {"elegoo 5000", "moonrakerSweep elegoo"}},
        {PrinterType::qidi, {"moonrakerSweep qidi"}},
        {PrinterType::snapmaker, {"moonrakerSweep snapmaker"}},
    };
    for (const auto& c : cases) {
        finders->calls.clear();
        auto run = startTask(manager->discoverPrinters({c.brand, QString(), QStringLiteral("maker")}));
        finish(run);
        // Dereferencing c.brand holds only because every case in the table names a brand.
        EXPECT_EQ(finders->calls, c.calls) << printerTypeName(*c.brand).toStdString();
    }
}

// The Klipper sweep reports the host as Qidi, but the device is stored under the requested brand,
// so its key becomes snapmaker:192.168.50.60. The sweep's progress shows host counts out of 254 at
// 0.95.
TEST_F(DiscoveryRuns, KlipperHostsBecomeDevicesOfTheChosenBrand) {
    initialize();
    watchProgress();
    finders->moonrakerFound = {device(PrinterType::qidi, "abc123", "192.168.50.60")};
    auto run =
        startTask(manager->discoverPrinters({PrinterType::snapmaker, QString(), QStringLiteral("maker")}));
    EXPECT_EQ(finish(run), 1);
    ASSERT_EQ(manager->discovered().size(), 1);
    EXPECT_EQ(manager->discovered()[0].deviceKey(), QStringLiteral("snapmaker:192.168.50.60"));
    EXPECT_TRUE(progress.contains(QStringLiteral("Searching for Klipper printers (254/254)\u2026 @0.95")));
}

// Every finder but Bambu mDNS throws "finder down". Each failure is logged under its family, and
// the run still returns the one mDNS device. The later Qidi run shows that a failed Moonraker
// sweep logs its error and returns 0.
TEST_F(DiscoveryRuns, AFailingFinderIsLoggedAndTheRunGoesOn) {
    initialize();
    finders->failing = {QStringLiteral("bambuSsdp"), QStringLiteral("scanBambuSubnet"),
                        QStringLiteral("elegoo"), QStringLiteral("prusaMdns")};
    finders->mdns = {device(PrinterType::bambu, "01P00A123456789", "192.168.50.21")};
    // An empty request searches all families without a secret.
    auto run = startTask(manager->discoverPrinters({}));
    EXPECT_EQ(finish(run), 1);
    EXPECT_TRUE(logged(QStringLiteral("Subnet scan failed for 192.168.50.0/24: finder down")));
    EXPECT_TRUE(logged(QStringLiteral("Elegoo discovery failed: finder down")));
    EXPECT_TRUE(logged(QStringLiteral("Prusa mDNS discovery failed: finder down")));

    finders->failing = {QStringLiteral("moonrakerSweep")};
    auto klipper =
        startTask(manager->discoverPrinters({PrinterType::qidi, QString(), QStringLiteral("maker")}));
    EXPECT_EQ(finish(klipper), 0);
    EXPECT_TRUE(logged(QStringLiteral("Moonraker discovery failed: finder down")));
}

// The first run leaves one device; the second is cancelled 2 s in, while still in the 5 s
// mDNS/SSDP phase at 0.02. Cancelling does not end the run at once: discovering stays true with
// status "Cancelling…" until the phase returns. The next 5 s let that happen. The task then fails
// with "Discovery cancelled", the state resets, and the first run's results stay in place.
TEST_F(DiscoveryRuns, CancellingEndsTheRunAndClearsItsState) {
    initialize();
    watchProgress();
    finders->ssdp = {device(PrinterType::bambu, "01P00A123456789", "192.168.50.21")};
    auto first = startTask(manager->discoverPrinters({}));
    finish(first);
    ASSERT_EQ(manager->discovered().size(), 1);

    finders->ssdp.clear();
    auto run = startTask(manager->discoverPrinters({}));
    advanceWithEvents(manual, 2s);
    manager->cancelDiscovery();
    EXPECT_TRUE(manager->discovering());
    EXPECT_EQ(manager->discoveryStatus(), QStringLiteral("Cancelling\u2026"));
    EXPECT_DOUBLE_EQ(manager->discoveryProgress(), 0.02);
    advanceWithEvents(manual, 5s);
    ASSERT_TRUE(waitUntil([&] { return run.done(); }));
    EXPECT_EQ(run.errorText(), QStringLiteral("Discovery cancelled"));
    EXPECT_FALSE(manager->discovering());
    EXPECT_EQ(manager->discoveryProgress(), 0);
    EXPECT_EQ(manager->discoveryStatus(), QString());
    EXPECT_TRUE(logged(QStringLiteral("Printer discovery cancelled")));
    EXPECT_EQ(manager->discovered().size(), 1) << "a cancelled run keeps what the last run found";
    EXPECT_EQ(finders->count(QStringLiteral("scanBambuSubnet")), 1) << "the cancelled run scanned nothing";
}

// The older run is 2 s into its 5 s sweep when the Prusa-only run starts. After 3.5 s more, the
// older run has ended as cancelled. The newer run still holds discovering and its status, because
// its 4000 ms Prusa mDNS search has not timed out yet.
TEST_F(DiscoveryRuns, ANewRunCancelsTheOldOneWithoutLosingItsOwnState) {
    initialize();
    auto older = startTask(manager->discoverPrinters({}));
    advanceWithEvents(manual, 2s);
    auto newer =
        startTask(manager->discoverPrinters({PrinterType::prusa, QString(), QStringLiteral("maker")}));
    advanceWithEvents(manual, 3500ms);
    ASSERT_TRUE(waitUntil([&] { return older.done(); }));
    EXPECT_EQ(older.errorText(), QStringLiteral("Discovery cancelled"));
    EXPECT_TRUE(manager->discovering()) << "the newer run is still going";
    EXPECT_EQ(manager->discoveryStatus(), QStringLiteral("Searching for Prusa printers\u2026"));
    EXPECT_EQ(finish(newer), 0);
    EXPECT_FALSE(manager->discovering());
}

TEST_F(DiscoveryRuns, AnAddressMustBeFourNumbersUpTo255) {
    initialize();
    // Covers an octet above 255, three and five parts, letters, a negative part, an empty part and
    // an empty string. Each is rejected before any finder runs, and the error echoes the input
    // unchanged.
    for (const char* text : {"192.168.1.256", "10.0.0", "1.2.3.4.5", "a.b.c.d", "10.0.0.-1", "10.0..1", ""}) {
        auto probe = startTask(manager->discoverAtIp(QString::fromUtf8(text)));
        ASSERT_TRUE(waitUntil([&] { return probe.done(); }));
        EXPECT_EQ(probe.errorText(), QStringLiteral("Invalid IPv4 address: ") + QString::fromUtf8(text));
    }
    EXPECT_TRUE(finders->calls.isEmpty());
    EXPECT_FALSE(manager->discovering());
}

// Each address answers to one finder only. The cases show that the address is trimmed, and that a
// host answering only on control ports becomes a Bambu placeholder, unknown-<address>. A Prusa
// request at an Elegoo address finds nothing, and the Klipper host is found only when a Klipper
// brand is asked for. The probes' finds add up in discovered(), giving 4.
TEST_F(DiscoveryRuns, OneAddressTriesEachFamilyInTurn) {
    initialize();
    finders->controlPorts = {QStringLiteral("192.168.50.21")};
    finders->mdnsAt[QStringLiteral("192.168.50.22")] =
        device(PrinterType::bambu, "01P00A000000022", "192.168.50.22");
    DiscoveredDevice cc1 = device(PrinterType::elegoo, "E9", "192.168.50.31");
    cc1.elegooProtocol = ElegooProtocol::cc1;
    finders->elegooAtAddress[QStringLiteral("192.168.50.31")] = cc1;
    finders->moonrakerAtAddress[QStringLiteral("192.168.50.60")] =
        device(PrinterType::qidi, "q1", "192.168.50.60");
    const struct {
        const char* ip;
        std::optional<PrinterType> brand;
        QString found;
    } cases[] = {
        {" 192.168.50.21 ", std::nullopt, "bambu:192.168.50.21=unknown-192.168.50.21"},
        {"192.168.50.22", PrinterType::bambu, "bambu:192.168.50.22=01P00A000000022"},
        {"192.168.50.31", std::nullopt, "elegoo:192.168.50.31=E9"},
        {"192.168.50.31", PrinterType::prusa, ""},
        {"192.168.50.60", PrinterType::qidi, "qidi:192.168.50.60=q1"},
        {"192.168.50.60", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto probe = startTask(manager->discoverAtIp(QString::fromUtf8(c.ip), c.brand));
        // Ten seconds per probe covers the timeouts of every family tried in turn.
        advanceWithEvents(manual, 10s);
        ASSERT_TRUE(waitUntil([&] { return probe.done(); }));
        QStringList found;
        for (const DiscoveredDevice& d : probe.value())
            found << d.deviceKey() + QLatin1Char('=') + d.serial;
        EXPECT_EQ(found.join(QLatin1Char(' ')), c.found) << c.ip;
        EXPECT_FALSE(manager->discovering());
    }
    EXPECT_TRUE(logged(QStringLiteral("IP probe 192.168.50.21 found 1 printer(s)")));
    EXPECT_EQ(manager->discovered().size(), 4);
    EXPECT_EQ(finders->count(QStringLiteral("prusaAt")), 0);
    // No call is recorded as prusaAt, and no secret reaches the Prusa finder, because these probes
    // pass no secret.
    EXPECT_TRUE(finders->prusaSecrets.isEmpty()) << "a blank secret goes nowhere";
}

// Starts from a Bambu placeholder found only through its control ports. With a wrong code,
// enriching returns the device still without a serial, after one SSDP sweep at 5000 ms and one
// mDNS sweep at 6000 ms. With the right code, given with spaces, the identity check supplies the
// serial, which is written back into discovered() without another sweep. An unknown key returns no
// device.
TEST_F(DiscoveryRuns, EnrichingCompletesAPickedDevice) {
    initialize();
    finders->controlPorts = {QStringLiteral("192.168.50.21")};
    auto probe = startTask(manager->discoverAtIp(QStringLiteral("192.168.50.21"), PrinterType::bambu));
    finish(probe, 10s);
    const QString key = QStringLiteral("bambu:192.168.50.21");
    ASSERT_FALSE(manager->discovered().isEmpty());
    EXPECT_FALSE(manager->discovered()[0].hasKnownSerial());

    // A wrong code: the MQTT probe learns nothing, the sweeps do not see it either.
    auto unknown = startTask(manager->enrichDiscoveredDevice(QStringLiteral("bad"), key));
    ASSERT_TRUE(finish(unknown, 20s));
    EXPECT_FALSE(unknown.value()->hasKnownSerial());
    EXPECT_EQ(finders->count(QStringLiteral("bambuSsdp 5000")), 1);
    EXPECT_EQ(finders->count(QStringLiteral("bambuMdns 6000")), 1);
    EXPECT_TRUE(logged(
        QStringLiteral("Bambu enrich for 192.168.50.21 \u2192 serial=unknown-192.168.50.21 (known=false)")));

    checks->codes[QStringLiteral("192.168.50.21")] = QStringLiteral("12345678");
    checks->bambuIdentities[QStringLiteral("192.168.50.21")] =
        device(PrinterType::bambu, "01P00A123456789", "192.168.50.21", QStringLiteral("C11"));
    auto known = startTask(manager->enrichDiscoveredDevice(QStringLiteral(" 12345678 "), key));
    ASSERT_TRUE(finish(known, 20s));
    EXPECT_EQ(known.value()->serial, QStringLiteral("01P00A123456789"));
    EXPECT_EQ(manager->discovered()[0].serial, QStringLiteral("01P00A123456789"));
    EXPECT_EQ(finders->count(QStringLiteral("bambuSsdp 5000")), 1) << "no sweep once the serial is known";

    auto missing =
        startTask(manager->enrichDiscoveredDevice(QStringLiteral("x"), QStringLiteral("bambu:10.9.9.9")));
    EXPECT_FALSE(finish(missing, 1s).has_value());
}

// With a rejected credential, enriching a Prusa placeholder logs the HTTP 401 and returns the
// device unchanged. With the right password, the serial, name and model read from PrusaLink
// replace the placeholder values.
TEST_F(DiscoveryRuns, EnrichingAPrusaReadsItsIdentity) {
    initialize();
    DiscoveredDevice found = device(PrinterType::prusa, "prusa-192.168.50.41", "192.168.50.41");
    found.name = QStringLiteral("Prusa at 192.168.50.41");
    finders->hostProbes[QStringLiteral("192.168.50.41")] = {found};
    auto probe = startTask(manager->discoverAtIp(QStringLiteral("192.168.50.41"), PrinterType::prusa));
    finish(probe, 5s);
    const QString key = QStringLiteral("prusa:192.168.50.41");

    auto refused = startTask(manager->enrichDiscoveredDevice(QStringLiteral("wrong"), key));
    EXPECT_EQ(finish(refused, 1s)->serial, QStringLiteral("prusa-192.168.50.41"));
    EXPECT_TRUE(logged(QStringLiteral(
        "Prusa enrich failed for 192.168.50.41: PrusaLink rejected the credential (HTTP 401)")));

    checks->codes[QStringLiteral("192.168.50.41")] = QStringLiteral("pw");
    checks->prusaInfos[QStringLiteral("192.168.50.41")] = PrusaLinkInfo{
        QStringLiteral("CZPX9"), QStringLiteral("mk4-shop"), QStringLiteral("MK4"), std::nullopt};
    auto read =
        startTask(manager->enrichDiscoveredDevice(QStringLiteral("pw"), key, QStringLiteral("maker")));
    const auto enriched = finish(read, 1s);
    ASSERT_TRUE(enriched);
    EXPECT_EQ(enriched->serial, QStringLiteral("CZPX9"));
    EXPECT_EQ(enriched->name, QStringLiteral("mk4-shop"));
    EXPECT_EQ(enriched->model, QStringLiteral("MK4"));
    EXPECT_EQ(checks->calls.last(), QStringLiteral("prusaInfo 192.168.50.41 pw"));
}

// A manager built from the store alone uses NoDiscoveryFinders, which lists no network interfaces.
TEST_F(DiscoveryRuns, AManagerMadeByATestNeverGetsTheRealFinders) {
    RorediManager bare(store);
    EXPECT_NE(dynamic_cast<NoDiscoveryFinders*>(&bare.finders()), nullptr);
    EXPECT_TRUE(bare.finders().interfaces().isEmpty());
}
