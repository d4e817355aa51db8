/*
 * Tests RorediManager's lifecycle over a CredentialStore in a temporary folder, with
 * FakePrinterAdapter drivers injected through setAdapterFactory and virtual time. Where a test
 * needs it, a FakeOstrelCloud runs, and its URL reaches the manager through ROREDI_STATUS_SERVER.
 * ManagerFixture keeps every driver the factory makes, both as a pointer per printer id and as a
 * journal that outlives the driver, so tests can prove that replaced drivers were disconnected.
 * SlowStore wraps a FileStore and can hold each write for a second of the manual clock, which lets
 * a test interleave slow saves with real-time cloud traffic. Each test seeds printers and
 * credentials and calls initialize(), and the destructor stops the manager.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "ostrel/lan_mjpeg_server.h"
#include "platform/credential_store.h"
#include "platform/file_store.h"
#include "services/fake_printer_adapter.h"
#include "services/roredi_manager.h"
#include "support/coro_test.h"
#include "support/fake_ostrel_cloud.h"
#include "support/pending_task.h"
#include "support/temp_env.h"

namespace {

// A protected store whose writes take a second of the process clock once `slow` is set, as a
// keychain answering over D-Bus does.
class SlowStore : public SecureStore {
public:
    explicit SlowStore(QString path) : _file(std::move(path)) {}
    // When true, each write waits one second on appClock before reaching the file; read and remove
    // are never delayed.
    bool slow = false;
    // Every write call counts, whether slow or not.
    int writes = 0;
    // Writes waiting for the clock now.
    int waiting = 0;

    QCoro::Task<std::optional<QString>> read(QString key) override { return _file.read(std::move(key)); }
    // waiting is raised only for the length of the sleep, so a test can advance the clock exactly
    // when a write is blocked; the value reaches the file only after the wait.
    QCoro::Task<void> write(QString key, QString value) override {
        ++writes;
        if (slow) {
            ++waiting;
            co_await appClock().sleep(1s);
            --waiting;
        }
        co_await _file.write(std::move(key), std::move(value));
    }
    QCoro::Task<void> remove(QString key) override { return _file.remove(std::move(key)); }
    QString describe() const override { return QStringLiteral("slow ") + _file.describe(); }

private:
    FileStore _file;
};

PrinterConfig record(const char* id, const char* serial) {
    PrinterConfig c;
    c.id = QString::fromUtf8(id);
    c.type = PrinterType::bambu;
    c.lanSerial = QString::fromUtf8(serial);
    c.ipAddress = QStringLiteral("127.0.0.1");
    c.accessCredential = QStringLiteral("12345678");
    return c;
}

// A manager over a file store in a temporary folder, fake drivers, a loopback camera server on a
// free port and virtual time.
struct ManagerFixture : testing::Test {
    ManualClock manual;
    ManualClock::Scope clockScope{manual};
    ScopedEnv lanPort{"ROREDI_LAN_PORT", "0"};
    QTemporaryDir data;
    std::shared_ptr<SlowStore> backend =
        std::make_shared<SlowStore>(data.path() + QStringLiteral("/settings.json"));
    CredentialStore store{backend, data.path()};
    std::unique_ptr<RorediManager> manager;
    // The newest driver per printer id; each raw pointer is valid only while the manager still
    // owns that driver.
    std::map<QString, FakePrinterAdapter*> adapters;
    // Printer ids whose drivers get 100 queued connect failures.
    QStringList failingPrinters;
    // Drivers that fail to close, and that take a second to close.
    bool failingDisconnects = false;
    std::optional<Duration> disconnectDelay;
    // The call journal of every driver made, in order; journals outlive their drivers.
    std::vector<std::pair<QString, std::shared_ptr<QStringList>>> journals;
    FakeOstrelCloud cloud;
    // Keeps ROREDI_STATUS_SERVER pointed at the fake cloud for the rest of the test once
    // startCloud has run.
    std::unique_ptr<ScopedEnv> server;

    // Tests call this before seed and initialize(); the ping interval is set to 3,600,000 ms, one
    // hour, before the cloud starts.
    void startCloud() {
        QString error;
        cloud.pingIntervalMs = 3'600'000;
        ASSERT_TRUE(cloud.start(&error)) << error.toStdString();
        server = std::make_unique<ScopedEnv>("ROREDI_STATUS_SERVER", cloud.url().toUtf8());
    }

    void seed(const QList<PrinterConfig>& printers, const Credentials& credentials) {
        runTask(store.savePrinters(printers));
        runTask(store.saveCredentials(credentials));
    }

    // Builds a fresh manager each time, so a test can reset manager and call this again to start
    // over from stored data. The factory reads failingPrinters, failingDisconnects and
    // disconnectDelay when each driver is created, not when initialize() runs.
    void initialize() {
        manager = std::make_unique<RorediManager>(store);
        manager->mjpegServer().setListenAddress(QHostAddress::LocalHost);
        manager->setAdapterFactory([this](const PrinterConfig& config, PrinterAdapterCallbacks cb) {
            auto fake = std::make_unique<FakePrinterAdapter>(std::move(cb));
            if (failingPrinters.contains(config.id))
                for (int i = 0; i < 100; ++i)
                    fake->connectFailures.push_back(
                        std::make_exception_ptr(RorediError(QStringLiteral("no route"))));
            if (failingDisconnects)
                fake->disconnectFailure = std::make_exception_ptr(RorediError(QStringLiteral("stuck")));
            fake->disconnectDelay = disconnectDelay;
            journals.emplace_back(config.id, fake->journal);
            adapters[config.id] = fake.get();
            return fake;
        });
        runTask(manager->initialize());
    }

    // Stops the manager if one exists, destroys it, and then processes pending events before the
    // cloud, store and temporary folder are destroyed.
    ~ManagerFixture() override {
        if (manager)
            runTask(manager->stopAll());
        manager.reset();
        processEvents();
    }
};

const Credentials account{QStringLiteral("me@example.com"), QStringLiteral("2468"), QString()};

} // namespace

// Without credentials the summary asks for them; after saving credentials and building a new
// manager with no printers, it asks for a printer instead.
TEST_F(ManagerFixture, SummaryTextsBeforeAnyConnection) {
    initialize();
    EXPECT_EQ(manager->cloudStatusSummary(),
              QStringLiteral("Not connected \u2014 no Ostrel Cloud credentials. Add "
                             "your account email and PIN under Credentials."));
    runTask(store.saveCredentials(account));
    manager.reset();
    initialize();
    EXPECT_EQ(
        manager->cloudStatusSummary(),
        QStringLiteral("Not connected \u2014 credentials saved, but no printers added yet. Add a printer to "
                       "bring the bridge online."));
}

// Expected macs keep the QX prefix, followed by the serial's last ten characters in pairs:
// 01S00C123456789 ends in C123456789 and gives QX:C1:23:45:67:89. initialize() rewrites both the
// stale mac of a and the unset one of b in storage.
TEST_F(ManagerFixture, InitializeFixesRegistrationMacsAndSavesOnce) {
    PrinterConfig stale = record("a", "01S00C123456789");
    stale.mac = QStringLiteral("QX:00:00:00:00:00");
    seed({stale, record("b", "01S00C987654321")}, Credentials{});
    initialize();
    const auto saved = runTask(store.loadPrinters());
    EXPECT_EQ(saved[0].mac, QStringLiteral("QX:C1:23:45:67:89"));
    EXPECT_EQ(saved[1].mac, QStringLiteral("QX:C9:87:65:43:21"));
    EXPECT_EQ(manager->printers().size(), 2);
    // Without an account every printer stays LAN-only and asks for credentials.
    ASSERT_TRUE(waitUntil([&] { return manager->runtimeFor(QStringLiteral("b")).lanConnected; }));
    EXPECT_EQ(manager->runtimeFor(QStringLiteral("b")).cloudError,
              QStringLiteral("Ostrel Cloud email and PIN not configured \u2014 open Credentials"));
    EXPECT_EQ(manager->cloudStatusSummary(),
              QStringLiteral(
                  "Not connected \u2014 no Ostrel Cloud credentials. Add your account email and PIN under "
                  "Credentials."));
}

// bad's driver fails every connect, yet good reaches online and the cloud summary reads connected.
TEST_F(ManagerFixture, OnePrinterFailingNeverDisturbsAnother) {
    startCloud();
    seed({record("bad", "01S00C000000001"), record("good", "01S00C000000002")}, account);
    failingPrinters << QStringLiteral("bad");
    initialize();
    ASSERT_TRUE(waitUntil([&] { return manager->connected(); }, 15000));
    EXPECT_EQ(manager->runtimeFor(QStringLiteral("good")).state, RorediConnectionState::online);
    EXPECT_EQ(manager->runtimeFor(QStringLiteral("bad")).state, RorediConnectionState::offline);
    EXPECT_TRUE(
        manager->cloudStatusSummary().startsWith(QStringLiteral("Connected to Ostrel Cloud (127.0.0.1).")));
    // The failing printer keeps retrying on its own.
    manual.advance(15s);
    // The initial connect plus one retry within 15 s of virtual time give two connect calls, and
    // good stays online meanwhile.
    EXPECT_EQ(adapters[QStringLiteral("bad")]->calls.count(QStringLiteral("connect")), 2);
    EXPECT_EQ(manager->runtimeFor(QStringLiteral("good")).state, RorediConnectionState::online);
}

// Saving unchanged credentials while connected returns false and sends no new hello. After a
// forced cloud disconnect, the same credentials return true and reconnect. Credentials without a
// PIN return true and are stored and logged, but leave the manager disconnected.
TEST_F(ManagerFixture, SavingCredentialsReconnectsOnlyWhenNeeded) {
    startCloud();
    seed({record("p", "01S00C000000003")}, account);
    initialize();
    ASSERT_TRUE(waitUntil([&] { return manager->connected(); }, 15000));
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("hello"), 1));
    processEvents(100);
    const int hellos = cloud.events(QStringLiteral("hello")).size();
    EXPECT_FALSE(runTask(manager->saveCredentials(account))) << "unchanged while connected: nothing to do";
    processEvents(100);
    EXPECT_EQ(cloud.events(QStringLiteral("hello")).size(), hellos);

    // Nothing connected: the same credentials reconnect every session.
    cloud.configure(Json{{"connect", "reject"}});
    // Connects are rejected while the session is dropped, and accepted again before
    // saveCredentials runs.
    runTask(manager->session(QStringLiteral("p"))->disconnectCloud());
    EXPECT_FALSE(manager->connected());
    cloud.configure(Json{{"connect", "accept"}});
    EXPECT_TRUE(runTask(manager->saveCredentials(account)));
    EXPECT_TRUE(waitUntil([&] { return manager->connected(); }, 15000));
    EXPECT_TRUE(cloud.waitForEvents(QStringLiteral("hello"), hellos + 1));

    // Saving without a PIN is logged, stored all the same, and the sessions ask for credentials.
    AppLogger::instance().clear();
    EXPECT_TRUE(runTask(manager->saveCredentials(Credentials{account.email, QString(), QString()})));
    EXPECT_TRUE(AppLogger::instance()
                    .entries()
                    .join(QLatin1Char('\n'))
                    .contains(QStringLiteral(
                        "Cannot save Ostrel Cloud credentials: email and PIN are both required")));
    EXPECT_EQ(runTask(store.loadCredentials()).pin, QString());
    EXPECT_FALSE(manager->connected());
    EXPECT_EQ(manager->cloudStatusSummary(),
              QStringLiteral("Not connected \u2014 no Ostrel Cloud credentials. Add "
                             "your account email and PIN under Credentials."));
}

// No cloud listens on port 9 and every driver connect fails, so right after initialize() the
// summary reads as connecting. After stopAll, the diagnostics still list the printer, with null
// report ages and without the error or search keys.
TEST_F(ManagerFixture, ConnectingSummaryAndDiagnosticsOfAPrinterWithoutSession) {
    seed({record("p", "01S00C000000004")}, account);
    // No cloud listens on this address; the session keeps trying.
    ScopedEnv unreachable("ROREDI_STATUS_SERVER", "http://127.0.0.1:9");
    manager = std::make_unique<RorediManager>(store);
    manager->mjpegServer().setListenAddress(QHostAddress::LocalHost);
    // The driver is never created: the printer has no LAN link and no cloud error yet.
    manager->setAdapterFactory([](const PrinterConfig&, PrinterAdapterCallbacks cb) {
        auto fake = std::make_unique<FakePrinterAdapter>(std::move(cb));
        for (int i = 0; i < 10; ++i)
            fake->connectFailures.push_back(std::make_exception_ptr(RorediError(QStringLiteral("down"))));
        return fake;
    });
    runTask(manager->initialize());
    EXPECT_EQ(manager->cloudStatusSummary(), QStringLiteral("Connecting to Ostrel Cloud\u2026"));
    runTask(manager->stopAll());
    const Json d = manager->diagnosticsSnapshot();
    ASSERT_EQ(d["printers"].size(), 1u);
    const Json p = d["printers"][0];
    EXPECT_EQ(p["serial"], "01S00C000000004");
    EXPECT_EQ(p["model"], "Bambu");
    EXPECT_EQ(p["type"], "bambu");
    EXPECT_TRUE(p["lastPrinterReportAgeSeconds"].is_null());
    EXPECT_TRUE(p["lastSnapshotUploadAgeSeconds"].is_null());
    EXPECT_FALSE(p.contains("lastSnapshotFailure"));
    EXPECT_FALSE(p.contains("cloudError"));
    EXPECT_FALSE(p.contains("cloudKeyRejected"));
    EXPECT_FALSE(p.contains("search"));
    EXPECT_EQ(d["app"], "Brevant Roredi");
    EXPECT_TRUE(d["openFiles"].contains("pressure"));
}

// Unbinding a cloud-connected printer sends unregister to the cloud, drops its session, saves a
// list holding only q, and resets its runtime state to empty.
TEST_F(ManagerFixture, UnbindUnregistersRemovesAndSaves) {
    startCloud();
    seed({record("p", "01S00C000000005"), record("q", "01S00C000000006")}, account);
    initialize();
    ASSERT_TRUE(waitUntil(
        [&] {
            return manager->session(QStringLiteral("p")) &&
                   manager->session(QStringLiteral("p"))->isCloudConnected();
        },
        15000));
    runTask(manager->unbindPrinter(QStringLiteral("p")));
    EXPECT_TRUE(cloud.waitForEvents(QStringLiteral("unregister"), 1));
    EXPECT_EQ(manager->session(QStringLiteral("p")), nullptr);
    const auto saved = runTask(store.loadPrinters());
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0].id, QStringLiteral("q"));
    EXPECT_EQ(manager->runtimeFor(QStringLiteral("p")), PrinterRuntimeState::empty());
}

// The cloud deletes the registered serial. reconnectCloud must then register again and save the
// new serial through a store whose writes each wait one second of virtual time.
TEST_F(ManagerFixture, ADeletedPrinterRegistersAgainSavesAndComesBackOnline) {
    startCloud();
    seed({record("p", "01S00C000000007")}, account);
    initialize();
    ASSERT_TRUE(waitUntil([&] { return manager->connected(); }, 15000));
    const QString oldSerial = manager->printers()[0].cloudSerial.value_or(QString());
    ASSERT_FALSE(oldSerial.isEmpty());

    // The cloud deleted the printer; saving the printer list now takes a while.
    cloud.deletePrinter(oldSerial);
    backend->slow = true;
    auto reconnect = startTask(manager->reconnectCloud());
    // Time moves only to finish a waiting write; the cloud answers in real time meanwhile.
    for (int i = 0; i < 1000 && !(reconnect.done() && manager->connected()); ++i) {
        // The clock moves only while a write is blocked, for at most 1000 rounds of
        // processEvents(10).
        if (backend->waiting > 0)
            manual.advance(1s);
        processEvents(10);
    }
    ASSERT_TRUE(reconnect.done());
    EXPECT_TRUE(manager->connected());
    backend->slow = false;

    const auto saved = runTask(store.loadPrinters());
    ASSERT_EQ(saved.size(), 1);
    ASSERT_TRUE(saved[0].cloudSerial.has_value());
    EXPECT_NE(*saved[0].cloudSerial, oldSerial);
    EXPECT_FALSE(saved[0].cloudSerial->contains(QStringLiteral("-DELETED-")));
    EXPECT_TRUE(saved[0].registered);
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("hello"), 3));
    const Json hello = cloud.events(QStringLiteral("hello")).last();
    EXPECT_EQ(toQ(hello["payload"]["serialNumber"]), *saved[0].cloudSerial);
    EXPECT_TRUE(hello["verified"].get<bool>());
    const PrinterRuntimeState state = manager->runtimeFor(QStringLiteral("p"));
    EXPECT_EQ(state.state, RorediConnectionState::online);
    EXPECT_FALSE(state.cloudError.has_value());

    // The next start says hello with the saved serial: no further registration.
    runTask(manager->restartAll());
    ASSERT_TRUE(waitUntil([&] { return manager->connected(); }, 15000));
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("hello"), 4));
    // One register came from the first start and one after the deletion; the restart adds none.
    EXPECT_EQ(cloud.events(QStringLiteral("register")).size(), 2);
}

// Every driver's disconnect throws. restartAll must still close both drivers, log both failures
// and build new sessions, and unbind and stopAll must finish too.
TEST_F(ManagerFixture, StoppingCompletesWhenDriversFailToClose) {
    seed({record("a", "01S00C000000008"), record("b", "01S00C000000009")}, Credentials{});
    failingDisconnects = true;
    initialize();
    ASSERT_TRUE(waitUntil([&] { return manager->runtimeFor(QStringLiteral("b")).lanConnected; }));
    AppLogger::instance().clear();

    runTask(manager->restartAll());
    // Two printers, each with an original and a restarted driver, make four journals; the first
    // two are the originals.
    ASSERT_EQ(journals.size(), 4u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(journals[i].second->contains(QStringLiteral("disconnect")))
            << journals[i].first.toStdString();
    EXPECT_NE(manager->session(QStringLiteral("a")), nullptr) << "restarted after a failed close";
    EXPECT_NE(manager->session(QStringLiteral("b")), nullptr);
    EXPECT_EQ(AppLogger::instance()
                  .entries()
                  .filter(QStringLiteral("closing the printer link failed: stuck"))
                  .size(),
              2);

    runTask(manager->unbindPrinter(QStringLiteral("a")));
    EXPECT_EQ(manager->session(QStringLiteral("a")), nullptr);
    const auto saved = runTask(store.loadPrinters());
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0].id, QStringLiteral("b"));

    runTask(manager->stopAll());
    // After stopAll, all four journals record a disconnect, the restarted drivers' included.
    for (const auto& [id, journal] : journals)
        EXPECT_TRUE(journal->contains(QStringLiteral("disconnect"))) << id.toStdString();
    EXPECT_EQ(manager->runtimeFor(QStringLiteral("b")), PrinterRuntimeState::empty());
}

// Drivers take one second to close. Three restarts start together and a fourth one second later.
// In the end every driver except the live one must have been disconnected, and the live one must
// not.
TEST_F(ManagerFixture, OverlappingRestartsNeverLeaveASessionUnstopped) {
    seed({record("p", "01S00C000000010")}, Credentials{});
    disconnectDelay = 1s;
    initialize();
    auto r1 = startTask(manager->restartAll());
    auto r2 = startTask(manager->restartAll());
    auto r3 = startTask(manager->restartAll());
    manual.advance(1s);
    auto r4 = startTask(manager->restartAll());
    // Up to 20 rounds of advanceWithEvents over one second each, ending once all four restarts are
    // done.
    for (int i = 0; i < 20 && !(r1.done() && r2.done() && r3.done() && r4.done()); ++i)
        advanceWithEvents(manual, 1s, 250ms);
    ASSERT_TRUE(r1.done() && r2.done() && r3.done() && r4.done());
    RorediSession* live = manager->session(QStringLiteral("p"));
    ASSERT_NE(live, nullptr);
    ASSERT_NE(live->adapter(), nullptr);
    auto* liveAdapter = dynamic_cast<FakePrinterAdapter*>(live->adapter());
    ASSERT_NE(liveAdapter, nullptr);
    int unstopped = 0;
    for (const auto& [id, journal] : journals)
        if (journal != liveAdapter->journal && !journal->contains(QStringLiteral("disconnect")))
            ++unstopped;
    EXPECT_EQ(unstopped, 0) << journals.size() << " drivers made";
    EXPECT_FALSE(liveAdapter->journal->contains(QStringLiteral("disconnect")));
    liveAdapter->disconnectDelay.reset(); // the fixture stops it without moving the clock
}
