/*
 * Confines discovery to one ScanSubnet by wrapping RealDiscoveryFinders built on only the local
 * interfaces that sit on that subnet. Per-address lookups first reject hosts outside the subnet,
 * then pass the call through and filter the answer with inside(). Because of that filter, nothing
 * outside the subnet is ever returned. The link-wide SSDP and mDNS searches return nothing. Subnet
 * sweeps are given this subnet's own CIDR in place of the caller's.
 */
#include "services/subnet_discovery_finders.h"

#include "discovery/moonraker_discovery.h"

SubnetDiscoveryFinders::SubnetDiscoveryFinders(ScanSubnet subnet, const QList<LocalIPv4>& local)
    : _subnet(subnet) {
    for (const LocalIPv4& entry : local)
        if (!entry.loopback && _subnet.contains(entry.address) && entry.broadcast == _subnet.broadcast())
            _onLink.append(entry);
    // The real finders see only these interfaces, and the list may be empty.
    _real = std::make_shared<RealDiscoveryFinders>(_onLink);
}

QList<DiscoveredDevice> SubnetDiscoveryFinders::inside(const QList<DiscoveredDevice>& devices) const {
    QList<DiscoveredDevice> kept;
    for (const DiscoveredDevice& d : devices)
        if (_subnet.contains(d.ip))
            kept.append(d);
    return kept;
}

std::optional<DiscoveredDevice>
SubnetDiscoveryFinders::inside(const std::optional<DiscoveredDevice>& device) const {
    if (device && _subnet.contains(device->ip))
        return device;
    return std::nullopt;
}

QList<LocalIPv4> SubnetDiscoveryFinders::interfaces() {
    if (!_onLink.isEmpty())
        return {_onLink.constFirst()};
    LocalIPv4 member;
    member.address = QHostAddress(_subnet.network().toIPv4Address() + 1);
    member.broadcast = _subnet.broadcast();
    return {member};
}

QCoro::Task<QList<DiscoveredDevice>> SubnetDiscoveryFinders::bambuSsdp(Duration, DiscoveryToken) {
    co_return {};
}

QCoro::Task<QList<DiscoveredDevice>> SubnetDiscoveryFinders::bambuMdns(Duration, DiscoveryToken) {
    co_return {};
}

QCoro::Task<std::optional<DiscoveredDevice>>
SubnetDiscoveryFinders::bambuSsdpAt(QString address, Duration timeout, DiscoveryToken cancellation) {
    if (!_subnet.contains(address))
        co_return std::nullopt;
    co_return inside(co_await _real->bambuSsdpAt(address, timeout, cancellation));
}

QCoro::Task<std::optional<DiscoveredDevice>> SubnetDiscoveryFinders::bambuMdnsAt(QString) {
    // An mDNS question goes to the whole link.
    co_return std::nullopt;
}

QCoro::Task<bool> SubnetDiscoveryFinders::hasBambuControlPort(QString host) {
    if (!_subnet.contains(host))
        co_return false;
    co_return co_await _real->hasBambuControlPort(host);
}

// The caller's subnet argument is ignored; the sweep always covers this subnet's CIDR, and its
// results are still filtered.
QCoro::Task<QList<DiscoveredDevice>> SubnetDiscoveryFinders::scanBambuSubnet(QString, QSet<QString> skipHosts,
                                                                             DiscoveryToken cancellation,
                                                                             ScanProgress onProgress,
                                                                             int portBatchSize) {
    co_return inside(
        co_await _real->scanBambuSubnet(_subnet.cidr(), skipHosts, cancellation, onProgress, portBatchSize));
}

QCoro::Task<QList<DiscoveredDevice>> SubnetDiscoveryFinders::probeHost(QString host, bool tryBambu,
                                                                       bool tryPrusa, QString password,
                                                                       QString username) {
    if (!_subnet.contains(host))
        co_return {};
    co_return inside(co_await _real->probeHost(host, tryBambu, tryPrusa, password, username));
}

QCoro::Task<QList<DiscoveredDevice>> SubnetDiscoveryFinders::elegoo(Duration duration,
                                                                    DiscoveryToken cancellation) {
    // With no interface on the subnet, the search is skipped and returns nothing.
    if (_onLink.isEmpty())
        co_return {};
    co_return inside(co_await _real->elegoo(duration, cancellation));
}

QCoro::Task<std::optional<DiscoveredDevice>> SubnetDiscoveryFinders::elegooAt(QString address) {
    if (!_subnet.contains(address))
        co_return std::nullopt;
    co_return inside(co_await _real->elegooAt(address));
}

QCoro::Task<QList<DiscoveredDevice>> SubnetDiscoveryFinders::prusaMdns(QString, QString, DiscoveryToken,
                                                                       std::optional<PrusaAuthMode>) {
    co_return {};
}

QCoro::Task<QList<DiscoveredDevice>>
SubnetDiscoveryFinders::scanPrusaSubnet(QString, std::optional<PrusaAuthMode> authMode, QString password,
                                        QString username) {
    co_return inside(co_await _real->scanPrusaSubnet(_subnet.cidr(), authMode, password, username));
}

QCoro::Task<std::optional<DiscoveredDevice>> SubnetDiscoveryFinders::prusaAt(PrusaLinkCredentials credentials,
                                                                             QString host, Duration timeout) {
    if (!_subnet.contains(host))
        co_return std::nullopt;
    co_return inside(co_await _real->prusaAt(credentials, host, timeout));
}

QCoro::Task<QList<DiscoveredDevice>> SubnetDiscoveryFinders::moonrakerSweep(PrinterType type,
                                                                            QSet<QString> skipHosts,
                                                                            DiscoveryToken cancellation,
                                                                            ScanProgress onProgress) {
    // The Moonraker sweep is called directly with only this subnet. Each host found becomes a
    // device of the requested type before filtering.
    const QStringList subnets{_subnet.cidr()};
    const QList<MoonrakerHost> hosts =
        co_await MoonrakerDiscovery::scanLocalSubnets(skipHosts, cancellation, onProgress, subnets);
    QList<DiscoveredDevice> devices;
    for (const MoonrakerHost& host : hosts)
        devices.append(MoonrakerDiscovery::toDevice(host, type));
    co_return inside(devices);
}

QCoro::Task<std::optional<DiscoveredDevice>>
SubnetDiscoveryFinders::moonrakerAt(QString address, PrinterType type, QString apiKey) {
    if (!_subnet.contains(address))
        co_return std::nullopt;
    co_return inside(co_await _real->moonrakerAt(address, type, apiKey));
}
