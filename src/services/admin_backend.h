#pragma once

#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/credentials.h"
#include "core/json.h"
#include "core/printer_config.h"

class CredentialStore;
class RorediManager;

// What the administration commands change, either in the running bridge (ManagerAdminBackend,
// reached over the control socket) or in the stored settings while no bridge runs
// (StoreAdminBackend, under the store lock). Failures raise with a message for the user.
class AdminBackend {
public:
    virtual ~AdminBackend() = default;

    // Whether a bridge applies the changes now (the running one), so live states exist.
    virtual bool live() const = 0;
    virtual QCoro::Task<Credentials> account() = 0;
    virtual QCoro::Task<void> setAccount(Credentials credentials) = 0;
    virtual QCoro::Task<QList<PrinterConfig>> printers() = 0;
    // {"lan": "connected"/"down", "cloud": "online"/"offline"} of a printer, when live.
    virtual std::optional<Json> liveState(const QString& id) const = 0;
    virtual QCoro::Task<void> removePrinter(QString id) = 0;
    // The manager that proves with the printer what the user entered before it stores it (adding a
    // printer, changing its access code or address), with the refusals of the desktop's dialogs:
    // the running bridge's own, or one loaded from the store that starts nothing. Owned by the
    // backend.
    virtual QCoro::Task<RorediManager*> checkingManager() = 0;
    // The store of the settings.
    virtual CredentialStore& store() = 0;
};
