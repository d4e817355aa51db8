#pragma once

#include <memory>

#include "services/admin_backend.h"

class CredentialStore;
class RorediManager;

// The administration commands applied to the stored settings while no bridge runs. The caller
// holds the store lock (StoreLock) for the whole change; the next start of the bridge reads the
// result.
class StoreAdminBackend : public AdminBackend {
public:
    explicit StoreAdminBackend(CredentialStore& store);
    ~StoreAdminBackend() override;

    bool live() const override { return false; }
    QCoro::Task<Credentials> account() override;
    QCoro::Task<void> setAccount(Credentials credentials) override;
    QCoro::Task<QList<PrinterConfig>> printers() override;
    std::optional<Json> liveState(const QString&) const override { return std::nullopt; }
    // Removes the record; the cloud hears of it only from a running bridge.
    QCoro::Task<void> removePrinter(QString id) override;
    // A manager loaded from the store that starts no session: it runs the family's connection
    // test here, in this process, and stores what passed.
    QCoro::Task<RorediManager*> checkingManager() override;
    CredentialStore& store() override { return _store; }

private:
    CredentialStore& _store;
    std::unique_ptr<RorediManager> _manager;
};
