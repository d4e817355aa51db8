#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/printer_config.h"
#include "core/printer_type.h"
#include "core/saved_lan_credential.h"
#include "discovery/discovery_summary.h"
#include "printers/discovered_device.h"

// What the add-printer dialog hands to the bridge to register one printer.
struct AddPrinterRequest {
    QString accessCode;
    std::optional<QString> bambuMake;
    DiscoveredDevice device;
    QString serial;
    std::optional<QString> moonrakerMake;
    std::optional<QString> prusaModel;
    QString prusaUsername;
};

// The bridge as the printer dialogs see it: the configured printers, the findings of the
// discovery runs with their progress, the operations that find, complete and add a printer, and
// those that mend a configured one (a new access code, a new address, another search).
// Operations raise RorediError with the message to show; a cancelled run raises
// DiscoveryCancelledException. changed() follows every change of what is listed here.
class PrinterOnboarding : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QList<PrinterConfig> printers() const = 0;
    virtual QList<DiscoveredDevice> discovered() const = 0;
    virtual bool discovering() const = 0;
    // 0…1 of the current run.
    virtual double discoveryProgress() const = 0;
    // The current run's progress text; empty when idle.
    virtual QString discoveryStatus() const = 0;

    // Every make when brand is none; returns how many printers are now discovered.
    virtual QCoro::Task<int> discoverPrinters(std::optional<PrinterType> brand,
                                              std::optional<QString> prusaSecret, QString prusaUsername) = 0;
    virtual void cancelDiscovery() = 0;
    virtual QCoro::Task<QList<DiscoveredDevice>> discoverAtIp(QString ip, std::optional<PrinterType> brand,
                                                              std::optional<QString> prusaSecret,
                                                              QString prusaUsername) = 0;
    virtual QCoro::Task<std::optional<DiscoveredDevice>>
    enrichDiscoveredDevice(QString secret, QString deviceKey, QString prusaUsername) = 0;
    virtual QCoro::Task<std::optional<SavedLanCredential>> savedLanCredentialFor(QString ipAddress,
                                                                                 QString lanSerial) = 0;
    virtual QCoro::Task<void> addPrinter(AddPrinterRequest request) = 0;

    virtual QCoro::Task<void> updateAccessCode(QString id, QString code) = 0;
    virtual QCoro::Task<void> setPrinterAddress(QString id, QString address) = 0;
    // Whether the printer was found (at its old or a new address).
    virtual QCoro::Task<bool> searchForPrinter(QString id) = 0;
    // Every make, then every configured printer that is not on the LAN moved or reconnected.
    virtual QCoro::Task<DiscoverySummary> discoverAndReconnect() = 0;

signals:
    void changed();
};
