#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

#include "core/json.h"
#include "core/printer_type.h"

// One printer found on the LAN by a finder: what it announced, or a placeholder serial made from
// a make prefix and the address ("unknown-", "elegoo-", "qidi-", "snapmaker-", "prusa-") when it
// announced none.
struct DiscoveredDevice {
    PrinterType type = PrinterType::bambu;
    QString serial;
    QString name;
    QString ip;
    std::optional<QString> model;
    std::optional<ElegooProtocol> elegooProtocol;

    // "<make>:<ip>"; wherever findings are collected, each key holds one finding.
    QString deviceKey() const;
    // "Bambu Lab", "Prusa", "Elegoo", "QIDI" or "Snapmaker".
    QString manufacturer() const;
    // False for an empty serial or a placeholder.
    bool hasKnownSerial() const;
    // The form the add-printer screens and diagnostics show (serial null for a placeholder).
    Json toJson() const;

    // Same make, serial and address.
    bool operator==(const DiscoveredDevice& other) const;
};

size_t qHash(const DiscoveredDevice& device, size_t seed = 0);

// Findings collected by device key, in first-stored order.
class DiscoveredDeviceMap {
public:
    std::optional<DiscoveredDevice> value(const QString& deviceKey) const;
    // Stores the device under its key: a new key goes last, a known one keeps its place.
    void insert(const DiscoveredDevice& device);
    QList<DiscoveredDevice> values() const;
    bool isEmpty() const { return _keys.isEmpty(); }

private:
    QList<QString> _keys;
    QHash<QString, DiscoveredDevice> _devices;
};

// Two findings of the same printer as one: a finding with a known serial wins over one without;
// when both or neither have one, the newer finding's values win where it has them (a fallback
// name "Bambu printer at …" keeps the older name).
DiscoveredDevice mergeDiscoveredDevices(const std::optional<DiscoveredDevice>& existing,
                                        const DiscoveredDevice& incoming);
// Stores mergeDiscoveredDevices(the finding under the device's key, device).
void putDiscovered(DiscoveredDeviceMap& map, const DiscoveredDevice& device);
// Where a configured printer was found: the address of the first finding of the same make whose
// known serial equals lanSerial (trimmed, any letter case).
std::optional<QString> addressForLanSerial(const QList<DiscoveredDevice>& devices, PrinterType type,
                                           const QString& lanSerial);

// How a finding is listed in the add-printer and find-printer dialogs.
QString discoveredListTitle(const DiscoveredDevice& device);
QString discoveredListSubtitle(const DiscoveredDevice& device);
// Elegoo serials lose a trailing run of four or more "0" (unless nothing would be left).
QString displaySerial(PrinterType type, const QString& serial);
