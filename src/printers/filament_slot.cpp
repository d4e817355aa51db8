/*
 * Formats a filament slot as one line of log text.
 */
#include "printers/filament_slot.h"

QString FilamentSlot::toString() const {
    QString material;
    if (!loaded)
        material = QStringLiteral("empty");
    else if (trayType)
        material = *trayType;
    else
        material = QStringLiteral("?");
    // Example: slot 5 loaded with PLA in #FF0000 reads "slot 5 PLA #FF0000". With no colour the
    // text ends in a space.
    return QStringLiteral("slot %1 %2 %3").arg(trayId).arg(material, color.value_or(QString()));
}
