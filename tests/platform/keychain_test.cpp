#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include "platform/credential_store.h"
#include "platform/keychain_store.h"
#include "support/coro_test.h"
#include "support/temp_env.h"

namespace {

// A private session bus with an unlocked Secret Service keyring, for this test process only.
class KeyringSession {
public:
    KeyringSession() {
        _bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                   QStringLiteral("--print-address=1")});
        if (!_bus.waitForStarted(5000) || !_bus.waitForReadyRead(5000))
            return;
        _address = QString::fromUtf8(_bus.readLine()).trimmed();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), _home.path());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _address);
        _keyring.setProcessEnvironment(env);
        _keyring.start(QStringLiteral("gnome-keyring-daemon"),
                       {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                        QStringLiteral("--components=secrets")});
        if (!_keyring.waitForStarted(5000))
            return;
        _keyring.write("test-password");
        _keyring.closeWriteChannel();
    }
    ~KeyringSession() {
        for (QProcess* p : {&_keyring, &_bus}) {
            p->terminate();
            if (!p->waitForFinished(3000))
                p->kill();
            p->waitForFinished(1000);
        }
    }
    QByteArray address() const { return _address.toUtf8(); }
    bool started() const { return !_address.isEmpty() && _keyring.state() == QProcess::Running; }

private:
    QTemporaryDir _home;
    QProcess _bus;
    QProcess _keyring;
    QString _address;
};

} // namespace

TEST(KeychainStoreTest, RealKeyringRoundTripAndIsChosenByTheStore) {
    KeyringSession session;
    ASSERT_TRUE(session.started()) << "dbus-daemon and gnome-keyring-daemon are needed";
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address());
    QTemporaryDir data;
    ScopedEnv dir("ROREDI_DATA_DIR", data.path().toUtf8());

    KeychainStore keychain(QStringLiteral("Brevant Roredi test"));
    // The daemon takes a moment to claim its name on the bus.
    ASSERT_TRUE(waitUntil([&] { return runTask(keychain.works()); }, 10000));
    runTask(keychain.write(QStringLiteral("configured_printers"), QStringLiteral("[]")));
    EXPECT_EQ(runTask(keychain.read(QStringLiteral("configured_printers"))), QStringLiteral("[]"));
    EXPECT_FALSE(runTask(keychain.read(QStringLiteral("never_written"))).has_value());
    runTask(keychain.remove(QStringLiteral("configured_printers")));
    EXPECT_FALSE(runTask(keychain.read(QStringLiteral("configured_printers"))).has_value());

    auto store = runTask(CredentialStore::open());
    EXPECT_EQ(store->secureStore().describe(), QStringLiteral("keychain"));
    runTask(
        store->saveCredentials(Credentials{QStringLiteral("me@x.org"), QStringLiteral("2468"), QString()}));
    EXPECT_EQ(runTask(store->loadCredentials()).pin, QStringLiteral("2468"));
    // Nothing went to a settings file.
    EXPECT_FALSE(QFile::exists(data.path() + QStringLiteral("/settings.json")));
}
