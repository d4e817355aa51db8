// RorediManager: the user's discovery runs, the probe of one address and the completion of a
// picked device.
#include "services/roredi_manager.h"

#include <QPointer>

#include "core/app_logger.h"
#include "core/ipv4_text.h"
#include "core/roredi_error.h"
#include "services/discovery_finders.h"
#include "services/printer_checks.h"

using namespace std::chrono_literals;

namespace {

// Runs the user's printer searches. discoverPrinters keeps one cancellation token at a time and
// cancels the earlier run's token. _runDiscovery then searches one family after another: Bambu
// multicast and subnet scans, Elegoo, the Klipper sweep and Prusa mDNS. It collects into a local
// map that replaces _discovered only when the whole run completes. Progress flows through
// _setProgress, and _endDiscovery clears the state only while its token is still current.
// discoverAtIp probes a single address and enrichDiscoveredDevice completes a stored device; both
// merge into _discovered rather than replace it. A QPointer check follows each await, because the
// manager can be destroyed while a task is suspended.
bool isMoonrakerBrand(const std::optional<PrinterType>& brand) {
    return brand == PrinterType::elegoo || brand == PrinterType::qidi || brand == PrinterType::snapmaker;
}

// A finder's findings, or nothing when it failed; a cancellation passes.
QCoro::Task<QList<DiscoveredDevice>> quietly(QCoro::Task<QList<DiscoveredDevice>> task) {
    try {
        co_return co_await std::move(task);
    } catch (const DiscoveryCancelledException&) {
        throw;
    } catch (const std::exception&) {
        co_return QList<DiscoveredDevice>{};
    }
}

// Same as quietly, but for a finder that answers with at most one device.
QCoro::Task<std::optional<DiscoveredDevice>> quietlyOne(QCoro::Task<std::optional<DiscoveredDevice>> task) {
    try {
        co_return co_await std::move(task);
    } catch (const DiscoveryCancelledException&) {
        throw;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// This one has no separate cancellation branch: every std::exception becomes false. It wraps the
// control-port check, which takes no token.
QCoro::Task<bool> quietlyBool(QCoro::Task<bool> task) {
    try {
        co_return co_await std::move(task);
    } catch (const std::exception&) {
        co_return false;
    }
}

// Builds the debug-log list of what a sweep saw, as ip=serial pairs joined by a comma and a space.
QString seenList(const QList<DiscoveredDevice>& devices) {
    QStringList seen;
    for (const DiscoveredDevice& d : devices)
        seen << d.ip + QLatin1Char('=') + d.serial;
    return seen.join(QStringLiteral(", "));
}

} // namespace

// Delegates to canonicalIPv4, the same parser discoverAtIp uses, so both accept the same forms.
std::optional<QString> RorediManager::_ipv4(const QString& text) {
    return canonicalIPv4(text);
}

QStringList RorediManager::_localSubnets() {
    // The interfaces come from the finders, so replacing the finders also replaces the subnet
    // list.
    return NetworkUtils::localSubnets(finders().interfaces());
}

void RorediManager::_setProgress(const QString& status, double fraction) {
    _discoveryStatus = status;
    // Clamped so that a caller's arithmetic cannot push the bar out of range: 1.2 shows as 1 and
    // -0.1 as 0.
    _discoveryProgress = std::clamp(fraction, 0.0, 1.0);
    emit discoveryProgressChanged();
    emit changed();
}

// Only signals the token. The running discoverPrinters notices the cancellation and clears the
// state through _endDiscovery. Until then the bar keeps its current fraction under "Cancelling…".
void RorediManager::cancelDiscovery() {
    if (_discoveryToken)
        _discoveryToken->cancel();
    if (_discovering)
        _setProgress(QStringLiteral("Cancelling\u2026"), _discoveryProgress);
}

void RorediManager::_endDiscovery(const DiscoveryToken& token) {
    // A run that a newer one superseded leaves the newer run's state alone.
    if (_discoveryToken != token)
        return;
    _discoveryToken.reset();
    _discovering = false;
    _discoveryProgress = 0;
    _discoveryStatus.clear();
    emit discoveryProgressChanged();
    emit changed();
}

// The earlier run's token is cancelled before the new one is installed. That run then throws, and
// its _endDiscovery finds a different token and leaves this run's state alone.
QCoro::Task<int> RorediManager::discoverPrinters(DiscoveryRequest request) {
    QPointer<RorediManager> self(this);
    if (_discoveryToken)
        _discoveryToken->cancel();
    auto token = std::make_shared<DiscoveryCancellation>();
    _discoveryToken = token;
    _discovering = true;
    _setProgress(QStringLiteral("Searching via mDNS and SSDP\u2026"), 0.02);
    // The failure is held rather than left to propagate, so _endDiscovery runs on success,
    // cancellation and error alike. The failure is rethrown after that, so callers still see a
    // DiscoveryCancelledException.
    std::exception_ptr failure;
    int count = 0;
    try {
        count = co_await _runDiscovery(std::move(request), token);
    } catch (const DiscoveryCancelledException&) {
        appLog().info(QStringLiteral("Printer discovery cancelled"));
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // When the manager is gone its members are not touched, but a failure is still rethrown.
    if (self)
        _endDiscovery(token);
    if (failure)
        std::rethrow_exception(failure);
    co_return count;
}

QCoro::Task<int> RorediManager::_runDiscovery(DiscoveryRequest request, DiscoveryToken token) {
    QPointer<RorediManager> self(this);
    std::shared_ptr<DiscoveryFinders> finders = _findersPtr();
    const auto brand = request.brand;
    const bool bambu = !brand || brand == PrinterType::bambu;
    const bool prusa = !brand || brand == PrinterType::prusa;
    const bool elegoo = !brand || brand == PrinterType::elegoo;
    // An empty brand turns on Bambu, Prusa and Elegoo but not the Klipper sweep, which needs a
    // concrete brand. An Elegoo brand runs both the Elegoo search and the Klipper sweep; a QIDI or
    // Snapmaker brand runs only the sweep.
    const bool moonraker = isMoonrakerBrand(brand);
    // Dropped runs end as cancelled: a manager that is gone has no state to update.
    auto check = [&] {
        if (!self)
            throw DiscoveryCancelledException();
        token->throwIfCancelled();
    };
    DiscoveredDeviceMap found;

    // Checked between families, so a cancelled run stops before the next search starts and never
    // reaches the assignment to _discovered.
    check();
    if (bambu)
        co_await _discoverBambu(found, token);
    check();
    if (elegoo) {
        // With Bambu on, its scans fill 0.02 to 0.85 and Elegoo starts after them. An Elegoo-only
        // run has no Bambu phase, so it starts at 0.4.
        _setProgress(QStringLiteral("Searching for Elegoo printers\u2026"), bambu ? 0.85 : 0.4);
        try {
            const QList<DiscoveredDevice> devices = co_await finders->elegoo(5s, token);
            for (const DiscoveredDevice& d : devices)
                putDiscovered(found, d);
        } catch (const DiscoveryCancelledException&) {
            throw;
        } catch (const std::exception& e) {
            appLog().error(QStringLiteral("Elegoo discovery failed: ") + errorText(e));
        }
    }
    check();
    if (moonraker) {
        _setProgress(QStringLiteral("Searching for Klipper printers\u2026"), 0.5);
        // Addresses already found are passed to the sweep so it does not probe them again.
        QSet<QString> skip;
        for (const DiscoveredDevice& d : found.values())
            skip.insert(d.ip);
        ScanProgress progress = [this, self](int done, int total) {
            if (!self)
                return;
            // The Klipper phase spans 0.5 to 0.95. For example, 30 of 120 hosts done gives 0.25,
            // so the bar shows 0.5 + 0.25 × 0.45 = 0.6125. A total of 0 counts as finished.
            const double part = total > 0 ? double(done) / total : 1.0;
            _setProgress(QStringLiteral("Searching for Klipper printers (%1/%2)\u2026").arg(done).arg(total),
                         0.5 + part * 0.45);
        };
        try {
            // moonraker is true only when brand holds a value, so *brand is set here.
            const QList<DiscoveredDevice> devices =
                co_await finders->moonrakerSweep(*brand, skip, token, progress);
            for (const DiscoveredDevice& d : devices)
                putDiscovered(found, d);
        } catch (const DiscoveryCancelledException&) {
            throw;
        } catch (const std::exception& e) {
            appLog().error(QStringLiteral("Moonraker discovery failed: ") + errorText(e));
        }
    }
    check();
    if (prusa) {
        _setProgress(QStringLiteral("Searching for Prusa printers\u2026"), 0.9);
        try {
            const QList<DiscoveredDevice> devices =
                co_await finders->prusaMdns(request.prusaSecret, request.prusaUsername, token, std::nullopt);
            for (const DiscoveredDevice& d : devices)
                putDiscovered(found, d);
        } catch (const DiscoveryCancelledException&) {
            throw;
        } catch (const std::exception& e) {
            appLog().error(QStringLiteral("Prusa mDNS discovery failed: ") + errorText(e));
        }
    }
    check();
    // _discovered is replaced only here, after the last check, so a cancelled or failed run leaves
    // the previous list in place. Devices that discoverAtIp or enrichment added during the run are
    // replaced along with it.
    _discovered = found;
    _setProgress(QStringLiteral("Scan complete"), 1);
    // The count is of distinct entries in the map after putDiscovered merged the duplicates that
    // several finders reported.
    const int count = int(found.values().size());
    appLog().info(QStringLiteral("Discovered %1 printers").arg(count));
    co_return count;
}

QCoro::Task<void> RorediManager::_discoverBambu(DiscoveredDeviceMap& found, DiscoveryToken token) {
    QPointer<RorediManager> self(this);
    std::shared_ptr<DiscoveryFinders> finders = _findersPtr();
    // Both at once; either failing counts as nothing found.
    auto mdnsTask = quietly(finders->bambuMdns(5s, token));
    auto ssdpTask = quietly(finders->bambuSsdp(5s, token));
    const QList<DiscoveredDevice> mdns = co_await std::move(mdnsTask);
    const QList<DiscoveredDevice> ssdp = co_await std::move(ssdpTask);
    // One check covers both awaits; a cancellation inside either task has already been rethrown by
    // quietly.
    if (!self)
        throw DiscoveryCancelledException();
    for (const DiscoveredDevice& d : mdns)
        putDiscovered(found, d);
    for (const DiscoveredDevice& d : ssdp)
        putDiscovered(found, d);
    _setProgress(QStringLiteral("Scanning local subnet\u2026"), 0.2);
    // Lets the window draw.
    co_await appClock().sleep(32ms);
    if (!self)
        throw DiscoveryCancelledException();
    const QStringList subnets = _localSubnets();
    // Devices found by mDNS or SSDP are skipped by the subnet scan, so only silent printers cost a
    // probe.
    QSet<QString> skip;
    for (const DiscoveredDevice& d : found.values())
        skip.insert(d.ip);
    for (int i = 0; i < subnets.size(); ++i) {
        token->throwIfCancelled();
        const QString subnet = subnets[i];
        appLog().info(QStringLiteral("Scanning subnet ") + subnet + QStringLiteral(" for Bambu printers"));
        const int subnetCount = int(subnets.size());
        // Each subnet gets an equal slice of the 0.2 to 0.85 range. With two subnets and the
        // second half done, the bar shows 0.2 + (1 + 0.5) × 0.65 / 2 = 0.6875.
        ScanProgress progress = [this, self, subnet, i, subnetCount](int done, int total) {
            if (!self)
                return;
            const double part = total > 0 ? double(done) / total : 1.0;
            _setProgress(QStringLiteral("Scanning %1 (%2/%3)\u2026").arg(subnet).arg(done).arg(total),
                         0.2 + (i + part) * 0.65 / subnetCount);
        };
        try {
            const QList<DiscoveredDevice> devices =
                co_await finders->scanBambuSubnet(subnet, skip, token, progress, 6);
            if (!self)
                throw DiscoveryCancelledException();
            for (const DiscoveredDevice& d : devices) {
                putDiscovered(found, d);
                // Each new find joins the skip set, so a later subnet that overlaps this one does
                // not probe it again.
                skip.insert(d.ip);
            }
        } catch (const DiscoveryCancelledException&) {
            throw;
        } catch (const std::exception& e) {
            appLog().error(QStringLiteral("Subnet scan failed for ") + subnet + QStringLiteral(": ") +
                           errorText(e));
        }
    }
}

QCoro::Task<QList<DiscoveredDevice>> RorediManager::discoverAtIp(QString ip, std::optional<PrinterType> brand,
                                                                 QString prusaSecret, QString prusaUsername) {
    QPointer<RorediManager> self(this);
    const auto address = canonicalIPv4(ip.trimmed());
    if (!address)
        throw RorediError(QStringLiteral("Invalid IPv4 address: ") + ip.trimmed());
    // A single probe shows the busy state without a token or progress fraction, so cancelDiscovery
    // has nothing of its own to cancel here.
    _discovering = true;
    emit discoveryProgressChanged();
    emit changed();
    QList<DiscoveredDevice> devices;
    std::exception_ptr failure;
    try {
        devices = co_await _probeAddress(*address, brand, prusaSecret, prusaUsername);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return devices;
    if (!failure) {
        // The results are merged into the current list through putDiscovered, not replaced, so the
        // devices already discovered stay listed.
        for (const DiscoveredDevice& d : devices)
            putDiscovered(_discovered, d);
        appLog().info(QStringLiteral("IP probe %1 found %2 printer(s)").arg(*address).arg(devices.size()));
    }
    // A user run that started meanwhile keeps its own state.
    if (!_discoveryToken)
        _discovering = false;
    emit discoveryProgressChanged();
    emit changed();
    if (failure)
        std::rethrow_exception(failure);
    co_return devices;
}

// Tries the cheaper, identifying answers first. probeHost covers Bambu and Prusa. Bambu then falls
// back to SSDP, mDNS and the control port. Elegoo and Klipper are asked only while nothing has
// answered.
QCoro::Task<QList<DiscoveredDevice>> RorediManager::_probeAddress(QString ip,
                                                                  std::optional<PrinterType> brand,
                                                                  QString prusaSecret,
                                                                  QString prusaUsername) {
    std::shared_ptr<DiscoveryFinders> finders = _findersPtr();
    const bool bambu = !brand || brand == PrinterType::bambu;
    const bool prusa = !brand || brand == PrinterType::prusa;
    const bool elegoo = !brand || brand == PrinterType::elegoo;
    // A whitespace-only secret becomes empty, so probeHost is not asked to try it; a non-blank
    // secret is passed untrimmed.
    const QString secret = prusaSecret.trimmed().isEmpty() ? QString() : prusaSecret;
    QList<DiscoveredDevice> found;
    if (bambu || prusa)
        found = co_await quietly(finders->probeHost(ip, bambu, prusa, secret, prusaUsername));
    const bool haveBambu = std::any_of(
        found.begin(), found.end(), [](const DiscoveredDevice& d) { return d.type == PrinterType::bambu; });
    if (bambu && !haveBambu) {
        // The three Bambu checks start together and are then awaited in turn, so the slowest one
        // sets the wait.
        auto ssdpTask = quietlyOne(finders->bambuSsdpAt(ip, 5s, {}));
        auto mdnsTask = quietlyOne(finders->bambuMdnsAt(ip));
        auto portTask = quietlyBool(finders->hasBambuControlPort(ip));
        const auto ssdp = co_await std::move(ssdpTask);
        const auto mdns = co_await std::move(mdnsTask);
        const bool port = co_await std::move(portTask);
        // SSDP is preferred, then mDNS, both carrying the printer's identity. An open control port
        // alone yields a placeholder device for the address.
        if (ssdp)
            found.append(*ssdp);
        else if (mdns)
            found.append(*mdns);
        else if (port)
            found.append(SubnetScanner::bambuPlaceholder(ip));
    }
    // The Elegoo probe runs only when nothing else answered, so an address that probeHost
    // identified is never also reported as an Elegoo.
    if (elegoo && found.isEmpty()) {
        const auto device = co_await quietlyOne(finders->elegooAt(ip));
        if (device)
            found.append(*device);
    }
    if (isMoonrakerBrand(brand) && found.isEmpty()) {
        // isMoonrakerBrand is false for an empty brand, so *brand is set here. The empty string is
        // passed as the sweep's credential.
        const auto device = co_await quietlyOne(finders->moonrakerAt(ip, *brand, QString()));
        if (device)
            found.append(*device);
    }
    co_return found;
}

QCoro::Task<std::optional<DiscoveredDevice>>
RorediManager::enrichDiscoveredDevice(QString secret, QString deviceKey, QString prusaUsername) {
    QPointer<RorediManager> self(this);
    // Unknown keys give none without touching the list or emitting changed().
    std::optional<DiscoveredDevice> stored = _discovered.value(deviceKey);
    if (!stored)
        co_return std::nullopt;
    DiscoveredDevice device = *stored;
    // Bambu devices are enriched even with a blank secret, since the SSDP and mDNS fallbacks need
    // none. Prusa devices need a non-blank secret; other families are stored back unchanged.
    if (device.type == PrinterType::bambu) {
        device = co_await _enrichBambu(device, secret);
    } else if (device.type == PrinterType::prusa && !secret.trimmed().isEmpty()) {
        std::shared_ptr<PrinterChecks> checks = _checksPtr();
        PrusaLinkCredentials credentials;
        credentials.accessCredential = secret;
        credentials.prusaUsername =
            prusaUsername.trimmed().isEmpty() ? QStringLiteral("maker") : prusaUsername.trimmed();
        try {
            const PrusaLinkInfo info = co_await checks->prusaInfo(device.ip, credentials);
            DiscoveredDevice read;
            read.type = PrinterType::prusa;
            read.serial = info.serial;
            const QString host = info.hostname.value_or(QString()).trimmed();
            read.name = host.isEmpty() ? device.name : host;
            read.ip = device.ip;
            // The model comes from PrusaLink's printer type when it is non-blank, else from the
            // hostname, else from the discovered model. With no type and the hostname "mk4-lab",
            // the model becomes "mk4-lab".
            if (info.printerType && !info.printerType->isEmpty())
                read.model = info.printerType;
            else if (!host.isEmpty())
                read.model = host;
            else
                read.model = device.model;
            device = mergeDiscoveredDevices(device, read);
        } catch (const std::exception& e) {
            appLog().warn(QStringLiteral("Prusa enrich failed for ") + device.ip + QStringLiteral(": ") +
                          errorText(e));
        }
    }
    if (!self)
        co_return device;
    putDiscovered(_discovered, device);
    emit changed();
    // The merge may change the device's key, so the entry is looked up under the new key, which
    // returns what putDiscovered kept.
    co_return _discovered.value(device.deviceKey());
}

// Each step runs only while the serial is still unknown: identify with the code, then a multicast
// SSDP sweep, then a 6-second mDNS sweep. A sweep result is merged only when its address matches,
// and only the first match is used.
QCoro::Task<DiscoveredDevice> RorediManager::_enrichBambu(DiscoveredDevice device, QString secret) {
    std::shared_ptr<DiscoveryFinders> finders = _findersPtr();
    std::shared_ptr<PrinterChecks> checks = _checksPtr();
    const QString code = secret.trimmed();
    if (!code.isEmpty()) {
        const auto probed = co_await checks->bambuIdentify(code, device.ip);
        if (probed)
            device = mergeDiscoveredDevices(device, *probed);
    }
    if (!device.hasKnownSerial()) {
        // An empty token, so a user's cancelDiscovery does not stop this sweep.
        const QList<DiscoveredDevice> seen = co_await quietly(finders->bambuSsdp(5s, {}));
        appLog().debug(QStringLiteral("multicast SSDP sweep for %1 saw %2 Bambu(s): %3")
                           .arg(device.ip)
                           .arg(seen.size())
                           .arg(seenList(seen)));
        for (const DiscoveredDevice& d : seen)
            if (d.ip == device.ip) {
                device = mergeDiscoveredDevices(device, d);
                break;
            }
    }
    if (!device.hasKnownSerial()) {
        const QList<DiscoveredDevice> seen = co_await quietly(finders->bambuMdns(6s, {}));
        appLog().debug(QStringLiteral("mDNS sweep for %1 saw %2 Bambu(s): %3")
                           .arg(device.ip)
                           .arg(seen.size())
                           .arg(seenList(seen)));
        for (const DiscoveredDevice& d : seen)
            if (d.ip == device.ip) {
                device = mergeDiscoveredDevices(device, d);
                break;
            }
    }
    appLog().debug(QStringLiteral("Bambu enrich for %1 \u2192 serial=%2 (known=%3) model=%4")
                       .arg(device.ip, device.serial,
                            device.hasKnownSerial() ? QStringLiteral("true") : QStringLiteral("false"),
                            device.model.value_or(QString())));
    co_return device;
}
