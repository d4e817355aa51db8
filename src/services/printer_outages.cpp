/*
 * Decides, per printer, when a printer that stopped answering is due a search, and records each
 * search as it starts. offlineTick reads the outage times that beginSearch writes, and the
 * in-flight set allows one search per printer at a time.
 */
#include "services/printer_outages.h"

PrinterOutages::Search PrinterOutages::offlineTick(const QString& id, Duration now) {
    Outage& outage = _outages[id];
    if (!outage.offlineSince)
        outage.offlineSince = now;
    // Example: the printer is first seen offline at 100 s. A tick at 115 s gives none, and a tick
    // at 120 s gives a search.
    if (now - *outage.offlineSince < offlineBeforeSearch)
        return Search::none;
    if (outage.lastSearch && now - *outage.lastSearch < betweenSearches)
        return Search::none;
    return outage.fullySearched ? Search::quick : Search::full;
}

bool PrinterOutages::beginSearch(const QString& id, Duration now, bool full) {
    if (_inFlight.contains(id))
        return false;
    _inFlight.insert(id);
    Outage& outage = _outages[id];
    outage.lastSearch = now;
    if (full)
        outage.fullySearched = true;
    return true;
}

bool PrinterOutages::fullySearched(const QString& id) const {
    auto it = _outages.find(id);
    return it != _outages.end() && it->second.fullySearched;
}
