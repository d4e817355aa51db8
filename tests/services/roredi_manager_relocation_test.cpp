/*
 * Checks how RorediManager follows printers whose address changes. Each Relocation test seeds
 * saved printers, configures the fixture's fake finders and calls initialize(). It then moves the
 * manual clock and inspects search status, the finders' call log, stored addresses, log lines and
 * LAN connection state. The fixture adds a recorder of status transitions, fed by the manager's
 * changed signal, and a helper that pumps virtual time until a PendingTask completes.
 * KlipperRelocation instead gives the manager the real finders, limited to loopback hosts served
 * by FakeMoonraker, so the watch runs on virtual time while the printers answer in real time.
 */
#include "services/discovery_manager_fixture.h"

#include "services/real_discovery_finders.h"
#include "support/fake_moonraker.h"

namespace {

// Builds on DiscoveryManagerFixture, whose manager, finders, manual clock, seed, status and
// related helpers the tests below use unqualified; the additions here only observe the manager and
// drive pending tasks.
struct Relocation : DiscoveryManagerFixture {
    // Every change of a printer's search status, in order.
    QStringList statusChanges(const char* id) { return _changes.value(QString::fromUtf8(id)); }
    // Call only after initialize(), because it connects to the live manager. On every changed
    // emission it walks manager->printers() and takes each printer's status name, or "-" when
    // searchStatusFor returns nothing.
    void watchStatus() {
        QObject::connect(manager.get(), &RorediManager::changed, &_receiver, [this] {
            for (const PrinterConfig& p : manager->printers()) {
                const auto s = manager->searchStatusFor(p.id);
                const QString name = s ? printerSearchStatusName(*s) : QStringLiteral("-");
                QStringList& list = _changes[p.id];
                // A first entry is kept only if it is a real status, and later entries only when
                // they differ from the last one. So emissions reading none, searching, searching,
                // none, none yield {"searching", "-"}, and a printer never searched yields an
                // empty list.
                if (list.isEmpty() ? name != QStringLiteral("-") : list.last() != name)
                    list << name;
            }
        });
    }
    // Looks the id up in the manager's current list and returns its label(), or an empty string
    // when no printer matches; tests compare this with the labels a DiscoverySummary reports.
    QString labelOf(const char* id) const {
        for (const PrinterConfig& p : manager->printers())
            if (p.id == QString::fromUtf8(id))
                return p.label();
        return QString();
    }
    // Calls advanceWithEvents with 100 ms steps at most 3000 times, stopping as soon as the task
    // is done; a task still pending after that records a test failure before its value is read.
    template <typename T> T finish(PendingTask<T>& task) {
        for (int i = 0; i < 3000 && !task.done(); ++i)
            advanceWithEvents(manual, 100ms, 100ms);
        EXPECT_TRUE(task.done());
        return task.value();
    }

private:
    // Status names per printer id, in the order watchStatus saw them change.
    QMap<QString, QStringList> _changes;
    // Declared after _changes, so it goes first: the notifications of the fixture's final stop
    // reach no connection.
    QObject _receiver;
};

} // namespace

// The printer is saved at .21 while SSDP reports its serial at .77. No finder runs during the
// first 29 s, and by 31 s the status is searching. Six seconds later the LAN link is up at .77,
// which is also written to storage, after only the two quick discovery calls and no subnet sweep.
TEST_F(Relocation, TheWatchMovesAPrinterFoundAtAnotherAddress) {
    seed({bambu("a", "01P00A000000001", "192.168.50.21")});
    at[QStringLiteral("01P00A000000001")] = QStringLiteral("192.168.50.77");
    finders->ssdp = {device(PrinterType::bambu, "01P00A000000001", "192.168.50.77")};
    initialize();
    watchStatus();
    advanceWithEvents(manual, 29s);
    EXPECT_FALSE(status("a")) << "offline for less than 20 s at every tick so far";
    EXPECT_TRUE(finders->calls.isEmpty());
    advanceWithEvents(manual, 2s);
    EXPECT_EQ(status("a"), PrinterSearchStatus::searching);
    advanceWithEvents(manual, 6s);
    ASSERT_TRUE(waitUntil([&] { return lanConnected("a"); }));
    EXPECT_EQ(manager->printers()[0].ipAddress, QStringLiteral("192.168.50.77"));
    EXPECT_EQ(storedIp("a"), QStringLiteral("192.168.50.77"));
    EXPECT_FALSE(status("a"));
    // One search, cleared when the printer answered, with no notFound in between.
    EXPECT_EQ(statusChanges("a"), (QStringList{"searching", "-"}));
    EXPECT_EQ(finders->calls, (QStringList{"bambuSsdp 6000", "bambuMdns 6000"}))
        << "found by the quick search";
    EXPECT_TRUE(logged(QStringLiteral(
        "Printer 01P00A000000001 moved: 192.168.50.21 \u2192 192.168.50.77 \u2014 reconnecting")));
    // Answering again ends the outage: no more searches.
    advanceWithEvents(manual, 120s);
    EXPECT_EQ(finders->calls.size(), 2);
}

