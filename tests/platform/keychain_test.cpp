#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

#include "platform/credential_store.h"
#include "platform/keychain_store.h"
#include "platform/settings_store_selector.h"
#include "support/coro_test.h"
#include "support/temp_env.h"

namespace {

// A private session bus with an unlocked Secret Service keyring, for this test process only.
class KeyringSession {
public:
    KeyringSession() {
        // A bus without service directories: nothing else is ever activated as the Secret
        // Service, so the only keyring on it is the unlocked one started below.
        const QString configPath = _home.path() + QStringLiteral("/session-bus.conf");
        QFile config(configPath);
        if (!config.open(QIODevice::WriteOnly))
            return;
        config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                     "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        config.close();
        _bus.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
        if (!_bus.waitForStarted(5000))
            return;
        // The address may arrive in pieces on a busy machine: wait for the whole line.
        QElapsedTimer timer;
        timer.start();
        while (!_bus.canReadLine() && timer.elapsed() < 10000)
            _bus.waitForReadyRead(200);
        if (!_bus.canReadLine())
            return;
        _address = QString::fromUtf8(_bus.readLine()).trimmed();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), _home.path());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _address);
        _keyring.setProcessEnvironment(env);
        // The unlock password comes through a pipe that ends at once, as the daemon expects.
        _keyring.start(
            QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("printf %s test-password | exec gnome-keyring-daemon "
                                                  "--foreground --unlock --components=secrets")});
        if (!_keyring.waitForStarted(5000))
            return;
        _env = env;
        _ready = waitForSecretService(env);
    }
    ~KeyringSession() {
        stopKeyring();
        stop(_keyring);
        stop(_bus);
    }
    // Ends the keyring daemon (it leaves the process that started it); the bus stays, so the Secret
    // Service is simply gone.
    void stopKeyring() {
        if (_address.isEmpty())
            return;
        QProcess ask;
        ask.setProcessEnvironment(_env);
        ask.start(QStringLiteral("dbus-send"),
                  {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                   QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                   QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
                   QStringLiteral("string:org.freedesktop.secrets")});
        if (!ask.waitForFinished(5000))
            return;
        const QString reply = QString::fromUtf8(ask.readAllStandardOutput());
        const qint64 pid = reply.section(QStringLiteral("uint32 "), 1).trimmed().toLongLong();
        if (pid <= 1)
            return;
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        QElapsedTimer timer;
        timer.start();
        while (::kill(static_cast<pid_t>(pid), 0) == 0 && timer.elapsed() < 5000)
            QThread::msleep(20);
    }
    QByteArray address() const { return _address.toUtf8(); }
    bool started() const { return _ready && _keyring.state() == QProcess::Running; }

private:
    static void stop(QProcess& p) {
        if (p.state() == QProcess::NotRunning)
            return;
        p.terminate();
        if (!p.waitForFinished(3000))
            p.kill();
        p.waitForFinished(1000);
    }

    // True once the keyring owns the Secret Service name on the bus.
    static bool waitForSecretService(const QProcessEnvironment& env) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20000) {
            QProcess ask;
            ask.setProcessEnvironment(env);
            ask.start(QStringLiteral("dbus-send"),
                      {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                       QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                       QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                       QStringLiteral("string:org.freedesktop.secrets")});
            if (ask.waitForFinished(5000) && ask.readAllStandardOutput().contains("boolean true"))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    QTemporaryDir _home;
    QProcess _bus;
    QProcess _keyring;
    QString _address;
    QProcessEnvironment _env;
    bool _ready = false;
};

} // namespace

TEST(KeychainStoreTest, RealKeyringRoundTripAndIsChosenByTheStore) {
    KeyringSession session;
    ASSERT_TRUE(session.started()) << "dbus-daemon and gnome-keyring-daemon are needed";
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address());
    QTemporaryDir data;
    ScopedEnv dir("ROREDI_DATA_DIR", data.path().toUtf8());

    auto shared = std::make_shared<KeychainStore>(QStringLiteral("Brevant Roredi test"));
    KeychainStore& keychain = *shared;
    // The daemon takes a moment to claim its name on the bus.
    ASSERT_TRUE(waitUntil(
        [&] {
            try {
                runTask(SettingsStoreSelector::probe(shared));
                return true;
            } catch (const RorediError&) {
                return false;
            }
        },
        30000));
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
    // Nothing went to a settings file, and the choice is recorded.
    EXPECT_FALSE(QFile::exists(data.path() + QStringLiteral("/settings.json")));
    QFile marker(data.path() + QStringLiteral("/settings_store"));
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    EXPECT_EQ(marker.readAll(), QByteArray("keychain\n"));

    // The next start finds the settings again.
    auto again = runTask(CredentialStore::open());
    EXPECT_EQ(again->secureStore().describe(), QStringLiteral("keychain"));
    EXPECT_EQ(runTask(again->loadCredentials()).email, QStringLiteral("me@x.org"));

    // Without its Secret Service the keychain cannot be used: start-up fails rather than starting
    // from an empty settings file.
    session.stopKeyring();
    try {
        runTask(CredentialStore::open());
        ADD_FAILURE() << "opened the store without its keychain";
    } catch (const RorediError& e) {
        EXPECT_TRUE(e.message().startsWith(
            QStringLiteral("The settings are kept in the keychain, which cannot be used now: ")))
            << e.message().toStdString();
    }
    EXPECT_FALSE(QFile::exists(data.path() + QStringLiteral("/settings.json")));
}
