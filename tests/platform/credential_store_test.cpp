#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "platform/credential_store.h"
#include "platform/file_store.h"
#include "platform/printer_credential_memory.h"
#include "support/coro_test.h"
#include "support/temp_env.h"

namespace {

struct StoreFixture : testing::Test {
    QTemporaryDir tmp;
    std::shared_ptr<FileStore> backend =
        std::make_shared<FileStore>(tmp.path() + QStringLiteral("/settings.json"));
    CredentialStore store{backend, tmp.path()};
};

PrinterConfig bambu(const QString& id) {
    PrinterConfig c;
    c.id = id;
    c.type = PrinterType::bambu;
    c.lanSerial = QStringLiteral("01P00A123456789");
    c.ipAddress = QStringLiteral("192.168.1.20");
    c.accessCredential = QStringLiteral("12345678");
    return c;
}

} // namespace

TEST_F(StoreFixture, FreshInstallationHasNoValidAccountAndNoPrinters) {
    const Credentials c = runTask(store.loadCredentials());
    EXPECT_FALSE(c.isValid());
    EXPECT_EQ(c.statusServer, Credentials::defaultStatusServer());
    EXPECT_TRUE(runTask(store.loadPrinters()).isEmpty());
    EXPECT_FALSE(runTask(store.readSetting()).has_value());
}

