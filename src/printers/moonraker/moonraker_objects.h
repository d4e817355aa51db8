#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What a printer's Klipper object list says about it, and the objects query the client polls.
struct MoonrakerObjects {
    std::optional<QString> chamberObject;
    // extruder1, extruder2, ... (sorted).
    QStringList extraExtruders;
    // QIDI Box slot steppers ("box_stepper slot<n>"), empty without a Box.
    QStringList qidiSlotObjects;
    // Snapmaker U1: the printer publishes print_task_config.
    bool hasPrintTaskConfig = false;

    static MoonrakerObjects fromNames(const QStringList& objectNames);
    // The chamber heater or sensor among the names: a known name first, else the first
    // "heater_generic …" and then "temperature_sensor …" whose name contains "chamber".
    static std::optional<QString> chamberObjectFrom(const QStringList& objectNames);

    // The query text of /printer/objects/query (parts joined by "&", names percent-encoded).
    QString query() const;

    bool operator==(const MoonrakerObjects&) const = default;
};
