/*
 * Declares the DiscoveryFinders implementation that searches the real network, with each override
 * forwarding to a discovery or probe routine. The constructor that takes interfaces pins every
 * search to that list. The default constructor leaves the list unset, so interfaces() asks the
 * machine on each call.
 */
#pragma once

#include "services/discovery_finders.h"

// The finders of src/discovery over the machine's own interfaces (or the ones given).
class RealDiscoveryFinders : public DiscoveryFinders {
public:
    // Leaves _interfaces unset, so each interfaces() call reads NetworkUtils::interfaceAddresses
    // afresh.
    RealDiscoveryFinders() = default;
    // Searches run over these interfaces only (tests: loopback addresses).
    explicit RealDiscoveryFinders(QList<LocalIPv4> interfaces) : _interfaces(std::move(interfaces)) {}

    // Returns the pinned list when one was given, otherwise the machine's current addresses.
    QList<LocalIPv4> interfaces() override;
    QCoro::Task<QList<DiscoveredDevice>> bambuSsdp(Duration duration, DiscoveryToken cancellation) override;
    QCoro::Task<QList<DiscoveredDevice>> bambuMdns(Duration duration, DiscoveryToken cancellation) override;
    QCoro::Task<std::optional<DiscoveredDevice>> bambuSsdpAt(QString address, Duration timeout,
                                                             DiscoveryToken cancellation) override;
    QCoro::Task<std::optional<DiscoveredDevice>> bambuMdnsAt(QString address) override;
    QCoro::Task<bool> hasBambuControlPort(QString host) override;
    // Hosts in skipHosts are left out of the sweep, and portBatchSize is passed to SubnetScanner
    // unchanged.
    QCoro::Task<QList<DiscoveredDevice>> scanBambuSubnet(QString cidr, QSet<QString> skipHosts,
                                                         DiscoveryToken cancellation, ScanProgress onProgress,
                                                         int portBatchSize) override;
    // Returns every device found at this one host. Either probe may be skipped by its flag, and
    // the credential probe is also skipped for a blank password.
    QCoro::Task<QList<DiscoveredDevice>> probeHost(QString host, bool tryBambu, bool tryPrusa,
                                                   QString password, QString username) override;
    QCoro::Task<QList<DiscoveredDevice>> elegoo(Duration duration, DiscoveryToken cancellation) override;
    QCoro::Task<std::optional<DiscoveredDevice>> elegooAt(QString address) override;
    QCoro::Task<QList<DiscoveredDevice>> prusaMdns(QString password, QString username,
                                                   DiscoveryToken cancellation,
                                                   std::optional<PrusaAuthMode> authMode) override;
    // Yields an empty list for a blank password; otherwise it probes the range host by host.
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
    // Unset means the machine's own interfaces are used. A list set here is used as it stands,
    // even when empty.
    std::optional<QList<LocalIPv4>> _interfaces;
};
