/*
 * Implements the admin backend by forwarding each command to the live RorediManager, which it
 * holds by reference, so the manager must outlive this object. The read methods return the
 * manager's current values at once; the write methods await the manager's save or unbind.
 */
#include "services/manager_admin_backend.h"

#include "services/roredi_manager.h"

QCoro::Task<Credentials> ManagerAdminBackend::account() {
    co_return _manager.credentials();
}

QCoro::Task<void> ManagerAdminBackend::setAccount(Credentials credentials) {
    co_await _manager.saveCredentials(std::move(credentials));
}

QCoro::Task<QList<PrinterConfig>> ManagerAdminBackend::printers() {
    co_return _manager.printers();
}

std::optional<Json> ManagerAdminBackend::liveState(const QString& id) const {
    const PrinterRuntimeState state = _manager.runtimeFor(id);
    // Only the online state counts as cloud online, so any other connection state, lanOnly
    // included, reads as offline.
    return Json{{"lan", state.lanConnected ? "connected" : "down"},
                {"cloud", state.state == RorediConnectionState::online ? "online" : "offline"}};
}

QCoro::Task<void> ManagerAdminBackend::removePrinter(QString id) {
    co_await _manager.unbindPrinter(std::move(id));
}

QCoro::Task<RorediManager*> ManagerAdminBackend::checkingManager() {
    co_return &_manager;
}

CredentialStore& ManagerAdminBackend::store() {
    return _manager.store();
}
