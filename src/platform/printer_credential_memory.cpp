/*
 * Keeps a JSON array of remembered LAN credentials in the store's LAN setting, reading it again on
 * every call. loadAll() returns fewer entries, or none, instead of raising for a blank setting, a
 * non-array or unusable items. The finders return the first match in stored order. remember()
 * replaces older entries for the same printer or address and rewrites the whole array.
 */
#include "platform/printer_credential_memory.h"

#include "core/clock.h"

QCoro::Task<QList<SavedLanCredential>> PrinterCredentialMemory::loadAll() {
    QList<SavedLanCredential> entries;
    const auto text = co_await _store.readSetting();
    // A missing or whitespace-only setting means nothing is remembered.
    if (!text || text->trimmed().isEmpty())
        co_return entries;
    const Json list = parseJson(*text, QStringLiteral("The remembered access codes"));
    // A non-array is treated as an empty memory, not as an error.
    if (!list.is_array())
        co_return entries;
    for (const Json& item : list) {
        if (!item.is_object())
            continue;
        SavedLanCredential entry = SavedLanCredential::fromJson(item);
        // Entries without a serial or an access code are dropped; an empty IP address is allowed.
        if (!entry.lanSerial.isEmpty() && !entry.accessCode.isEmpty())
            entries.append(entry);
    }
    co_return entries;
}

QCoro::Task<std::optional<SavedLanCredential>> PrinterCredentialMemory::findBySerial(QString serial) {
    // Trimmed so that " X1 " matches a stored "X1".
    serial = serial.trimmed();
    if (serial.isEmpty())
        co_return std::nullopt;
    // Returns the first match; remember() keeps at most one entry per serial.
    for (const auto& entry : co_await loadAll())
        if (entry.lanSerial == serial)
            co_return entry;
    co_return std::nullopt;
}

QCoro::Task<std::optional<SavedLanCredential>> PrinterCredentialMemory::findByIp(QString ip) {
    ip = ip.trimmed();
    // Without this check an empty address would match stored entries whose address is empty.
    if (ip.isEmpty())
        co_return std::nullopt;
    for (const auto& entry : co_await loadAll())
        if (entry.ipAddress == ip)
            co_return entry;
    co_return std::nullopt;
}

QCoro::Task<void> PrinterCredentialMemory::remember(QString lanSerial, QString ipAddress,
                                                    QString accessCode) {
    lanSerial = lanSerial.trimmed();
    ipAddress = ipAddress.trimmed();
    accessCode = accessCode.trimmed();
    // With no serial or no code nothing is stored, and the call returns quietly.
    if (lanSerial.isEmpty() || accessCode.isEmpty())
        co_return;
    QList<SavedLanCredential> entries = co_await loadAll();
    entries.removeIf([&](const SavedLanCredential& e) {
        return e.lanSerial == lanSerial || (!ipAddress.isEmpty() && e.ipAddress == ipAddress);
    });
    // The new entry goes last, stamped with the current time.
    entries.append(SavedLanCredential{lanSerial, ipAddress, accessCode, appClock().now()});
    Json list = Json::array();
    for (const auto& entry : entries)
        list.push_back(entry.toJson());
    co_await _store.writeSetting(dumpJsonText(list));
}
