#pragma once

#include "platform/secure_store.h"

// The operating system's keychain (Secret Service on Linux, Credential Manager on Windows).
class KeychainStore : public SecureStore {
public:
    explicit KeychainStore(QString service = QStringLiteral("Brevant Roredi"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QString describe() const override { return QStringLiteral("keychain"); }

private:
    QString _service;
};
