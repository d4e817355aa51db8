#pragma once

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "platform/credential_store.h"

class AdminBackend;
class ControlServer;
class RorediManager;
class StoreLock;

// What start-up builds after the version is read: the settings store and the manager that
// bridges every stored printer. Owned by main() for the life of the process.
class RorediStartup {
public:
    RorediStartup();
    ~RorediStartup();

    // Takes the store lock of the data directory (waiting up to `lockWait` for a command line
    // that is changing the settings), opens the store, creates the manager and initialises it,
    // then opens the control socket. Raises on a corrupt store or when another bridge holds the
    // lock.
    QCoro::Task<void> start();
    // Closes the control socket and stops every session; safe to call more than once.
    QCoro::Task<void> stop();

    // One line describing what was loaded, for the headless log.
    QString summary() const;
    CredentialStore* store() const { return _store.get(); }
    RorediManager* manager() const { return _manager.get(); }

    static constexpr Duration lockWait = std::chrono::seconds(15);

private:
    std::unique_ptr<StoreLock> _lock;
    std::unique_ptr<CredentialStore> _store;
    std::unique_ptr<RorediManager> _manager;
    std::unique_ptr<AdminBackend> _adminBackend;
    std::unique_ptr<ControlServer> _control;
};
