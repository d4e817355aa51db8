#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

// What a rediscovery run did for the user's printers, and the sentence that tells them.
struct DiscoverySummary {
    // How many printers the search found.
    int found = 0;
    // Printer label → its new address, for configured printers found at another address, in order.
    QList<std::pair<QString, QString>> reconnected;
    // Configured printers found where they were, whose connection is being retried.
    QStringList reconnecting;
    // Configured printers the search did not find.
    QStringList notFound;

    QString message() const;
    bool allGood() const { return notFound.isEmpty(); }
};
