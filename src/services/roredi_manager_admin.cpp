// The manager's operations for the administration commands.
#include "services/roredi_manager.h"

#include <QPointer>

#include "core/app_logger.h"
#include "core/roredi_error.h"

// Stores the new code on the record as given, with no probe of the printer, then saves the list,
// remembers the code for the printer's LAN serial and address, logs the change under the cloud
// serial (or the LAN serial when that is blank), restarts the session and emits changed(). It
// raises "Printer not found." for an unknown id. After each await it stops if the manager is gone.
QCoro::Task<void> RorediManager::replaceAccessCode(QString id, QString code) {
    QPointer<RorediManager> self(this);
    PrinterConfig* record = _find(id);
    if (!record)
        throw RorediError(QStringLiteral("Printer not found."));
    record->accessCredential = code;
    const QString lanSerial = record->lanSerial;
    const QString address = record->ipAddress;
    const QString label =
        record->cloudSerial && !record->cloudSerial->isEmpty() ? *record->cloudSerial : record->lanSerial;
    co_await _savePrinters();
    if (!self)
        co_return;
    co_await rememberLanCredential(lanSerial, address, code);
    if (!self)
        co_return;
    appLog().event(QStringLiteral("Access code updated for %1 \u2014 reconnecting").arg(label));
    co_await _startSession(id);
    if (self)
        emit changed();
}
