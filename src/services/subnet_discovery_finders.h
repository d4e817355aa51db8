#pragma once

#include <memory>

#include "services/real_discovery_finders.h"
#include "services/scan_subnet.h"

// The real finders held to one subnet (the scan command's --subnet): every probe goes to an
// address inside it and nothing else is sent. The searches that speak to a whole link by multicast
// (Bambu SSDP and mDNS, PrusaLink mDNS) find nothing; the Elegoo broadcasts go only out of a local
// interface whose own subnet is this one (to its directed broadcast address); the Bambu and
// Klipper port scans cover exactly the subnet's hosts; findings from outside it are dropped.
class SubnetDiscoveryFinders : public DiscoveryFinders {
public:
    // `local`: the machine's interfaces (NetworkUtils::interfaceAddresses()).
    SubnetDiscoveryFinders(ScanSubnet subnet, const QList<LocalIPv4>& local);

    // One address of the subnet: the local interface's when the machine is on it, so the subnet
    // scans the manager runs over these interfaces are one scan of this subnet.
    QList<LocalIPv4> interfaces() override;
    QCoro::Task<QList<DiscoveredDevice>> bambuSsdp(Duration duration, DiscoveryToken cancellation) override;
    QCoro::Task<QList<DiscoveredDevice>> bambuMdns(Duration duration, DiscoveryToken cancellation) override;
    QCoro::Task<std::optional<DiscoveredDevice>> bambuSsdpAt(QString address, Duration timeout,
                                                             DiscoveryToken cancellation) override;
    QCoro::Task<std::optional<DiscoveredDevice>> bambuMdnsAt(QString address) override;
    QCoro::Task<bool> hasBambuControlPort(QString host) override;
    // Scans this subnet, whatever subnet is asked for.
    QCoro::Task<QList<DiscoveredDevice>> scanBambuSubnet(QString cidr, QSet<QString> skipHosts,
                                                         DiscoveryToken cancellation, ScanProgress onProgress,
                                                         int portBatchSize) override;
    QCoro::Task<QList<DiscoveredDevice>> probeHost(QString host, bool tryBambu, bool tryPrusa,
                                                   QString password, QString username) override;
    QCoro::Task<QList<DiscoveredDevice>> elegoo(Duration duration, DiscoveryToken cancellation) override;
    QCoro::Task<std::optional<DiscoveredDevice>> elegooAt(QString address) override;
    QCoro::Task<QList<DiscoveredDevice>> prusaMdns(QString password, QString username,
                                                   DiscoveryToken cancellation,
                                                   std::optional<PrusaAuthMode> authMode) override;
    QCoro::Task<QList<DiscoveredDevice>> scanPrusaSubnet(QString cidr, std::optional<PrusaAuthMode> authMode,
                                                         QString password, QString username) override;
    QCoro::Task<std::optional<DiscoveredDevice>> prusaAt(PrusaLinkCredentials credentials, QString host,
                                                         Duration timeout) override;
    QCoro::Task<QList<DiscoveredDevice>> moonrakerSweep(PrinterType type, QSet<QString> skipHosts,
                                                        DiscoveryToken cancellation,
                                                        ScanProgress onProgress) override;
    QCoro::Task<std::optional<DiscoveredDevice>> moonrakerAt(QString address, PrinterType type,
                                                             QString apiKey) override;

private:
    QList<DiscoveredDevice> inside(const QList<DiscoveredDevice>& devices) const;
    std::optional<DiscoveredDevice> inside(const std::optional<DiscoveredDevice>& device) const;

    ScanSubnet _subnet;
    // The local interfaces whose own subnet this is (their broadcasts stay inside it).
    QList<LocalIPv4> _onLink;
    std::shared_ptr<RealDiscoveryFinders> _real;
};
