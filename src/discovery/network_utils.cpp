/*
 * Lists the machine's usable IPv4 addresses and derives from them the /24 blocks to scan and the
 * plain address texts. localSubnets builds on localIPv4Addresses, so both drop loopback in the
 * same way.
 */
#include "discovery/network_utils.h"

#include <QNetworkInterface>

namespace {

bool isLinkLocal(const QHostAddress& address) {
    // The upper 16 bits of the address are compared with 169.254, the link-local block.
    return (address.toIPv4Address() >> 16) == ((169u << 8) | 254u);
}

} // namespace

QList<LocalIPv4> NetworkUtils::interfaceAddresses() {
    QList<LocalIPv4> result;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        if (!iface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || isLinkLocal(ip))
                continue;
            // Loopback addresses are kept here and flagged; the other functions drop them.
            result.append({iface.name(), ip, entry.broadcast(), ip.isLoopback()});
        }
    }
    return result;
}

QStringList NetworkUtils::localSubnets(const QList<LocalIPv4>& addresses) {
    QStringList subnets;
    for (const QString& address : localIPv4Addresses(addresses)) {
        const QStringList parts = address.split(QLatin1Char('.'));
        if (parts.size() != 4)
            continue;
        const QString subnet = parts.mid(0, 3).join(QLatin1Char('.')) + QStringLiteral(".0/24");
        if (!subnets.contains(subnet))
            subnets.append(subnet);
    }
    return subnets;
}

QStringList NetworkUtils::localIPv4Addresses(const QList<LocalIPv4>& addresses) {
    QStringList result;
    for (const LocalIPv4& local : addresses) {
        // Loopback is dropped whether it is flagged or recognised from the address itself, so
        // hand-built entries with the flag unset are filtered too.
        if (local.loopback || local.address.isLoopback())
            continue;
        const QString text = local.address.toString();
        if (text.split(QLatin1Char('.')).size() == 4 && !result.contains(text))
            result.append(text);
    }
    return result;
}
