#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>

#include "core/clock.h"
#include "discovery/discovery_cancellation.h"
#include "printers/discovered_device.h"

// Progress of a subnet scan in hosts: (done, total).
using ScanProgress = std::function<void(int done, int total)>;

// The ports a Bambu scan knocks on; tests move them to free loopback ports.
struct BambuScanPorts {
    quint16 ftps = 990;
    quint16 mqtt = 8883;
    quint16 ssdp = 2021;
};

// Tries the hosts of one /24 block (never more) for printers by their TCP ports, pacing itself
// so the window keeps drawing.
class SubnetScanner {
public:
    // The hosts of a subnet in CIDR form: a prefix below 24 is raised to 24; host numbers start
    // after the given address's last part and stop at .254; at most 1024. Malformed text: none.
    static QStringList hostsFromCidr(const QString& cidr);
    // Whether a TCP connection to host:port opens within `timeout` (closed again at once).
    static QCoro::Task<bool> isPortOpen(QString host, quint16 port, Duration timeout);

    // Hosts with both the FTPS and MQTT ports open, confirmed one by one over SSDP; a host that
    // does not answer SSDP is still listed as "unknown-<address>" named "Bambu printer".
    static QCoro::Task<QList<DiscoveredDevice>>
    scanBambuSubnet(QString cidr, QSet<QString> skipHosts, DiscoveryToken cancellation = {},
                    ScanProgress onProgress = {}, int portBatchSize = 6, BambuScanPorts ports = {});
    // TCP 8883, else TCP 990, open within 2 s.
    static QCoro::Task<bool> hasBambuControlPort(QString host, BambuScanPorts ports = {});
    // One address tried for a Bambu printer (both ports within 2 s each, then SSDP for 5 s).
    static QCoro::Task<std::optional<DiscoveredDevice>> probeBambuHost(QString host,
                                                                       BambuScanPorts ports = {});

    static DiscoveredDevice bambuPlaceholder(const QString& host);
};
