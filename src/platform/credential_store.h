#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/credentials.h"
#include "core/printer_config.h"
#include "platform/secure_store.h"

// Reads and writes everything the user set: the cloud account, the printer list and the
// remembered LAN codes (in the protected store), and hands out the per-user data directory.
class CredentialStore {
public:
    static constexpr const char* printersKey = "configured_printers";
    static constexpr const char* credentialsKey = "ostrel_credentials";
    static constexpr const char* lanCredentialsKey = "saved_lan_credentials";

    CredentialStore(std::shared_ptr<SecureStore> store, QString dataDirectory);

    // The store that holds the settings of the data directory (see SettingsStoreSelector): the one
    // recorded there, else the one chosen now. Raises when the recorded store cannot be used.
    static QCoro::Task<std::unique_ptr<CredentialStore>> open();

    QCoro::Task<Credentials> loadCredentials();
    QCoro::Task<void> saveCredentials(Credentials credentials);
    QCoro::Task<QList<PrinterConfig>> loadPrinters();
    QCoro::Task<void> savePrinters(QList<PrinterConfig> printers);
    QCoro::Task<std::optional<QString>> readSetting();
    QCoro::Task<void> writeSetting(QString text);

    // Created with its parents (mode 0700) when missing.
    QString dataDirectory() const;
    // keys/<printer id>/public.pem or private.pem; the directory is created (0700) when missing.
    QString keyFile(const QString& printerId, bool publicKey) const;

    // ROREDI_DATA_DIR, else the per-user application data directory joined with "brevant_roredi".
    static QString defaultDataDirectory();

    SecureStore& secureStore() const { return *_store; }

private:
    std::shared_ptr<SecureStore> _store;
    QString _dataDirectory;
};

// A printer id names directories: it must be one plain path component.
bool isSafePathComponent(const QString& name);
// Creates `path` with its parents and restricts it to this user (0700).
void makePrivateDirectory(const QString& path);
