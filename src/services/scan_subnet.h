#pragma once

#include <QHostAddress>
#include <QString>

#include <optional>

// An IPv4 subnet a scan is limited to, "a.b.c.d/p" with a prefix from 24 to 30 (the subnet scans
// ask at most one /24 host by host); the address is taken as its network (host bits cleared).
class ScanSubnet {
public:
    // Nothing for anything but such a subnet.
    static std::optional<ScanSubnet> parse(const QString& text);

    // "a.b.c.0/p", the network address and prefix.
    QString cidr() const;
    QHostAddress network() const { return QHostAddress(_network); }
    int prefix() const { return _prefix; }
    QHostAddress broadcast() const;
    // Whether `address` (IPv4 text or address) lies in the subnet.
    bool contains(const QHostAddress& address) const;
    bool contains(const QString& address) const { return contains(QHostAddress(address)); }

private:
    ScanSubnet(quint32 network, int prefix) : _network(network), _prefix(prefix) {}
    quint32 mask() const;

    quint32 _network = 0;
    int _prefix = 24;
};
