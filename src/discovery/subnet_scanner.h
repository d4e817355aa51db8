#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>

#include "core/clock.h"
#include "core/printer_type.h"
#include "discovery/discovery_cancellation.h"
#include "discovery/moonraker_host.h"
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
// so the window keeps drawing. Every connection attempt holds a slot of ProbeSlots::shared(), so
// scans running at the same time never have more than 64 attempts in flight together.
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

    // Hosts answering on the Moonraker port (TCP 7125 within 400 ms, 32 hosts at a time), then
    // identified one by one by the Moonraker probe; hosts that do not answer it are left out.
    static QCoro::Task<QList<MoonrakerHost>> scanMoonrakerSubnet(QString cidr,
                                                                 DiscoveryToken cancellation = {},
                                                                 ScanProgress onProgress = {},
                                                                 QSet<QString> skipHosts = {});
    // PrusaLink printers of a subnet, 32 hosts at a time; one device per serial, first-stored
    // order. A host is asked only when its web port opens within 400 ms. With a password the
    // PrusaLink device discovery is asked (the secret goes only to hosts that first answer as
    // PrusaLink without it); without one, the open /api/v1/info. `httpPort` moves the web port
    // for tests.
    static QCoro::Task<QList<DiscoveredDevice>> scanPrusaSubnet(QString cidr,
                                                                std::optional<PrusaAuthMode> authMode,
                                                                QString password, QString username,
                                                                quint16 httpPort = 80);
    // One address tried for a Bambu printer (see probeBambuHost) and for a PrusaLink printer (as
    // one host of the Prusa scan with 3-second steps, the mode left to the PrusaLink layer).
    // Zero, one or two devices, Bambu first; failures count as nothing found.
    static QCoro::Task<QList<DiscoveredDevice>> probeHost(QString host, bool tryBambu, bool tryPrusa,
                                                          QString password, QString username,
                                                          BambuScanPorts ports = {}, quint16 httpPort = 80);
    // One host asked for PrusaLink as described for scanPrusaSubnet, each step within `stepTimeout`
    // (the port knock within `knockTimeout`). Failures give nothing.
    static QCoro::Task<std::optional<DiscoveredDevice>>
    probePrusaHost(QString host, std::optional<PrusaAuthMode> authMode, QString password, QString username,
                   Duration knockTimeout, Duration stepTimeout, quint16 httpPort = 80);

    static DiscoveredDevice bambuPlaceholder(const QString& host);
};
