/*
 * Derives a stable serial for a Moonraker printer from its system information, trying sources in
 * priority order. Helpers skip blank fields, all-zero CPU serials, all-zero MAC addresses, and
 * interfaces that do not carry the printer's address.
 */
#include "printers/moonraker/moonraker_identity.h"

#include <QStringList>

namespace {

// Returns none when the value is not an object, when the field gives no text, or when the text is
// only whitespace; otherwise it returns the trimmed text.
std::optional<QString> trimmedText(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto text = jsonFieldText(object, key);
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text->trimmed();
}

// Also true for empty or all-whitespace text, so "0000 0000" and "" both count as zeros.
bool onlyZeros(const QString& text) {
    for (const QChar c : text)
        if (c != QLatin1Char('0') && !c.isSpace())
            return false;
    return true;
}

// Addresses are compared as exact text, so the host only matches when it is the same literal
// address the interface lists; a host name never matches.
bool carriesHost(const Json& interface, const QString& host) {
    const auto list = interface.find("ip_addresses");
    if (list == interface.end() || !list->is_array())
        return false;
    for (const Json& entry : *list)
        if (entry.is_object() && jsonFieldText(entry, "address") == host)
            return true;
    return false;
}

} // namespace

std::optional<QString> MoonrakerIdentity::serialFromSystemInfo(const Json& systemInfo, const QString& host) {
    if (!systemInfo.is_object())
        return std::nullopt;
    if (systemInfo.contains("product_info"))
        if (const auto serial = trimmedText(systemInfo["product_info"], "serial_number"))
            return serial->toUpper();
    if (systemInfo.contains("cpu_info"))
        if (const auto serial = trimmedText(systemInfo["cpu_info"], "serial_number");
            serial && !onlyZeros(*serial))
            return serial->toLower();
    const auto network = systemInfo.find("network");
    if (network == systemInfo.end() || !network->is_object())
        return std::nullopt;
    QStringList names;
    // Names are sorted so the fallback does not depend on JSON key order. Example: if eth0 and
    // wlan0 both have MACs and the host is on wlan0, wlan0's MAC is used; if the host is on
    // neither, eth0's is.
    for (auto it = network->begin(); it != network->end(); ++it)
        names << toQ(it.key());
    names.sort();
    std::optional<QString> first;
    for (const QString& name : names) {
        const Json& interface = (*network)[toStd(name)];
        if (!interface.is_object())
            continue;
        const auto mac = trimmedText(interface, "mac_address");
        if (!mac)
            continue;
        const QString lower = mac->toLower();
        // Compared after lower-casing; the all-zero address is skipped and never becomes a serial
        // or the fallback.
        if (lower == QLatin1String("00:00:00:00:00:00"))
            continue;
        if (carriesHost(interface, host))
            return lower;
        if (!first)
            first = lower;
    }
    return first;
}
