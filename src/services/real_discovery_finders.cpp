/*
 * Forwards each DiscoveryFinders call to the matching routine in src/discovery or a printer probe,
 * passing timeouts and cancellation tokens through unchanged. probeHost, scanPrusaSubnet and
 * moonrakerAt add their own steps. The first two build credentials and drop per-host exceptions,
 * and moonrakerAt turns a probe answer into a DiscoveredDevice. The interface list comes from the
 * constructor when one was given, else from the machine, and of the finders here only elegoo
 * passes it on.
 */
#include "services/real_discovery_finders.h"

#include "discovery/bambu_mdns_discovery.h"
#include "discovery/bambu_ssdp_discovery.h"
#include "discovery/elegoo_discovery.h"
#include "discovery/prusa_mdns_discovery.h"
#include "discovery/subnet_scanner.h"
#include "printers/moonraker/moonraker_probe.h"
#include "printers/prusa/prusa_link_auth.h"

QList<LocalIPv4> RealDiscoveryFinders::interfaces() {
    // A list given to the constructor wins, even an empty one, because only an unset optional
    // falls back to the machine's current addresses.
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

// Collects whatever answers at one host: first the SubnetScanner probe when tryBambu is set, then
// the PrusaLinkAuth probe when tryPrusa is set. Each can add one device, so the list holds zero,
// one or two entries.
QCoro::Task<QList<DiscoveredDevice>> RealDiscoveryFinders::probeHost(QString host, bool tryBambu,
                                                                     bool tryPrusa, QString password,
                                                                     QString username) {
    QList<DiscoveredDevice> found;
    if (tryBambu) {
        if (auto bambu = co_await SubnetScanner::probeBambuHost(host))
            found.append(*bambu);
    }
    // A blank or whitespace-only password skips the credential probe entirely, so no request goes
    // out without a secret.
    if (tryPrusa && !password.trimmed().isEmpty()) {
        try {
            PrusaLinkCredentials credentials;
            credentials.accessCredential = password;
            credentials.prusaUsername = username;
            // This single-host check waits Duration(3000), longer than the Duration(2000) per host
            // of scanPrusaSubnet.
            if (auto prusa = co_await PrusaLinkAuth::discoverDevice(credentials, host, Duration(3000)))
                found.append(*prusa);
        } catch (const std::exception&) {
            // Nothing PrusaLink answered there.
        }
    }
    co_return found;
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
    // Only hosts that answer as PrusaLink ever receive the secret (PrusaLinkAuth).
    QList<DiscoveredDevice> found;
    // Returns an empty list at once for a blank password, before the CIDR is even expanded.
    if (password.trimmed().isEmpty())
        co_return found;
    PrusaLinkCredentials credentials;
    credentials.accessCredential = password;
    credentials.prusaUsername = username;
    credentials.authMode = authMode;
    // Hosts are probed one after another, each awaited with its own timeout. A range that yields N
    // silent hosts therefore costs N timeouts in total.
    const QStringList hosts = SubnetScanner::hostsFromCidr(cidr);
    for (const QString& host : hosts) {
        // An exception from one host is dropped so the rest of the range is still probed; such a
        // host simply adds nothing.
        try {
            auto device = co_await PrusaLinkAuth::discoverDevice(credentials, host, Duration(2000));
            if (device)
                found.append(*device);
        } catch (const std::exception&) {
        }
    }
    co_return found;
}

QCoro::Task<std::optional<DiscoveredDevice>> RealDiscoveryFinders::prusaAt(PrusaLinkCredentials credentials,
                                                                           QString host, Duration timeout) {
    co_return co_await PrusaLinkAuth::discoverDevice(credentials, host, timeout);
}

QCoro::Task<QList<DiscoveredDevice>> RealDiscoveryFinders::moonrakerSweep(PrinterType, QSet<QString>,
                                                                          DiscoveryToken, ScanProgress) {
    co_return QList<DiscoveredDevice>{};
}

QCoro::Task<std::optional<DiscoveredDevice>>
RealDiscoveryFinders::moonrakerAt(QString address, PrinterType type, QString apiKey) {
    // No answer means no device. An answer without identity data still yields a device, with a
    // made-up serial.
    const auto answer = co_await MoonrakerProbe::probe(address, apiKey, MoonrakerProbe::defaultTimeout);
    if (!answer)
        co_return std::nullopt;
    DiscoveredDevice device;
    device.type = type;
    device.serial =
        answer->identity ? answer->identity->serial : printerTypeName(type) + QLatin1Char('-') + address;
    // The name is the reported hostname when there is one, else empty.
    device.name = answer->identity ? answer->identity->hostname.value_or(QString()) : QString();
    device.ip = address;
    // Only the elegoo type gets its protocol marked as moonraker; other types keep the device's
    // default.
    if (type == PrinterType::elegoo)
        device.elegooProtocol = ElegooProtocol::moonraker;
    co_return device;
}
