/*
 * Declares the bridge implementation that backs the printer dialogs with a RorediManager. It
 * overrides the bridge's state accessors, which read the manager's discovery state, and its
 * asynchronous discovery, onboarding and relocation operations, each returning a QCoro task. Only
 * a reference to the manager is kept, so the manager must outlive this object.
 */
#pragma once

#include "ui/pages/printer_onboarding.h"

// A forward declaration is enough, because the class stores only a reference.
class RorediManager;

// The printer dialogs' bridge: the manager's discovery, onboarding and relocation operations.
class ManagerOnboarding : public PrinterOnboarding {
    Q_OBJECT
public:
    explicit ManagerOnboarding(RorediManager& manager, QObject* parent = nullptr);

    QList<PrinterConfig> printers() const override;
    QList<DiscoveredDevice> discovered() const override;
    bool discovering() const override;
    double discoveryProgress() const override;
    QString discoveryStatus() const override;

    QCoro::Task<int> discoverPrinters(std::optional<PrinterType> brand, std::optional<QString> prusaSecret,
                                      QString prusaUsername) override;
    void cancelDiscovery() override;
    QCoro::Task<QList<DiscoveredDevice>> discoverAtIp(QString ip, std::optional<PrinterType> brand,
                                                      std::optional<QString> prusaSecret,
                                                      QString prusaUsername) override;
    QCoro::Task<std::optional<DiscoveredDevice>> enrichDiscoveredDevice(QString secret, QString deviceKey,
                                                                        QString prusaUsername) override;
    QCoro::Task<std::optional<SavedLanCredential>> savedLanCredentialFor(QString ipAddress,
                                                                         QString lanSerial) override;
    QCoro::Task<void> addPrinter(AddPrinterRequest request) override;
    QCoro::Task<void> updateAccessCode(QString id, QString code) override;
    QCoro::Task<void> setPrinterAddress(QString id, QString address) override;
    QCoro::Task<bool> searchForPrinter(QString id) override;
    QCoro::Task<DiscoverySummary> discoverAndReconnect() override;

private:
    // Not owned: the manager is never copied or deleted here.
    RorediManager& _manager;
};
