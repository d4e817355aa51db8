/*
 * Turns an AMS_LOAD_ custom command into a zero-based tray index. It accepts either a flat index
 * or a one-based unit and tray pair, and rejects anything outside the printer's trays.
 */
#include "printers/bambu/bambu_ams_load_command.h"

#include <QStringList>

namespace {

std::optional<int> number(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    // Only plain digits pass, so a sign or a space, as in "AMS_LOAD_-1", gives nothing.
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const int n = text.toInt(&ok);
    return ok ? std::optional<int>(n) : std::nullopt;
}

} // namespace

std::optional<int> BambuAmsLoadCommand::parse(const QString& command, int amsUnits) {
    static const QString kPrefix = QStringLiteral("AMS_LOAD_");
    if (!command.startsWith(kPrefix) || amsUnits < 1)
        return std::nullopt;
    const QStringList parts = command.mid(kPrefix.size()).split(u'_');
    const int trays = amsUnits * 4;
    if (parts.size() == 1) {
        auto n = number(parts[0]);
        if (!n || *n >= trays)
            return std::nullopt;
        return n;
    }
    if (parts.size() == 2) {
        auto unit = number(parts[0]);
        auto tray = number(parts[1]);
        if (!unit || !tray || *unit < 1 || *unit > amsUnits || *tray < 1 || *tray > 4)
            return std::nullopt;
        // Example: unit 2, tray 3 gives 2 × 4 + 3 − 5 = 6, the third tray of the second unit
        // counted from 0.
        return *unit * 4 + *tray - 5;
    }
    return std::nullopt;
}
