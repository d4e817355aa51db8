#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

// One IPv4 address of a local interface.
struct LocalIPv4 {
    QString interfaceName;
    QHostAddress address;
    // The interface's directed broadcast address (none for point-to-point links).
    QHostAddress broadcast;
    bool loopback = false;
};

// The machine's IPv4 interfaces as discovery sees them. Every function that sends takes the
// addresses as an input, so tests can hand in loopback addresses and nothing leaves the machine.
class NetworkUtils {
public:
    // Every IPv4 address of every interface that is up, link-local (169.254/16) excluded.
    static QList<LocalIPv4> interfaceAddresses();
    // "a.b.c.0/24" for each non-loopback address, first-seen order, without duplicates.
    static QStringList localSubnets(const QList<LocalIPv4>& addresses = interfaceAddresses());
    // The non-loopback addresses themselves.
    static QStringList localIPv4Addresses(const QList<LocalIPv4>& addresses = interfaceAddresses());
};
