/*
 * Parses "a.b.c.d/p" text into a network and prefix, then answers mask, broadcast and membership
 * questions with 32-bit arithmetic on the host-order address.
 */
#include "services/scan_subnet.h"

#include <QStringList>

#include "core/ipv4_text.h"

std::optional<ScanSubnet> ScanSubnet::parse(const QString& text) {
    const QStringList halves = text.trimmed().split(QLatin1Char('/'));
    if (halves.size() != 2)
        return std::nullopt;
    const std::optional<QString> address = canonicalIPv4(halves[0]);
    if (!address)
        return std::nullopt;
    const QString prefixText = halves[1];
    // The digit check is needed because toInt would otherwise accept signs or surrounding spaces;
    // at most two characters are allowed.
    if (prefixText.isEmpty() || prefixText.size() > 2)
        return std::nullopt;
    for (QChar c : prefixText)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    const int prefix = prefixText.toInt();
    if (prefix < 24 || prefix > 30)
        return std::nullopt;
    ScanSubnet subnet(0, prefix);
    subnet._network = QHostAddress(*address).toIPv4Address() & subnet.mask();
    return subnet;
}

quint32 ScanSubnet::mask() const {
    // Since prefix is 24 to 30, the shift is 2 to 8 and never the undefined shift by 32.
    return ~quint32(0) << (32 - _prefix);
}

QString ScanSubnet::cidr() const {
    return QStringLiteral("%1/%2").arg(network().toString()).arg(_prefix);
}

QHostAddress ScanSubnet::broadcast() const {
    return QHostAddress(_network | ~mask());
}

bool ScanSubnet::contains(const QHostAddress& address) const {
    bool ok = false;
    const quint32 value = address.toIPv4Address(&ok);
    // A non-IPv4 address leaves ok false and is never contained.
    return ok && (value & mask()) == _network;
}
