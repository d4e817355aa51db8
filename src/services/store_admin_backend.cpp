#include "services/store_admin_backend.h"

#include "platform/credential_store.h"
#include "platform/printer_credential_memory.h"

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
    list.removeIf([&](const PrinterConfig& p) { return p.id == id; });
    co_await _store.savePrinters(list);
}

QCoro::Task<void> StoreAdminBackend::setAccessCode(QString id, QString code) {
    QList<PrinterConfig> list = co_await _store.loadPrinters();
    for (PrinterConfig& p : list)
        if (p.id == id) {
            p.accessCredential = code;
            co_await _store.savePrinters(list);
            PrinterCredentialMemory memory(_store);
            co_await memory.remember(p.lanSerial, p.ipAddress, code);
            co_return;
        }
}