// Nothing reports the serial, so the first search runs both quick finders and one sweep of the
// saved address's /24, and ends notFound by 38 s. Later searches run only the two quick finders
// and never show searching again.
TEST_F(Relocation, AMissingPrinterGetsOneFullSearchThenQuickOnes) {
    seed({bambu("a", "01P00A000000001", "192.168.50.21")});
    at[QStringLiteral("01P00A000000001")] = QStringLiteral("10.255.0.1");
    initialize();
    watchStatus();
    advanceWithEvents(manual, 38s);
    EXPECT_EQ(status("a"), PrinterSearchStatus::notFound);
    EXPECT_EQ(finders->calls,
              (QStringList{"bambuSsdp 6000", "bambuMdns 6000", "scanBambuSubnet 192.168.50.0/24 batch 32"}));
    EXPECT_TRUE(logged(QStringLiteral("Subnet sweep: 01P00A000000001 not found")));
    EXPECT_TRUE(
        logged(QStringLiteral("Re-resolve: 01P00A000000001 (01P00A000000001) not found on the network; saw 0 "
                              "bambu device(s): ")));
    // The next search starts 30 s after the first one, is quick and does not show "searching".
    advanceWithEvents(manual, 21s);
    EXPECT_EQ(finders->calls.size(), 3);
    advanceWithEvents(manual, 10s);
    // Calls stay at 3 until 59 s, reach 5 by 69 s and 7 by 99 s: each later run adds one bambuSsdp
    // and bambuMdns pair.
    EXPECT_EQ(finders->calls.size(), 5);
    advanceWithEvents(manual, 30s);
    EXPECT_EQ(finders->calls.size(), 7);
    EXPECT_EQ(finders->count(QStringLiteral("scanBambuSubnet")), 1);
    EXPECT_EQ(statusChanges("a"), (QStringList{"searching", "notFound"}));
    // The diagnostics snapshot reports the same status under the printer's search key.
    EXPECT_EQ(manager->diagnosticsSnapshot()["printers"][0]["search"], "notFound");
}

TEST_F(Relocation, TwoOfflinePrintersShareOneRun) {
    seed({bambu("a", "01P00A000000001", "192.168.50.21"), bambu("b", "01P00A000000002", "192.168.50.22")});
    at[QStringLiteral("01P00A000000001")] = QStringLiteral("10.255.0.1");
    at[QStringLiteral("01P00A000000002")] = QStringLiteral("10.255.0.2");
    initialize();
    advanceWithEvents(manual, 40s);
    EXPECT_EQ(status("a"), PrinterSearchStatus::notFound);
    EXPECT_EQ(status("b"), PrinterSearchStatus::notFound);
    EXPECT_EQ(finders->calls,
              (QStringList{"bambuSsdp 6000", "bambuMdns 6000", "scanBambuSubnet 192.168.50.0/24 batch 32"}))
        << "one discovery and one sweep for both";
}

// The printer uses PrusaAuthMode::apiKey, and the fake finders would report it at .99 both by mDNS
// and by subnet. After 100 s no finder has been called, yet the status is notFound.
// searchForPrinter returns false, discoverAndReconnect lists the printer as not found, and its
// saved address stays .41.
TEST_F(Relocation, APrusaPrinterUsingAnApiKeyIsNeverSearched) {
    PrinterConfig prusa;
    prusa.id = QStringLiteral("p");
    prusa.type = PrinterType::prusa;
    prusa.lanSerial = QStringLiteral("CZPX0001");
    prusa.ipAddress = QStringLiteral("192.168.50.41");
    prusa.accessCredential = QStringLiteral("api-key-secret");
    prusa.prusaAuthMode = PrusaAuthMode::apiKey;
    seed({prusa});
    at[prusa.lanSerial] = QStringLiteral("10.255.0.1");
    finders->prusaFound = {device(PrinterType::prusa, "CZPX0001", "192.168.50.99")};
    finders->prusaSubnets[QStringLiteral("192.168.50.0/24")] = finders->prusaFound;
    initialize();
    advanceWithEvents(manual, 100s);
    EXPECT_EQ(status("p"), PrinterSearchStatus::notFound);
    EXPECT_TRUE(finders->calls.isEmpty());
    auto search = startTask(manager->searchForPrinter(QStringLiteral("p")));
    EXPECT_FALSE(finish(search));

    auto rediscovery = startTask(manager->discoverAndReconnect());
    const DiscoverySummary summary = finish(rediscovery);
    EXPECT_EQ(summary.notFound, QStringList{labelOf("p")});
    EXPECT_EQ(manager->printers()[0].ipAddress, QStringLiteral("192.168.50.41"));
    // Whatever the finders received as secrets during discovery must not include this printer's
    // API key.
    for (const QString& handed : finders->prusaSecrets)
        EXPECT_FALSE(handed.contains(QStringLiteral("api-key-secret"))) << handed.toStdString();
}

