/*
 * Keeps the cloud account, the printer list and the remembered LAN codes as JSON text under three
 * fixed keys of one SecureStore, and builds the private directories that hold per-printer key
 * files. open() gets the store from SettingsStoreSelector for the directory that
 * defaultDataDirectory() names, and keeps both. Every later load and save reads or writes that one
 * shared store. A missing key loads as an empty value rather than an error. Directories are
 * created with mode 0700 each time a path is asked for, so callers need no separate setup step.
 */
#include "platform/credential_store.h"

#include "core/roredi_error.h"
#include "platform/keychain_store.h"
#include "platform/settings_store_selector.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>

// Rejects empty names, "." and "..", and any name holding a slash, backslash, colon or control
// character, so an id such as "a/../b" or "C:x" cannot point outside keys/. For example "P1S-01"
// passes and ".." fails.
bool isSafePathComponent(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // Checks each UTF-16 unit; the test below 0x20 also catches line breaks and NUL.
    for (QChar c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() < 0x20)
            return false;
    return true;
}

// mkpath also creates missing parents, but only the last directory is set to 0700; parents keep
// the mode mkpath gave them.
void makePrivateDirectory(const QString& path) {
    if (!QDir().mkpath(path))
        throw RorediError(QStringLiteral("Could not create the folder ") + path);
    ::chmod(QFile::encodeName(path).constData(), 0700);
}

CredentialStore::CredentialStore(std::shared_ptr<SecureStore> store, QString dataDirectory)
    : _store(std::move(store)), _dataDirectory(std::move(dataDirectory)) {}

QString CredentialStore::defaultDataDirectory() {
    // A non-empty ROREDI_DATA_DIR wins and is normalized, so "/tmp//x/" becomes "/tmp/x".
    const QString overridden = qEnvironmentVariable("ROREDI_DATA_DIR");
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/brevant_roredi");
}

QCoro::Task<std::unique_ptr<CredentialStore>> CredentialStore::open() {
    SettingsStoreSelector::Options options;
    options.dataDirectory = defaultDataDirectory();
    options.fileRequested = qEnvironmentVariable("ROREDI_STORE") == QLatin1String("file");
    options.keychain = [] { return std::make_shared<KeychainStore>(); };
    // Copied before options is moved into select(), because options must not be read after the
    // move.
    const QString dataDir = options.dataDirectory;
    std::shared_ptr<SecureStore> store = co_await SettingsStoreSelector::select(std::move(options));
    co_return std::make_unique<CredentialStore>(store, dataDir);
}

QCoro::Task<Credentials> CredentialStore::loadCredentials() {
    Credentials credentials;
    // A missing key returns a default-constructed Credentials, not an error.
    const auto text = co_await _store->read(QString::fromLatin1(credentialsKey));
    if (!text)
        co_return credentials;
    const Json map = parseJson(*text, QStringLiteral("The stored Ostrel account"));
    credentials.email = jsonStringOr(map, "email");
    credentials.pin = jsonStringOr(map, "pin");
    // statusServer is always reset to the default, whatever the stored JSON holds.
    credentials.statusServer = Credentials::defaultStatusServer();
    co_return credentials;
}

QCoro::Task<void> CredentialStore::saveCredentials(Credentials credentials) {
    Json map = Json::object();
    map["email"] = toStd(credentials.email);
    map["pin"] = toStd(credentials.pin);
    // Saved for completeness, but loadCredentials never reads it back.
    map["statusServer"] = toStd(Credentials::defaultStatusServer());
    co_await _store->write(QString::fromLatin1(credentialsKey), dumpJsonText(map));
}

QCoro::Task<QList<PrinterConfig>> CredentialStore::loadPrinters() {
    QList<PrinterConfig> printers;
    const auto text = co_await _store->read(QString::fromLatin1(printersKey));
    if (!text)
        co_return printers;
    const Json list = parseJson(*text, QStringLiteral("The stored printer list"));
    // A stored object or string is an error, not an empty list; each array item is decoded by
    // PrinterConfig::fromJson.
    if (!list.is_array())
        throw RorediError(QStringLiteral("The stored printer list is not a JSON array"));
    for (const Json& item : list)
        printers.append(PrinterConfig::fromJson(item));
    co_return printers;
}

QCoro::Task<void> CredentialStore::savePrinters(QList<PrinterConfig> printers) {
    // The whole list replaces what was stored, so callers must pass every printer; the order is
    // kept.
    Json list = Json::array();
    for (const PrinterConfig& printer : printers)
        list.push_back(printer.toJson());
    co_await _store->write(QString::fromLatin1(printersKey), dumpJsonText(list));
}

// Returns the raw text; PrinterCredentialMemory does the JSON decoding.
QCoro::Task<std::optional<QString>> CredentialStore::readSetting() {
    co_return co_await _store->read(QString::fromLatin1(lanCredentialsKey));
}

QCoro::Task<void> CredentialStore::writeSetting(QString text) {
    co_await _store->write(QString::fromLatin1(lanCredentialsKey), text);
}

QString CredentialStore::dataDirectory() const {
    // Even this const getter creates the directory, and it raises RorediError when that fails.
    makePrivateDirectory(_dataDirectory);
    return _dataDirectory;
}

QString CredentialStore::keyFile(const QString& printerId, bool publicKey) const {
    // Validated before any directory is made, so a bad id creates nothing.
    if (!isSafePathComponent(printerId))
        throw RorediError(QStringLiteral("Invalid printer id \"%1\"").arg(printerId));
    // keys/ is made on its own so that it too gets 0700; creating only the printer directory would
    // leave keys/ with the default mode.
    makePrivateDirectory(dataDirectory() + QStringLiteral("/keys"));
    const QString dir = dataDirectory() + QStringLiteral("/keys/") + printerId;
    makePrivateDirectory(dir);
    // Only the path is returned; the .pem file itself is not created here.
    return dir + (publicKey ? QStringLiteral("/public.pem") : QStringLiteral("/private.pem"));
}
