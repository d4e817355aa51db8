/*
 * Stores a remembered LAN credential as JSON, with savedAt as ISO-style text, and reads it back
 * leniently.
 */
#include "core/saved_lan_credential.h"

Json SavedLanCredential::toJson() const {
    Json j = Json::object();
    j["lanSerial"] = toStd(lanSerial);
    j["ipAddress"] = toStd(ipAddress);
    j["accessCode"] = toStd(accessCode);
    // No zone offset is written, so the text is read back as local time.
    j["savedAt"] = toStd(savedAt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    return j;
}

SavedLanCredential SavedLanCredential::fromJson(const Json& map) {
    SavedLanCredential c;
    c.lanSerial = jsonStringOr(map, "lanSerial");
    c.ipAddress = jsonStringOr(map, "ipAddress");
    c.accessCode = jsonStringOr(map, "accessCode");
    const QString saved = jsonStringOr(map, "savedAt");
    // Tried first with milliseconds and then as plain ISO text; anything else, including a missing
    // key, falls back to the fixed start date below.
    QDateTime at = QDateTime::fromString(saved, Qt::ISODateWithMs);
    if (!at.isValid())
        at = QDateTime::fromString(saved, Qt::ISODate);
    if (!at.isValid())
        at = QDateTime(QDate(1970, 1, 1), QTime(0, 0));
    c.savedAt = at.toLocalTime();
    return c;
}
