/*
 * Maps an optional extruder number to the text used in print logs.
 */
#include "printers/extruder_label.h"

QString extruderLabel(std::optional<int> extruder) {
    if (!extruder)
        return QStringLiteral("(none)");
    if (*extruder == 0)
        return QStringLiteral("0/main-right");
    if (*extruder == 1)
        return QStringLiteral("1/deputy-left");
    return QString::number(*extruder);
}
