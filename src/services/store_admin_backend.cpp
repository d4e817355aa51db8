/*
 * Applies admin commands directly to the credential store, with each read or write going straight
 * to it. checkingManager builds one manager lazily and reuses it on later calls.
 */
#include "services/store_admin_backend.h"

#include "platform/credential_store.h"
#include "services/roredi_manager.h"

StoreAdminBackend::StoreAdminBackend(CredentialStore& store) : _store(store) {}

StoreAdminBackend::~StoreAdminBackend() = default;

QCoro::Task<Credentials> StoreAdminBackend::account() {
    co_return co_await _store.loadCredentials();
}

QCoro::Task<void> StoreAdminBackend::setAccount(Credentials credentials) {
    co_await _store.saveCredentials(std::move(credentials));
}

QCoro::Task<QList<PrinterConfig>> StoreAdminBackend::printers() {
    co_return co_await _store.loadPrinters();
}

QCoro::Task<void> StoreAdminBackend::removePrinter(QString id) {
    QList<PrinterConfig> list = co_await _store.loadPrinters();
    // Every record with that id is dropped; an unknown id still saves the unchanged list.
    list.removeIf([&](const PrinterConfig& p) { return p.id == id; });
    co_await _store.savePrinters(list);
}

QCoro::Task<RorediManager*> StoreAdminBackend::checkingManager() {
    if (!_manager) {
        auto manager = std::make_unique<RorediManager>(_store);
        co_await manager->loadWithoutStarting();
        // The manager is kept only after loadWithoutStarting succeeds, so a failed load leaves
        // none and the next call tries again.
        _manager = std::move(manager);
    }
    co_return _manager.get();
}
