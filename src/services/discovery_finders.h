#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/clock.h"
#include "core/printer_config.h"
#include "core/printer_type.h"
#include "discovery/discovery_cancellation.h"
#include "discovery/network_utils.h"
#include "discovery/subnet_scanner.h"
#include "printers/discovered_device.h"

// The finders the manager runs to look for printers on the LAN. The real ones
// (RealDiscoveryFinders) speak to the network over the interfaces they return from interfaces();
// tests and the dialogs' widget tests hand the manager fakes instead, so nothing leaves the machine.
//
// Every finder that takes a token lets DiscoveryCancelledException through. Network trouble is
// the finder's own business: it gives what it found, never raises for it.
class DiscoveryFinders {
public:
    virtual ~DiscoveryFinders() = default;

    // The local IPv4 interfaces every search runs over; subnets are derived from them.
    virtual QList<LocalIPv4> interfaces() = 0;

    // Bambu: SSDP and mDNS over the local link, one address asked by SSDP or looked up among
    // mDNS answers, the control ports (8883, else 990) of one host, a port scan of one subnet.
    virtual QCoro::Task<QList<DiscoveredDevice>> bambuSsdp(Duration duration,
                                                           DiscoveryToken cancellation) = 0;
    virtual QCoro::Task<QList<DiscoveredDevice>> bambuMdns(Duration duration,
                                                           DiscoveryToken cancellation) = 0;
    virtual QCoro::Task<std::optional<DiscoveredDevice>> bambuSsdpAt(QString address, Duration timeout,
                                                                     DiscoveryToken cancellation) = 0;
    virtual QCoro::Task<std::optional<DiscoveredDevice>> bambuMdnsAt(QString address) = 0;
    virtual QCoro::Task<bool> hasBambuControlPort(QString host) = 0;
    virtual QCoro::Task<QList<DiscoveredDevice>> scanBambuSubnet(QString cidr, QSet<QString> skipHosts,
                                                                 DiscoveryToken cancellation,
                                                                 ScanProgress onProgress,
                                                                 int portBatchSize) = 0;
    // One address tried for Bambu and/or PrusaLink (the secret only to a host that answers as
    // PrusaLink); Bambu first.
    virtual QCoro::Task<QList<DiscoveredDevice>> probeHost(QString host, bool tryBambu, bool tryPrusa,
                                                           QString password, QString username) = 0;

    // Elegoo: the SDCP and Carbon 2 broadcasts together, and both unicast probes of one address
    // (a Carbon 2 answer wins).
    virtual QCoro::Task<QList<DiscoveredDevice>> elegoo(Duration duration, DiscoveryToken cancellation) = 0;
    virtual QCoro::Task<std::optional<DiscoveredDevice>> elegooAt(QString address) = 0;

    // Prusa: PrusaLink printers among the "_http._tcp" services (nothing without a password), a
    // subnet asked host by host, and one host asked with a printer's credentials.
    virtual QCoro::Task<QList<DiscoveredDevice>> prusaMdns(QString password, QString username,
                                                           DiscoveryToken cancellation,
                                                           std::optional<PrusaAuthMode> authMode) = 0;
    virtual QCoro::Task<QList<DiscoveredDevice>> scanPrusaSubnet(QString cidr,
                                                                 std::optional<PrusaAuthMode> authMode,
                                                                 QString password, QString username) = 0;
    virtual QCoro::Task<std::optional<DiscoveredDevice>> prusaAt(PrusaLinkCredentials credentials,
                                                                 QString host, Duration timeout) = 0;

    // Klipper printers (Moonraker on TCP 7125) of the local subnets as devices of `type`, and the
    // one at an address (with an API key), both through the Moonraker probe.
    virtual QCoro::Task<QList<DiscoveredDevice>> moonrakerSweep(PrinterType type, QSet<QString> skipHosts,
                                                                DiscoveryToken cancellation,
                                                                ScanProgress onProgress) = 0;
    virtual QCoro::Task<std::optional<DiscoveredDevice>> moonrakerAt(QString address, PrinterType type,
                                                                     QString apiKey) = 0;
};