// The digest printer is found by the subnet sweep even though the sweep reports its serial in
// lower case, so serial matching ignores case. Both finders receive the printer's own password,
// recorded in prusaSecrets as finder:secret, and the LAN link comes up at .42.
TEST_F(Relocation, ADigestPrusaIsFoundByItsSerialWithItsOwnCredentials) {
    PrinterConfig prusa;
    prusa.id = QStringLiteral("p");
    prusa.type = PrinterType::prusa;
    prusa.lanSerial = QStringLiteral("CZPX0001");
    prusa.ipAddress = QStringLiteral("192.168.50.41");
    prusa.accessCredential = QStringLiteral("pw");
    prusa.prusaAuthMode = PrusaAuthMode::digest;
    seed({prusa});
    at[prusa.lanSerial] = QStringLiteral("192.168.50.42");
    finders->prusaSubnets[QStringLiteral("192.168.50.0/24")] = {
        device(PrinterType::prusa, "czpx0001", "192.168.50.42")};
    initialize();
    auto search = startTask(manager->searchForPrinter(QStringLiteral("p")));
    EXPECT_TRUE(finish(search));
    EXPECT_EQ(finders->calls, (QStringList{"prusaMdns 4000", "scanPrusaSubnet 192.168.50.0/24"}));
    EXPECT_EQ(finders->prusaSecrets, (QStringList{"prusaMdns:pw", "scanPrusaSubnet:pw"}));
    EXPECT_TRUE(logged(QStringLiteral("Subnet sweep found CZPX0001 at 192.168.50.42")));
    ASSERT_TRUE(waitUntil([&] { return lanConnected("p"); }));
}

// The saved address now answers with serial Q-2, so the probe there does not match. moonrakerSweep
// for the printer's type runs next and finds the printer at .61. The new address is stored, and a
// search for an unknown id returns false.
TEST_F(Relocation, AKlipperPrinterIsIdentifiedWhereItWasThenSwept) {
    PrinterConfig qidi;
    qidi.id = QStringLiteral("q");
    qidi.type = PrinterType::qidi;
    qidi.lanSerial = QStringLiteral("Q-1");
    qidi.ipAddress = QStringLiteral("192.168.50.60");
    seed({qidi});
    at[qidi.lanSerial] = QStringLiteral("192.168.50.61");
    // Another Klipper printer took the old address.
    finders->moonrakerAtAddress[QStringLiteral("192.168.50.60")] =
        device(PrinterType::qidi, "Q-2", "192.168.50.60");
    // Both sweep results carry PrinterType::snapmaker, and the wanted one has its serial in a
    // different case than configured; only the serial decides which result is the printer.
    finders->moonrakerFound = {device(PrinterType::snapmaker, "Q-2", "192.168.50.60"),
                               device(PrinterType::snapmaker, "q-1", "192.168.50.61")};
    initialize();
    auto search = startTask(manager->searchForPrinter(QStringLiteral("q")));
    EXPECT_TRUE(finish(search));
    EXPECT_EQ(finders->calls, (QStringList{"moonrakerAt 192.168.50.60", "moonrakerSweep qidi"}));
    EXPECT_TRUE(logged(QStringLiteral("Moonraker sweep: Q-1 at 192.168.50.61")));
    ASSERT_TRUE(waitUntil([&] { return lanConnected("q"); }));
    EXPECT_EQ(storedIp("q"), QStringLiteral("192.168.50.61"));

    auto unknown = startTask(manager->searchForPrinter(QStringLiteral("nope")));
    EXPECT_FALSE(finish(unknown));
}