TEST_F(StoreFixture, CredentialsAlwaysUseTheBuiltInStatusServer) {
    runTask(store.saveCredentials(Credentials{QStringLiteral("me@x.org"), QStringLiteral("4321"),
                                              QStringLiteral("https://elsewhere.example")}));
    const auto raw = runTask(backend->read(QStringLiteral("ostrel_credentials")));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(Json::parse(raw->toStdString())["statusServer"],
              Credentials::defaultStatusServer().toStdString());
    runTask(backend->write(QStringLiteral("ostrel_credentials"),
                           QStringLiteral(R"({"email":"me@x.org","statusServer":"https://evil.example"})")));
    const Credentials c = runTask(store.loadCredentials());
    EXPECT_EQ(c.email, QStringLiteral("me@x.org"));
    EXPECT_EQ(c.pin, QString());
    EXPECT_EQ(c.statusServer, Credentials::defaultStatusServer());
}

TEST_F(StoreFixture, PrinterListRoundTripsInOrderAndCorruptListsFail) {
    QList<PrinterConfig> printers{bambu(QStringLiteral("b")), bambu(QStringLiteral("a"))};
    printers[1].type = PrinterType::snapmaker;
    printers[1].name = QStringLiteral("U1");
    runTask(store.savePrinters(printers));
    EXPECT_EQ(runTask(store.loadPrinters()), printers);

    for (const char* corrupt :
         {"not json", "{}", R"([{"id":"x"}])",
          R"([{"id":"x","type":"ultimaker","lanSerial":"","ipAddress":"","accessCredential":""}])"}) {
        runTask(backend->write(QStringLiteral("configured_printers"), QString::fromUtf8(corrupt)));
        EXPECT_THROW(runTask(store.loadPrinters()), RorediError) << corrupt;
    }
}

TEST_F(StoreFixture, KeyFilesLiveInPrivatePerPrinterDirectories) {
    const QString pub = store.keyFile(QStringLiteral("p1"), true);
    const QString priv = store.keyFile(QStringLiteral("p1"), false);
    EXPECT_EQ(pub, tmp.path() + QStringLiteral("/keys/p1/public.pem"));
    EXPECT_EQ(priv, tmp.path() + QStringLiteral("/keys/p1/private.pem"));
    struct stat st {};
    ::stat(QFile::encodeName(tmp.path() + QStringLiteral("/keys/p1")).constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* bad : {"", "..", "../x", "a/b", "."})
        EXPECT_THROW(store.keyFile(QString::fromUtf8(bad), true), RorediError) << bad;
}

TEST(StoreSelection, FileStoreWhenAskedAndDataDirectoryFromEnvironment) {
    QTemporaryDir tmp;
    ScopedEnv store("ROREDI_STORE", "file");
    ScopedEnv dir("ROREDI_DATA_DIR", (tmp.path() + QStringLiteral("/roredi")).toUtf8());
    auto opened = runTask(CredentialStore::open());
    EXPECT_EQ(opened->dataDirectory(), tmp.path() + QStringLiteral("/roredi"));
    EXPECT_EQ(opened->secureStore().describe(),
              QStringLiteral("file ") + tmp.path() + QStringLiteral("/roredi/settings.json"));
}

TEST(StoreSelection, FallsBackToTheFileStoreWithOneWarningWithoutAKeychain) {
    QTemporaryDir tmp;
    ScopedEnv dir("ROREDI_DATA_DIR", tmp.path().toUtf8());
    // No session bus: the keychain cannot work.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.path().toUtf8() + "/no-bus");
    ScopedEnv display("DISPLAY", "");
    AppLogger::instance().clear();
    auto opened = runTask(CredentialStore::open());
    EXPECT_TRUE(opened->secureStore().describe().startsWith(QStringLiteral("file ")));
    int warnings = 0;
    for (const QString& line : AppLogger::instance().entries())
        warnings += line.contains(QStringLiteral("[WARN]")) &&
                    line.contains(QStringLiteral("only this user can read"));
    EXPECT_EQ(warnings, 1);
}

TEST_F(StoreFixture, RememberedCodesReplaceBySerialAndAddress) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    PrinterCredentialMemory memory(store);
    runTask(memory.remember(QStringLiteral(" S1 "), QStringLiteral("10.0.0.1"), QStringLiteral(" code1 ")));
    runTask(memory.remember(QStringLiteral("S2"), QStringLiteral("10.0.0.2"), QStringLiteral("code2")));
    runTask(memory.remember(QStringLiteral("S3"), QString(), QStringLiteral("code3")));
    runTask(
        memory.remember(QStringLiteral(""), QStringLiteral("10.0.0.9"), QStringLiteral("x"))); // no serial
    runTask(
        memory.remember(QStringLiteral("S9"), QStringLiteral("10.0.0.9"), QStringLiteral(" "))); // no code
    ASSERT_EQ(runTask(memory.loadAll()).size(), 3);
    EXPECT_EQ(runTask(memory.findBySerial(QStringLiteral("S1")))->accessCode, QStringLiteral("code1"));
    EXPECT_EQ(runTask(memory.findBySerial(QStringLiteral("S1")))->savedAt, manual.now());

    // Same address as S1 and same serial as S2: both older entries go.
    runTask(memory.remember(QStringLiteral("S2"), QStringLiteral("10.0.0.1"), QStringLiteral("code2b")));
    auto all = runTask(memory.loadAll());
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].lanSerial, QStringLiteral("S3"));
    EXPECT_EQ(all[1].accessCode, QStringLiteral("code2b"));
    EXPECT_FALSE(runTask(memory.findBySerial(QStringLiteral("S1"))).has_value());
    EXPECT_EQ(runTask(memory.findByIp(QStringLiteral(" 10.0.0.1")))->lanSerial, QStringLiteral("S2"));

    // A blank address removes only by serial.
    runTask(memory.remember(QStringLiteral("S4"), QString(), QStringLiteral("code4")));
    EXPECT_EQ(runTask(memory.loadAll()).size(), 3);
    EXPECT_FALSE(runTask(memory.findByIp(QString())).has_value());
    EXPECT_FALSE(runTask(memory.findBySerial(QStringLiteral("  "))).has_value());
}

TEST_F(StoreFixture, RememberedListDropsEntriesWithoutSerialOrCode) {
    runTask(store.writeSetting(QStringLiteral(
        R"([{"lanSerial":"A","accessCode":"1"},{"lanSerial":"","accessCode":"2"},{"lanSerial":"C"},7,{"accessCode":"x"}])")));
    PrinterCredentialMemory memory(store);
    const auto all = runTask(memory.loadAll());
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all[0].lanSerial, QStringLiteral("A"));
}
