#pragma once

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/credential_store.h"

class RorediManager;

// What start-up builds after the version is read: the settings store and the manager that
// bridges every stored printer. Owned by main() for the life of the process.
class RorediStartup {
public:
    RorediStartup();
    ~RorediStartup();

    // Opens the store, creates the manager and initialises it. Raises on a corrupt store.
    QCoro::Task<void> start();
    // Stops every session; safe to call more than once.
    QCoro::Task<void> stop();

    // One line describing what was loaded, for the headless log.
    QString summary() const;
    CredentialStore* store() const { return _store.get(); }
    RorediManager* manager() const { return _manager.get(); }

private:
    std::unique_ptr<CredentialStore> _store;
    std::unique_ptr<RorediManager> _manager;
};
