#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

#include "core/printer_config.h"
#include "core/saved_lan_credential.h"
#include "printers/discovered_device.h"

enum class AddPrinterStep { brand, find, credential, confirm };

// Everything the add-printer wizard knows, and the rules derived from it (which steps, whether
// the user may go on or register). Plain data: the dialog changes it and redraws.
struct AddPrinterState {
    std::optional<PrinterType> brand;
    int stepIndex = 0;
    std::optional<QString> selectedKey;
    // The finding being registered, kept while the bridge's list changes under it.
    std::optional<DiscoveredDevice> pinnedDevice;
    QString prusaModel = defaultPrusaModel();
    // Per device key: the chosen Bambu make (none without one) and the chosen Klipper model.
    QMap<QString, std::optional<QString>> bambuMakes;
    QMap<QString, QString> moonrakerMakes;
    QString ip;
    QString serial;
    QString credential;
    QString prusaUsername = QStringLiteral("maker");
    bool scanning = false;
    bool searched = false;
    bool checking = false;
    bool registering = false;
    bool lookingUp = false;
    std::optional<QString> message;
    std::optional<SavedLanCredential> savedCredential;

    // From the bridge.
    QList<DiscoveredDevice> discovered;
    QList<PrinterConfig> printers;
    bool bridgeDiscovering = false;

    static QString defaultPrusaModel() { return QStringLiteral("Prusa MK4"); }

    // Findings not configured yet (same address, or same known LAN serial) of the chosen make.
    QList<DiscoveredDevice> availableDevices() const;
    std::optional<DiscoveredDevice> selected() const;
    QList<AddPrinterStep> stepOrder() const;
    AddPrinterStep step() const;
    bool isLastStep() const { return stepIndex >= stepOrder().size() - 1; }

    bool isMoonraker() const;
    bool isElegooCc2() const;
    bool registrationSupported() const;
    QString effectiveSerial() const;
    bool hasValidSerial() const;
    bool needsCredential() const;
    bool canAdd() const;
    bool canAdvance() const;
    bool formBusy() const;
    // Whether closing would lose something the user did.
    bool hasWorkToLose() const;

    // A brand button: another brand clears the entries; every choice moves to the second step.
    void chooseBrand(PrinterType chosen);
    // Stores the detected Bambu make of every Bambu finding that has no choice yet.
    void seedBambuMakes();
    void seedBambuMake(const DiscoveredDevice& device);
};

// The Bambu make name of a finding's trimmed model, none without a model.
std::optional<QString> detectedBambuMake(const DiscoveredDevice& device);
// discoveredListTitle, except Bambu findings: their make name, or "Bambu Lab printer".
QString addPrinterListTitle(const DiscoveredDevice& device);