// moved is seeded at .21 but reported by SSDP at .71. same is reported at its saved address, but
// its first connect is set to fail. gone is reported nowhere, and fine connects normally. One
// discoverAndReconnect run must count three found, move one, reconnect one in place and report one
// as missing.
TEST_F(Relocation, DiscoverAndReconnectMovesRetriesAndReportsTheMissing) {
    seed({bambu("moved", "01P00A000000001", "192.168.50.21"),
          bambu("same", "01P00A000000002", "192.168.50.22"),
          bambu("gone", "01P00A000000003", "192.168.50.23"),
          bambu("fine", "01P00A000000004", "192.168.50.24")});
    at[QStringLiteral("01P00A000000001")] = QStringLiteral("192.168.50.71");
    failingConnects[QStringLiteral("01P00A000000002")] = 1;
    at[QStringLiteral("01P00A000000003")] = QStringLiteral("10.255.0.3");
    finders->scanTime = Duration(0);
    finders->ssdp = {device(PrinterType::bambu, "01P00A000000001", "192.168.50.71"),
                     device(PrinterType::bambu, "01P00A000000002", "192.168.50.22"),
                     device(PrinterType::bambu, "01P00A000000004", "192.168.50.24")};
    initialize();
    ASSERT_TRUE(waitUntil([&] { return lanConnected("fine"); }));
    ASSERT_EQ(adapters["same"]->calls.count(QStringLiteral("connect")), 1);
    auto run = startTask(manager->discoverAndReconnect());
    const DiscoverySummary summary = finish(run);
    EXPECT_LT(manual.monotonic(), Duration(15000)) << "the session's own retry is not due yet";
    EXPECT_EQ(summary.found, 3);
    ASSERT_EQ(summary.reconnected.size(), 1);
    EXPECT_EQ(summary.reconnected[0], std::make_pair(labelOf("moved"), QStringLiteral("192.168.50.71")));
    EXPECT_EQ(summary.reconnecting, QStringList{labelOf("same")});
    EXPECT_EQ(summary.notFound, QStringList{labelOf("gone")});
    EXPECT_EQ(status("gone"), PrinterSearchStatus::notFound);
    EXPECT_TRUE(
        logged(QStringLiteral("Printer 01P00A000000001 found by Discover Printers: 192.168.50.21 \u2192 "
                              "192.168.50.71 \u2014 reconnecting")));
    // The printer found where it was retried its connection at once.
    EXPECT_TRUE(waitUntil([&] { return lanConnected("same"); }));
    // The second connect for same happened while the clock was still below Duration(15000), so it
    // came from the discovery run.
    EXPECT_EQ(adapters["same"]->calls.count(QStringLiteral("connect")), 2);
    ASSERT_TRUE(waitUntil([&] { return lanConnected("moved"); }));
    // A full search was made for the missing one: the watch only searches it quickly from now on.
    finders->calls.clear();
    advanceWithEvents(manual, 60s);
    EXPECT_EQ(finders->count(QStringLiteral("scanBambuSubnet")), 0);
    EXPECT_GT(finders->count(QStringLiteral("bambuSsdp")), 0);
}

// Unbinding a notFound printer clears its search status, and no finder is called in the minute
// after, so the watch no longer tracks the printer.
TEST_F(Relocation, UnbindingForgetsTheOutage) {
    seed({bambu("a", "01P00A000000001", "192.168.50.21")});
    at[QStringLiteral("01P00A000000001")] = QStringLiteral("10.255.0.1");
    initialize();
    advanceWithEvents(manual, 40s);
    ASSERT_EQ(status("a"), PrinterSearchStatus::notFound);
    runTask(manager->unbindPrinter(QStringLiteral("a")));
    EXPECT_FALSE(status("a"));
    finders->calls.clear();
    advanceWithEvents(manual, 60s);
    EXPECT_TRUE(finders->calls.isEmpty());
}

namespace {

// The real finders, except that the Klipper sweep asks a fixed list of loopback hosts instead of
// the machine's subnets, and no interface is offered to anything else.
class LoopbackKlipperFinders : public RealDiscoveryFinders {
public:
    // Hands RealDiscoveryFinders an empty interface list and keeps the hosts to probe, in the
    // given order.
    explicit LoopbackKlipperFinders(QStringList hosts)
        : RealDiscoveryFinders(QList<LocalIPv4>{}), _hosts(hosts) {}
    // Hosts moonrakerSweep actually probed, in order; hosts in the skip set never appear.
    QStringList swept;

