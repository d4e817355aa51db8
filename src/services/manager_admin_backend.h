#pragma once

#include "services/admin_backend.h"

class RorediManager;

// The administration commands applied by the running bridge, through its manager: the change
// takes effect at once (sessions restart or close), and the manager saves the stored settings.
class ManagerAdminBackend : public AdminBackend {
public:
    explicit ManagerAdminBackend(RorediManager& manager) : _manager(manager) {}

    bool live() const override { return true; }
    QCoro::Task<Credentials> account() override;
    QCoro::Task<void> setAccount(Credentials credentials) override;
    QCoro::Task<QList<PrinterConfig>> printers() override;
    std::optional<Json> liveState(const QString& id) const override;
    QCoro::Task<void> removePrinter(QString id) override;
    QCoro::Task<RorediManager*> checkingManager() override;
    CredentialStore& store() override;

private:
    RorediManager& _manager;
};
