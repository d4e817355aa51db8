/*
 * Runs a manager with fake drivers and a fake cloud, serves its LAN status report from the camera
 * server on a loopback port, and reads it over raw HTTP. The test pushes one printing snapshot to
 * a Bambu printer and leaves a Prusa printer without one. It then checks the JSON fields, the
 * derived progress and report age, and the camera path. Last, it checks that no credential,
 * account detail, address or key material appears in the report, the page or its script.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/manual_clock.h"
#include "ostrel/lan_mjpeg_server.h"
#include "platform/credential_store.h"
#include "platform/file_store.h"
#include "services/fake_printer_adapter.h"
#include "services/lan_status_report.h"
#include "services/roredi_manager.h"
#include "support/coro_test.h"
#include "support/fake_ostrel_cloud.h"
#include "support/raw_http_client.h"
#include "support/temp_env.h"

namespace {

// Distinctive secrets that can be searched for verbatim in the served bytes.
const char* kCode = "Code-7781-secret";
const char* kPrusaKey = "PrusaKey-4410-secret";
const Credentials kAccount{QStringLiteral("owner@example.com"), QStringLiteral("97310462"), QString()};

// A manager with fake drivers, a fake cloud and the status page served on a loopback port.
struct LanStatusFixture : testing::Test {
    ManualClock manual;
    ManualClock::Scope clockScope{manual};
    ScopedEnv lanPort{"ROREDI_LAN_PORT", "0"};
    QTemporaryDir data;
    CredentialStore store{std::make_shared<FileStore>(data.path() + QStringLiteral("/settings.json")),
                          data.path()};
    FakeOstrelCloud cloud;
    // Created in SetUp once the cloud is listening, since only then is its URL known; the variable
    // points the manager at the fake cloud.
    std::unique_ptr<ScopedEnv> statusServer;
    std::unique_ptr<RorediManager> manager;
    std::map<QString, FakePrinterAdapter*> adapters;

    void SetUp() override {
        QString error;
        // 3,600,000 ms is an hour, far longer than the test runs.
        cloud.pingIntervalMs = 3'600'000;
        ASSERT_TRUE(cloud.start(&error)) << error.toStdString();
        statusServer = std::make_unique<ScopedEnv>("ROREDI_STATUS_SERVER", cloud.url().toUtf8());
    }

    // Stops every session before the manager is destroyed, then drains the event loop so queued
    // events are handled while the fixture still exists.
    ~LanStatusFixture() override {
        if (manager)
            runTask(manager->stopAll());
        manager.reset();
        processEvents();
    }

    void start(const QList<PrinterConfig>& printers) {
        runTask(store.savePrinters(printers));
        runTask(store.saveCredentials(kAccount));
        manager = std::make_unique<RorediManager>(store);
        RorediManager* m = manager.get();
        m->mjpegServer().setListenAddress(QHostAddress::LocalHost);
        // The provider builds the report from the live manager and server on each request.
        m->mjpegServer().setStatusProvider([m] { return LanStatusReport::build(*m, m->mjpegServer()); });
        // Keeps a raw pointer to each driver by printer id so tests can push snapshots; ownership
        // passes to the manager through the returned unique_ptr.
        m->setAdapterFactory([this](const PrinterConfig& config, PrinterAdapterCallbacks cb) {
            auto fake = std::make_unique<FakePrinterAdapter>(std::move(cb));
            adapters[config.id] = fake.get();
            return fake;
        });
        runTask(m->initialize());
    }

    QByteArray get(const QByteArray& target) {
        RawHttpClient client;
        // Connects to the port the server actually bound, since the LAN port variable is 0, and
        // waits for the close so the whole body has arrived.
        EXPECT_TRUE(client.connectTo(manager->mjpegServer().boundPort()));
        client.get(target);
        EXPECT_TRUE(client.waitForClose());
        EXPECT_EQ(client.waitForStatus(), 200) << target.constData();
        return client.body();
    }
};

PrinterConfig bambu() {
    PrinterConfig c;
    c.id = QStringLiteral("b1");
    c.type = PrinterType::bambu;
    c.lanSerial = QStringLiteral("01S00C123456789");
    // Both printers use the loopback address, which the secret scan then requires to be absent
    // from the output.
    c.ipAddress = QStringLiteral("127.0.0.1");
    c.accessCredential = QString::fromLatin1(kCode);
    // Markup in the name checks that the report returns it unchanged in the JSON.
    c.name = QStringLiteral("Workshop <b>X1</b>");
    return c;
}

PrinterConfig prusa() {
    PrinterConfig c;
    c.id = QStringLiteral("p1");
    c.type = PrinterType::prusa;
    c.lanSerial = QStringLiteral("SN-PRUSA-1");
    c.ipAddress = QStringLiteral("127.0.0.1");
    c.accessCredential = QString::fromLatin1(kPrusaKey);
    // A username that must not leak either.
    c.prusaUsername = QStringLiteral("maker");
    return c;
}

} // namespace

TEST_F(LanStatusFixture, EveryPrinterWithItsStateAndCameraButNoSecret) {
    start({bambu(), prusa()});
    // Waits for the cloud link, then the cloud serial, then the camera feed under that serial,
    // because the camera path is built from it.
    ASSERT_TRUE(waitUntil([&] { return manager->connected(); }, 15000));
    ASSERT_TRUE(waitUntil([&] { return manager->printers()[0].cloudSerial.has_value(); }, 15000));
    const QString cloudSerial = *manager->printers()[0].cloudSerial;
    ASSERT_TRUE(waitUntil([&] { return manager->mjpegServer().feed(cloudSerial) != nullptr; }, 15000));

    PrinterRuntimeState printing;
    printing.ostrelStatusCode = OstrelStatus::printing;
    printing.reportedAt = appClock().now();
    printing.nozzleTemp = 219.6;
    printing.nozzleTarget = 220;
    printing.bedTemp = 59.9;
    printing.bedTarget = 60;
    printing.printSeconds = 600;
    printing.estimatedTime = 1800;
    printing.progressDetail = QStringLiteral("Layer 12 of 80");
    adapters[QStringLiteral("b1")]->sendSnapshot(printing);
    // Lets the snapshot pushed through the driver's callbacks reach the manager.
    processEvents(50);
    // Moving the clock 7 seconds past reportedAt gives the expected report age of 7.
    manual.advance(std::chrono::seconds(7));

    const QByteArray body = get("/api/status");
    const Json status = parseJson(body);
    EXPECT_EQ(status["app"], "Brevant Roredi");
    EXPECT_EQ(status["cloudConnected"], true);
    ASSERT_EQ(status["printers"].size(), 2u);
    const Json x1 = status["printers"][0];
    EXPECT_EQ(x1["id"], "b1");
    EXPECT_EQ(x1["name"], "Workshop <b>X1</b>");
    EXPECT_EQ(x1["family"], "Bambu");
    EXPECT_EQ(x1["connection"], "online");
    EXPECT_EQ(x1["status"], "Job Printing");
    EXPECT_EQ(x1["statusCode"], 3);
    EXPECT_EQ(x1["detail"], "Layer 12 of 80");
    // Elapsed over elapsed plus remaining: 600 / (600 + 1800) = 25 percent.
    EXPECT_EQ(x1["progressPercent"], 25);
    EXPECT_EQ(x1["printSeconds"], 600);
    EXPECT_EQ(x1["remainingSeconds"], 1800);
    EXPECT_EQ(x1["temperatures"], (Json{{"nozzle", 219.6},
                                        {"nozzleTarget", 220.0},
                                        {"bed", 59.9},
                                        {"bedTarget", 60.0},
                                        {"chamber", nullptr},
                                        {"chamberTarget", nullptr}}));
    EXPECT_EQ(x1["lastReportAgeSeconds"], 7);
    // The camera path uses the cloud serial, not the LAN serial.
    EXPECT_EQ(x1["camera"], toStd(QStringLiteral("/mjpeg/") + cloudSerial));

    // A printer without a report or a camera: its values are null, its name is its label.
    const Json mk4 = status["printers"][1];
    EXPECT_EQ(mk4["family"], "Prusa");
    EXPECT_EQ(mk4["name"], toStd(manager->printers()[1].label()));
    EXPECT_EQ(mk4["progressPercent"], nullptr);
    EXPECT_EQ(mk4["lastReportAgeSeconds"], nullptr);
    EXPECT_EQ(mk4["camera"], nullptr);

    // Nothing secret, nor where the printers are, in the report or the page.
    const QByteArray page = get("/") + get("/status.js");
    QByteArray privateKey;
    // Reads the key file the store keeps for b1, if any, so a slice of it can be searched for.
    QFile key(store.keyFile(QStringLiteral("b1"), false));
    if (key.open(QIODevice::ReadOnly))
        privateKey = key.readAll();
    // Each value is searched for in both the JSON and the page with its script: the two access
    // secrets, the account PIN and email, the printers' address, fixed markers and the Prusa
    // username.
    for (const QByteArray& secret :
         {QByteArray(kCode), QByteArray(kPrusaKey), kAccount.pin.toUtf8(), kAccount.email.toUtf8(),
          QByteArray("127.0.0.1"), QByteArray("PRIVATE KEY"), QByteArray("QX:"), QByteArray("maker")}) {
        EXPECT_FALSE(body.contains(secret)) << secret.constData();
        EXPECT_FALSE(page.contains(secret)) << secret.constData();
    }
    // An empty key would make the slice check pass trivially, so the key must exist.
    ASSERT_FALSE(privateKey.isEmpty()) << "the printer registered with its key";
    // Searches for the 40 bytes at offset 40 of the key file.
    EXPECT_FALSE(body.contains(privateKey.mid(40, 40)));
}
