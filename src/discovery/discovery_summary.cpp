#include "discovery/discovery_summary.h"

// Builds the sentences in a fixed order: count, each reconnected printer, those reconnecting, then
// those not found. The closing all-connected note appears only when nothing else was reported and
// something was found. For example, found 2 with notFound {"A","B"} gives "Found 2 printers.
// Couldn't find A or B — check they're turned on and on the same network as this computer."
QString DiscoverySummary::message() const {
    QStringList sentences;
    if (found <= 0)
        sentences << QStringLiteral("No printers found on this network.");
    else if (found == 1)
        sentences << QStringLiteral("Found 1 printer.");
    else
        sentences << QStringLiteral("Found %1 printers.").arg(found);
    for (const auto& [label, address] : reconnected)
        sentences << QStringLiteral("Reconnected %1 at its new address, %2.").arg(label, address);
    if (!reconnecting.isEmpty())
        sentences << QStringLiteral("Reconnecting ") + reconnecting.join(QStringLiteral(" and ")) +
                         QLatin1Char('.');
    if (!notFound.isEmpty()) {
        sentences << QStringLiteral("Couldn't find ") + notFound.join(QStringLiteral(" or ")) +
                         QStringLiteral(" — check ") +
                         (notFound.size() == 1 ? QStringLiteral("it's") : QStringLiteral("they're")) +
                         QStringLiteral(" turned on and on the same network as this computer.");
    }
    if (reconnected.isEmpty() && reconnecting.isEmpty() && notFound.isEmpty() && found > 0)
        sentences << QStringLiteral("All your printers are connected.");
    return sentences.join(QLatin1Char(' '));
}
