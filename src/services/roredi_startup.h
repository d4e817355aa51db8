#pragma once

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/credential_store.h"

// What start-up builds after the version is read: the settings store and everything that
// bridges the stored printers. Owned by main() for the life of the process.
class RorediStartup {
public:
    RorediStartup();
    ~RorediStartup();

    // Opens the store and loads the account and the printer list. Raises on a corrupt store.
    QCoro::Task<void> start();
    // Stops every connection; safe to call more than once.
    QCoro::Task<void> stop();

    // One line describing what was loaded, for the headless log.
    QString summary() const { return _summary; }
    CredentialStore* store() const { return _store.get(); }

private:
    std::unique_ptr<CredentialStore> _store;
    QString _summary;
};
