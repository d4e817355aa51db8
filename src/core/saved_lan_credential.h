#pragma once

#include <QDateTime>
#include <QString>

#include "core/json.h"

// One remembered LAN access code.
struct SavedLanCredential {
    QString lanSerial;
    QString ipAddress;
    QString accessCode;
    QDateTime savedAt;

    Json toJson() const;
    // Every key is optional; a "savedAt" that does not parse becomes the epoch.
    static SavedLanCredential fromJson(const Json& map);

    bool operator==(const SavedLanCredential&) const = default;
};
