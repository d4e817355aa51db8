#pragma once

#include <QSet>
#include <QString>

#include <map>
#include <optional>

#include "core/clock.h"

// When the moved-printer watch searches for each printer that stopped answering. Per printer:
// when the watch first saw it offline, when its last search started, whether a search is running,
// and whether a full search (with a subnet sweep) was made during this outage. Times are on the
// monotonic scale of the project clock.
class PrinterOutages {
public:
    static constexpr Duration offlineBeforeSearch = std::chrono::seconds(20);
    static constexpr Duration betweenSearches = std::chrono::seconds(30);

    enum class Search { none, quick, full };

    // The watch saw the printer offline at `now`: which search is due.
    Search offlineTick(const QString& id, Duration now);
    // A search starts: false when one already runs for the printer. `full` marks it fully searched.
    bool beginSearch(const QString& id, Duration now, bool full);
    void endSearch(const QString& id) { _inFlight.remove(id); }
    void markFullySearched(const QString& id) { _outages[id].fullySearched = true; }
    bool fullySearched(const QString& id) const;
    bool searching(const QString& id) const { return _inFlight.contains(id); }
    // The printer answers again, was moved or removed: its outage ends (a running search stays
    // marked until it ends).
    void forget(const QString& id) { _outages.erase(id); }

private:
    struct Outage {
        std::optional<Duration> offlineSince;
        std::optional<Duration> lastSearch;
        bool fullySearched = false;
    };
    std::map<QString, Outage> _outages;
    QSet<QString> _inFlight;
};
