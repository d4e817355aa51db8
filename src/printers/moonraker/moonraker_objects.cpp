/*
 * Reads a Klipper object-name list into the objects worth polling: a chamber heater or sensor,
 * extra extruders, QIDI Box slots and print_task_config. It then builds the objects query text
 * from them. fromNames fills the fields, and query() only reads them.
 */
#include "printers/moonraker/moonraker_objects.h"

#include <QRegularExpression>
#include <QUrl>

#include "printers/moonraker/qidi_box.h"

std::optional<QString> MoonrakerObjects::chamberObjectFrom(const QStringList& names) {
    // Exact known names win, in this listed order, before any loose match. Example: if the names
    // hold "temperature_sensor chamber" and "heater_generic chamber_heater", the sensor is chosen
    // because only it is a known name.
    for (const char* known :
         {"heater_generic chamber", "temperature_sensor chamber", "temperature_sensor chamber_temp"})
        if (names.contains(QLatin1String(known)))
            return QString::fromLatin1(known);
    // Heaters are tried before sensors, and "chamber" is matched case-insensitively anywhere in
    // the name; within each kind, the first name in list order wins.
    for (const QString& name : names)
        if (name.startsWith(QLatin1String("heater_generic ")) &&
            name.toLower().contains(QLatin1String("chamber")))
            return name;
    for (const QString& name : names)
        if (name.startsWith(QLatin1String("temperature_sensor ")) &&
            name.toLower().contains(QLatin1String("chamber")))
            return name;
    return std::nullopt;
}

MoonrakerObjects MoonrakerObjects::fromNames(const QStringList& names) {
    // Matches extruder1 or extruder12. It does not match the base "extruder" (which is always
    // queried), extruder0, extruder01 or "extruder_stepper x".
    static const QRegularExpression extra(QStringLiteral(R"(^extruder[1-9]\d*$)"));
    MoonrakerObjects objects;
    objects.chamberObject = chamberObjectFrom(names);
    objects.qidiSlotObjects = QidiBox::slotObjectsFrom(names);
    for (const QString& name : names)
        if (extra.match(name).hasMatch())
            objects.extraExtruders << name;
    // This is a text sort, so extruder10 comes before extruder2.
    objects.extraExtruders.sort();
    objects.hasPrintTaskConfig = names.contains(QLatin1String("print_task_config"));
    return objects;
}

QString MoonrakerObjects::query() const {
    const auto encoded = [](const QString& name) {
        return QString::fromLatin1(QUrl::toPercentEncoding(name));
    };
    // These parts are always queried. A part without "=" names no fields, so it asks for the whole
    // object.
    QStringList parts{QStringLiteral("webhooks"),
                      QStringLiteral("print_stats"),
                      QStringLiteral("virtual_sdcard=progress,file_size,is_active"),
                      QStringLiteral("display_status=progress"),
                      QStringLiteral("extruder=temperature,target"),
                      QStringLiteral("toolhead=extruder")};
    for (const QString& name : extraExtruders)
        parts << encoded(name) + QStringLiteral("=temperature,target");
    parts << QStringLiteral("heater_bed=temperature,target");
    // Names are percent-encoded because they can hold spaces, e.g. "heater_generic chamber"
    // becomes "heater_generic%20chamber".
    if (chamberObject)
        parts << encoded(*chamberObject) + QStringLiteral("=temperature,target");
    if (!qidiSlotObjects.isEmpty()) {
        parts << QStringLiteral("save_variables");
        for (const QString& name : qidiSlotObjects)
            parts << encoded(name) + QStringLiteral("=runout_button");
    }
    if (hasPrintTaskConfig)
        parts << QStringLiteral("print_task_config=filament_type,filament_color_rgba,filament_exist");
    return parts.join(QLatin1Char('&'));
}
