#pragma once

#include <QList>

#include "core/saved_lan_credential.h"
#include "platform/credential_store.h"

// Remembers the last working access code per printer, so a printer that is added again or found
// at a new address needs no code typed again. Keeps nothing in memory between calls.
class PrinterCredentialMemory {
public:
    explicit PrinterCredentialMemory(CredentialStore& store) : _store(store) {}

    QCoro::Task<QList<SavedLanCredential>> loadAll();
    QCoro::Task<std::optional<SavedLanCredential>> findBySerial(QString serial);
    QCoro::Task<std::optional<SavedLanCredential>> findByIp(QString ip);
    QCoro::Task<void> remember(QString lanSerial, QString ipAddress, QString accessCode);

private:
    CredentialStore& _store;
};