    // Probes each listed host that is not in skip with moonrakerAt, one after another, and returns
    // every device that answered. The token and progress arguments are ignored, so the sweep can
    // be neither cancelled nor report progress.
    QCoro::Task<QList<DiscoveredDevice>> moonrakerSweep(PrinterType type, QSet<QString> skip, DiscoveryToken,
                                                        ScanProgress) override {
        QList<DiscoveredDevice> found;
        for (const QString& host : _hosts) {
            if (skip.contains(host))
                continue;
            swept << host;
            const auto device = co_await moonrakerAt(host, type, QString());
            if (device)
                found << *device;
        }
        co_return found;
    }

private:
    QStringList _hosts;
};

// Builds its own manager over a CredentialStore backed by a FileStore in a temporary folder, next
// to a FakeMoonraker peer. Members are built in declaration order, so clockScope refers to an
// existing clock and the store's folder exists before the store.
struct KlipperRelocation : testing::Test {
    ManualClock manual;
    ManualClock::Scope clockScope{manual};
    ScopedEnv lanPort{"ROREDI_LAN_PORT", "0"};
    QTemporaryDir data;
    CredentialStore store{std::make_shared<FileStore>(data.path() + QStringLiteral("/settings.json")),
                          data.path()};
    FakeMoonraker peer;
    std::unique_ptr<RorediManager> manager;

    // Clears the shared AppLogger so log assertions see only this test's entries, and stops the
    // test if the fake peer cannot start.
    void SetUp() override {
        AppLogger::instance().clear();
        QString error;
        ASSERT_TRUE(peer.start(&error)) << error.toStdString();
    }
    // Stops the manager only if the test created one, destroys it, and then processes pending
    // events before the peer, store and temporary folder are destroyed after this body.
    ~KlipperRelocation() override {
        if (manager)
            runTask(manager->stopAll());
        manager.reset();
        processEvents();
    }
};

} // namespace

// The saved address belongs to a peer printer that is switched off. The serial is configured in
// upper case, while the moving peer reports it in lower case. The real watch must sweep both
// loopback hosts, match the serial and move the printer.
TEST_F(KlipperRelocation, TheWatchFollowsAPrinterToItsNewAddress) {
    const Json serial = Json{{"product_info", {{"serial_number", "sn-moving"}}}};
    // The printer's old address: another printer's, switched off.
    const QString oldAddress = peer.addPrinter(Json{{"id", "old"}, {"kind", "qidi"}});
    peer.setOnline(QStringLiteral("old"), false);
    const QString newAddress =
        peer.addPrinter(Json{{"id", "moving"}, {"kind", "qidi"}, {"systemInfo", serial}});
    ASSERT_NE(oldAddress, newAddress);

    PrinterConfig qidi;
    qidi.id = QStringLiteral("q");
    qidi.type = PrinterType::qidi;
    qidi.lanSerial = QStringLiteral("SN-MOVING");
    qidi.ipAddress = oldAddress;
    qidi.model = QStringLiteral("Plus4");
    runTask(store.savePrinters({qidi}));
    auto finders = std::make_shared<LoopbackKlipperFinders>(QStringList{oldAddress, newAddress});
    manager = std::make_unique<RorediManager>(store);
    manager->mjpegServer().setListenAddress(QHostAddress::LocalHost);
    manager->setDiscoveryFinders(finders);
    runTask(manager->initialize());

    // Virtual time for the watch, real time for the printer's answers.
    for (int i = 0; i < 1200 && !manager->runtimeFor(QStringLiteral("q")).lanConnected; ++i) {
        // Each round adds 100 ms of virtual time and then calls processEvents(20); up to 1200
        // rounds, ending once the printer is LAN-connected.
        manual.advance(100ms);
        processEvents(20);
    }
    ASSERT_TRUE(manager->runtimeFor(QStringLiteral("q")).lanConnected);
    EXPECT_EQ(manager->printers()[0].ipAddress, newAddress);
    EXPECT_EQ(runTask(store.loadPrinters())[0].ipAddress, newAddress);
    EXPECT_FALSE(manager->searchStatusFor(QStringLiteral("q")));
    // The sweep probed the dead old address too, before the new one.
    EXPECT_EQ(finders->swept, (QStringList{oldAddress, newAddress}));
    EXPECT_TRUE(AppLogger::instance()
                    .entries()
                    .join(QLatin1Char('\n'))
                    .contains(QStringLiteral("Printer SN-MOVING moved: ") + oldAddress +
                              QStringLiteral(" \u2192 ") + newAddress));
    peer.sync();
    // The moving peer must have served at least one request from the manager, read after
    // peer.sync().
    EXPECT_FALSE(peer.recordsOf(QStringLiteral("request"), QStringLiteral("moving")).isEmpty());
}
