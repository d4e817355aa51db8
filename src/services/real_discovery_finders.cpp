#include "services/real_discovery_finders.h"

#include "discovery/bambu_mdns_discovery.h"
#include "discovery/bambu_ssdp_discovery.h"
#include "discovery/elegoo_discovery.h"
#include "discovery/moonraker_discovery.h"
#include "discovery/prusa_mdns_discovery.h"
#include "discovery/subnet_scanner.h"
#include "printers/prusa/prusa_link_auth.h"

QList<LocalIPv4> RealDiscoveryFinders::interfaces() {
    return _interfaces ? *_interfaces : NetworkUtils::interfaceAddresses();
}

QCoro::Task<QList<DiscoveredDevice>> RealDiscoveryFinders::bambuSsdp(Duration duration,
                                                                     DiscoveryToken cancellation) {
    co_return co_await BambuSsdpDiscovery::discover(duration, cancellation);
}

QCoro::Task<QList<DiscoveredDevice>> RealDiscoveryFinders::bambuMdns(Duration duration,
                                                                     DiscoveryToken cancellation) {
    co_return co_await BambuMdnsDiscovery::discover(duration, cancellation);
}

QCoro::Task<std::optional<DiscoveredDevice>>
RealDiscoveryFinders::bambuSsdpAt(QString address, Duration timeout, DiscoveryToken cancellation) {
    co_return co_await BambuSsdpDiscovery::discoverAt(address, timeout, cancellation);
}

QCoro::Task<std::optional<DiscoveredDevice>> RealDiscoveryFinders::bambuMdnsAt(QString address) {
    co_return co_await BambuMdnsDiscovery::lookupAtIp(address);
}

QCoro::Task<bool> RealDiscoveryFinders::hasBambuControlPort(QString host) {
    co_return co_await SubnetScanner::hasBambuControlPort(host);
}

QCoro::Task<QList<DiscoveredDevice>>
RealDiscoveryFinders::scanBambuSubnet(QString cidr, QSet<QString> skipHosts, DiscoveryToken cancellation,
                                      ScanProgress onProgress, int portBatchSize) {
    co_return co_await SubnetScanner::scanBambuSubnet(cidr, skipHosts, cancellation, onProgress,
                                                      portBatchSize);
}

QCoro::Task<QList<DiscoveredDevice>> RealDiscoveryFinders::probeHost(QString host, bool tryBambu,
                                                                     bool tryPrusa, QString password,
                                                                     QString username) {
    co_return co_await SubnetScanner::probeHost(host, tryBambu, tryPrusa, password, username);
}

QCoro::Task<QList<DiscoveredDevice>> RealDiscoveryFinders::elegoo(Duration duration,
                                                                  DiscoveryToken cancellation) {
    co_return co_await ElegooDiscovery::discover(duration, cancellation, interfaces());
}

QCoro::Task<std::optional<DiscoveredDevice>> RealDiscoveryFinders::elegooAt(QString address) {
    co_return co_await ElegooDiscovery::discoverAt(address);
}

QCoro::Task<QList<DiscoveredDevice>> RealDiscoveryFinders::prusaMdns(QString password, QString username,
                                                                     DiscoveryToken cancellation,
                                                                     std::optional<PrusaAuthMode> authMode) {
    co_return co_await PrusaMdnsDiscovery::discover(password, username, cancellation, authMode);
}

QCoro::Task<QList<DiscoveredDevice>>
RealDiscoveryFinders::scanPrusaSubnet(QString cidr, std::optional<PrusaAuthMode> authMode, QString password,
                                      QString username) {
    co_return co_await SubnetScanner::scanPrusaSubnet(cidr, authMode, password, username);
}

QCoro::Task<std::optional<DiscoveredDevice>> RealDiscoveryFinders::prusaAt(PrusaLinkCredentials credentials,
                                                                           QString host, Duration timeout) {
    co_return co_await PrusaLinkAuth::discoverDevice(credentials, host, timeout);
}

QCoro::Task<QList<DiscoveredDevice>> RealDiscoveryFinders::moonrakerSweep(PrinterType type,
                                                                          QSet<QString> skipHosts,
                                                                          DiscoveryToken cancellation,
                                                                          ScanProgress onProgress) {
    const QStringList subnets = NetworkUtils::localSubnets(interfaces());
    const QList<MoonrakerHost> hosts =
        co_await MoonrakerDiscovery::scanLocalSubnets(skipHosts, cancellation, onProgress, subnets);
    QList<DiscoveredDevice> devices;
    for (const MoonrakerHost& host : hosts)
        devices.append(MoonrakerDiscovery::toDevice(host, type));
    co_return devices;
}

QCoro::Task<std::optional<DiscoveredDevice>>
RealDiscoveryFinders::moonrakerAt(QString address, PrinterType type, QString apiKey) {
    co_return co_await MoonrakerDiscovery::discoverAt(address, type, apiKey);
}
