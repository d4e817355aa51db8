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
#include "support/temp_env.h"

namespace {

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
    std::shared_ptr<FileStore> backend =
        std::make_shared<FileStore>(data.path() + QStringLiteral("/settings.json"));
    CredentialStore store{backend, data.path()};
    std::unique_ptr<RorediManager> manager;
    std::map<QString, FakePrinterAdapter*> adapters;
    QStringList failingPrinters;
    FakeOstrelCloud cloud;
    std::unique_ptr<ScopedEnv> server;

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

    void initialize() {
        manager = std::make_unique<RorediManager>(store);
        manager->mjpegServer().setListenAddress(QHostAddress::LocalHost);
        manager->setAdapterFactory([this](const PrinterConfig& config, PrinterAdapterCallbacks cb) {
            auto fake = std::make_unique<FakePrinterAdapter>(std::move(cb));
            if (failingPrinters.contains(config.id))
                for (int i = 0; i < 100; ++i)
                    fake->connectFailures.push_back(
                        std::make_exception_ptr(RorediError(QStringLiteral("no route"))));
            adapters[config.id] = fake.get();
            return fake;
        });
        runTask(manager->initialize());
    }

    ~ManagerFixture() override {
        if (manager)
            runTask(manager->stopAll());
        manager.reset();
        processEvents();
    }
};

const Credentials account{QStringLiteral("me@example.com"), QStringLiteral("2468"), QString()};

} // namespace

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
    EXPECT_EQ(adapters[QStringLiteral("bad")]->calls.count(QStringLiteral("connect")), 2);
    EXPECT_EQ(manager->runtimeFor(QStringLiteral("good")).state, RorediConnectionState::online);
}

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
