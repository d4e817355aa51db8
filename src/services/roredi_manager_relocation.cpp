// RorediManager: the moved-printer watch, relocation of printers that stopped answering, shared
// search runs, the find-printer search and discover-and-reconnect.
#include "services/roredi_manager.h"

#include <QPointer>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "discovery/subnet_scanner.h"
#include "services/discovery_finders.h"

using namespace std::chrono_literals;

namespace {

bool isMoonrakerDriven(const PrinterConfig& config) {
    return config.type == PrinterType::qidi || config.type == PrinterType::snapmaker ||
           (config.type == PrinterType::elegoo && config.elegooProtocol == ElegooProtocol::moonraker);
}

bool isUnsearchablePrusa(const PrinterConfig& config) {
    return config.type == PrinterType::prusa && config.prusaAuthMode != PrusaAuthMode::digest;
}

// The label of relocation log lines: the cloud serial, else the LAN serial.
QString logLabel(const PrinterConfig& config) {
    return config.cloudSerial && !config.cloudSerial->isEmpty() ? *config.cloudSerial : config.lanSerial;
}

PrusaLinkCredentials prusaCredentialsOf(const PrinterConfig& config) {
    PrusaLinkCredentials credentials;
    credentials.accessCredential = config.accessCredential;
    const QString user = config.prusaUsername.value_or(QString()).trimmed();
    credentials.prusaUsername = user.isEmpty() ? QStringLiteral("maker") : user;
    credentials.authMode = config.prusaAuthMode;
    return credentials;
}

// SSDP and mDNS at once, 6 s each; either failing counts as nothing.
QCoro::Task<QList<DiscoveredDevice>> bambuRediscovery(std::shared_ptr<DiscoveryFinders> finders) {
    auto ssdpTask = finders->bambuSsdp(6s, {});
    auto mdnsTask = finders->bambuMdns(6s, {});
    QList<DiscoveredDevice> found;
    try {
        found += co_await std::move(ssdpTask);
    } catch (const std::exception&) {
    }
    try {
        found += co_await std::move(mdnsTask);
    } catch (const std::exception&) {
    }
    co_return found;
}

QCoro::Task<QList<DiscoveredDevice>> elegooRediscovery(std::shared_ptr<DiscoveryFinders> finders) {
    co_return co_await finders->elegoo(4s, {});
}

QCoro::Task<QList<DiscoveredDevice>> bambuSweep(std::shared_ptr<DiscoveryFinders> finders, QString subnet,
                                                QSet<QString> skip) {
    co_return co_await finders->scanBambuSubnet(subnet, skip, {}, {}, 32);
}

QCoro::Task<QList<DiscoveredDevice>> moonrakerHosts(std::shared_ptr<DiscoveryFinders> finders,
                                                    PrinterType type, QSet<QString> skip) {
    co_return co_await finders->moonrakerSweep(type, skip, {}, {});
}

// A Klipper finding as a device of `type` (a shared sweep may have been started for another make).
DiscoveredDevice asFamily(DiscoveredDevice device, PrinterType type) {
    if (device.type == type)
        return device;
    const QString oldPrefix = printerTypeName(device.type) + QLatin1Char('-');
    if (device.serial.startsWith(oldPrefix))
        device.serial = printerTypeName(type) + QLatin1Char('-') + device.serial.mid(oldPrefix.size());
    device.type = type;
    device.elegooProtocol =
        type == PrinterType::elegoo ? std::optional(ElegooProtocol::moonraker) : std::nullopt;
    return device;
}

} // namespace

void RorediManager::_startWatch() {
    QPointer<RorediManager> self(this);
    _watchTimer = appClock().periodic(watchInterval, [this, self] {
        if (self)
            _watchTick();
    });
}

void RorediManager::_watchTick() {
    const Duration now = appClock().monotonic();
    for (const PrinterConfig& printer : printers()) {
        if (runtimeFor(printer.id).lanConnected) {
            _forgetOutage(printer.id);
            continue;
        }
        if (_discovering || localNetworkBlocked())
            continue;
        const PrinterOutages::Search search = _outages.offlineTick(printer.id, now);
        if (search == PrinterOutages::Search::none || _outages.searching(printer.id))
            continue;
        // Searches of one tick run side by side, so printers of one family share their runs.
        spawn(_relocateInBackground(printer.id, search == PrinterOutages::Search::full),
              QStringLiteral("Re-resolve ") + logLabel(printer));
    }
}

// Wraps `_relocate` as a void task so the watch can spawn it; whether the printer was found is not
// used on this path.
QCoro::Task<void> RorediManager::_relocateInBackground(QString id, bool full) {
    co_await _relocate(id, full);
}

// Runs the quick search, bounded by quickSearchLimit, and, when `full` is set and the quick search
// found nothing, the subnet sweep, bounded by sweepLimit. It returns true only when an address
// came back. The same address only nudges the session's LAN retry, while a new address goes
// through `_moveTo`. A timeout counts as not found, not as an error.
QCoro::Task<bool> RorediManager::_relocate(QString id, bool full) {
    QPointer<RorediManager> self(this);
    const PrinterConfig* record = _find(id);
    if (!record)
        co_return false;
    // A copy, because the awaits below can let the stored record change or disappear. The pointer
    // is not used after the first suspension.
    const PrinterConfig config = *record;
    const QString label = logLabel(config);
    // When the outage tracker refuses the search, this returns false without touching the search
    // status.
    if (!_outages.beginSearch(id, appClock().monotonic(), full))
        co_return false;
    // Only full searches show the searching status; quick ones run without a visible status.
    if (full)
        _setSearchStatus(id, PrinterSearchStatus::searching);
    bool found = false;
    try {
        std::optional<QString> address;
        try {
            auto quick = _findByLanSerial(config);
            address = co_await appClock().withTimeout(std::move(quick), quickSearchLimit,
                                                      QStringLiteral("Quick search timed out"));
        } catch (const TimeoutError&) {
        }
        // After each await, if the manager is gone, this returns at once and touches no further
        // state, including the outage tracker.
        if (!self)
            co_return false;
        if (!address && full) {
            try {
                auto sweep = _sweepForLanSerial(config);
                address = co_await appClock().withTimeout(std::move(sweep), sweepLimit,
                                                          QStringLiteral("Subnet sweep timed out"));
            } catch (const TimeoutError&) {
                appLog().warn(QStringLiteral("Subnet sweep for ") + label + QStringLiteral(" timed out"));
            }
            if (!self)
                co_return false;
        }
        if (!address) {
            _setSearchStatus(id, PrinterSearchStatus::notFound);
        } else {
            found = true;
            _setSearchStatus(id, std::nullopt);
            // Found where it already was: the session is asked to retry LAN now rather than wait
            // out its backoff.
            if (*address == config.ipAddress) {
                if (RorediSession* s = session(id))
                    s->retryLanNow();
            } else {
                co_await _moveTo(id, *address, QStringLiteral("moved"));
            }
        }
    } catch (const std::exception& e) {
        if (self) {
            appLog().warn(QStringLiteral("Re-resolve failed for ") + label + QStringLiteral(": ") +
                          errorText(e));
            _setSearchStatus(id, PrinterSearchStatus::notFound);
        }
        found = false;
    }
    // Reached after success, not-found and caught errors alike, so the tracker releases the search
    // on each of those paths.
    if (self)
        _outages.endSearch(id);
    co_return found;
}

// The quick search per make. Moonraker-driven printers are only probed at their stored address, so
// a printer that moved is found only by the sweep. Elegoo (non-Moonraker) and Bambu printers join
// shared runs, and Prusa uses mDNS with the record's credentials. Other types search nothing and
// match against an empty list.
QCoro::Task<std::optional<QString>> RorediManager::_findByLanSerial(PrinterConfig config) {
    QPointer<RorediManager> self(this);
    std::shared_ptr<DiscoveryFinders> finders = _findersPtr();
    if (isUnsearchablePrusa(config))
        co_return std::nullopt;
    QList<DiscoveredDevice> seen;
    if (isMoonrakerDriven(config)) {
        const auto device = co_await _identifyAt(config, config.ipAddress);
        if (device)
            seen.append(*device);
    } else if (config.type == PrinterType::elegoo) {
        seen = co_await _sharedElegooRun();
    } else if (config.type == PrinterType::bambu) {
        seen = co_await _sharedBambuRun();
    } else if (config.type == PrinterType::prusa) {
        const PrusaLinkCredentials credentials = prusaCredentialsOf(config);
        seen = co_await finders->prusaMdns(credentials.accessCredential, credentials.prusaUsername, {},
                                           config.prusaAuthMode);
    }
    // Matches by type and LAN serial. On a miss, the devices of the same type that were seen are
    // logged as serial@ip for diagnosis.
    const auto address = addressForLanSerial(seen, config.type, config.lanSerial);
    if (!address) {
        QStringList list;
        for (const DiscoveredDevice& d : seen)
            if (d.type == config.type)
                list << d.serial + QLatin1Char('@') + d.ip;
        appLog().debug(QStringLiteral("Re-resolve: %1 (%2) not found on the network; saw %3 %4 device(s): %5")
                           .arg(logLabel(config), config.lanSerial)
                           .arg(list.size())
                           .arg(printerTypeName(config.type), list.join(QStringLiteral(", "))));
    }
    co_return address;
}

// Callers with the same key join through `_sharedRuns`; this is how one Bambu rediscovery can
// serve several offline Bambu printers found in the same tick.
QCoro::Task<QList<DiscoveredDevice>> RorediManager::_sharedBambuRun() {
    std::shared_ptr<DiscoveryFinders> finders = _findersPtr();
    // Key and start are named locals: g++ 12 may destroy temporaries made inside a co_await
    // expression twice.
    const QString key = QStringLiteral("bambu");
    SharedRuns<QList<DiscoveredDevice>>::Start start = [finders] { return bambuRediscovery(finders); };
    co_return co_await _sharedRuns.join(key, std::move(start));
}

QCoro::Task<QList<DiscoveredDevice>> RorediManager::_sharedElegooRun() {
    std::shared_ptr<DiscoveryFinders> finders = _findersPtr();
    const QString key = QStringLiteral("elegoo");
    SharedRuns<QList<DiscoveredDevice>>::Start start = [finders] { return elegooRediscovery(finders); };
    co_return co_await _sharedRuns.join(key, std::move(start));
}

// Addresses of printers whose LAN link is up, used as the skip set so sweeps pass over printers
// already answering.
QSet<QString> RorediManager::_lanConnectedAddresses() const {
    QSet<QString> addresses;
    for (const auto& p : _printers)
        if (runtimeFor(p->id).lanConnected)
            addresses.insert(p->ipAddress);
    return addresses;
}

// The full search. Moonraker-driven printers go to the shared Klipper sweep, and only Bambu and
// Prusa scan the local subnets. Subnets are tried in order, and the first match ends the loop. The
// Bambu scan is shared per subnet key; the Prusa scan is not, since it carries this printer's
// credentials.
QCoro::Task<std::optional<QString>> RorediManager::_sweepForLanSerial(PrinterConfig config) {
    QPointer<RorediManager> self(this);
    std::shared_ptr<DiscoveryFinders> finders = _findersPtr();
    if (isUnsearchablePrusa(config))
        co_return std::nullopt;
    if (isMoonrakerDriven(config))
        co_return co_await _moonrakerSweep(config);
    if (config.type != PrinterType::bambu && config.type != PrinterType::prusa)
        co_return std::nullopt;
    const QString label = logLabel(config);
    // Computed once before the loop, so printers that connect during the sweep are not added to
    // it.
    const QSet<QString> skip = _lanConnectedAddresses();
    const QStringList subnets = _localSubnets();
    for (const QString& subnet : subnets) {
        QList<DiscoveredDevice> devices;
        if (config.type == PrinterType::bambu) {
            const QString key = QStringLiteral("bambu-sweep ") + subnet;
            SharedRuns<QList<DiscoveredDevice>>::Start start = [finders, subnet, skip] {
                return bambuSweep(finders, subnet, skip);
            };
            devices = co_await _sharedRuns.join(key, std::move(start));
        } else {
            const PrusaLinkCredentials credentials = prusaCredentialsOf(config);
            devices = co_await finders->scanPrusaSubnet(
                subnet, config.prusaAuthMode, credentials.accessCredential, credentials.prusaUsername);
        }
        // Checked after every subnet, because each scan is a suspension point.
        if (!self)
            co_return std::nullopt;
        if (const auto address = addressForLanSerial(devices, config.type, config.lanSerial)) {
            appLog().info(QStringLiteral("Subnet sweep found ") + label + QStringLiteral(" at ") + *address);
            co_return address;
        }
    }
    appLog().debug(QStringLiteral("Subnet sweep: ") + label + QStringLiteral(" not found"));
    co_return std::nullopt;
}

// Every Moonraker-driven make joins one "moonraker" key on its own `SharedRuns`. A sweep started
// for one make can therefore serve another, with the type and skip set of whichever caller started
// it. Each host is recast with `asFamily` before matching.
QCoro::Task<std::optional<QString>> RorediManager::_moonrakerSweep(PrinterConfig config) {
    std::shared_ptr<DiscoveryFinders> finders = _findersPtr();
    const QSet<QString> skip = _lanConnectedAddresses();
    const PrinterType type = config.type;
    const QString key = QStringLiteral("moonraker");
    SharedRuns<QList<DiscoveredDevice>>::Start start = [finders, type, skip] {
        return moonrakerHosts(finders, type, skip);
    };
    const QList<DiscoveredDevice> hosts = co_await _moonrakerSweeps.join(key, std::move(start));
    QList<DiscoveredDevice> devices;
    for (const DiscoveredDevice& d : hosts)
        devices.append(asFamily(d, config.type));
    const auto address = addressForLanSerial(devices, config.type, config.lanSerial);
    appLog().debug(QStringLiteral("Moonraker sweep: ") + logLabel(config) + QLatin1Char(' ') +
                   (address ? QStringLiteral("at ") + *address
                            : QStringLiteral("not found among %1 host(s)").arg(hosts.size())));
    co_return address;
}

// Probes one address for the record's make. Prusa errors become nullopt after a 4 s probe, while
// Moonraker and Elegoo errors propagate to the caller. For the remaining makes it tries SSDP at
// the address for 3 s, then the control port, which yields a placeholder device.
QCoro::Task<std::optional<DiscoveredDevice>> RorediManager::_identifyAt(PrinterConfig config,
                                                                        QString address) {
    std::shared_ptr<DiscoveryFinders> finders = _findersPtr();
    if (isMoonrakerDriven(config))
        co_return co_await finders->moonrakerAt(address, config.type, config.accessCredential);
    if (config.type == PrinterType::elegoo)
        co_return co_await finders->elegooAt(address);
    if (config.type == PrinterType::prusa) {
        const PrusaLinkCredentials credentials = prusaCredentialsOf(config);
        try {
            co_return co_await finders->prusaAt(credentials, address, 4s);
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
    }
    const auto ssdp = co_await finders->bambuSsdpAt(address, 3s, {});
    if (ssdp)
        co_return ssdp;
    const bool port = co_await finders->hasBambuControlPort(address);
    if (port)
        co_return SubnetScanner::bambuPlaceholder(address);
    co_return std::nullopt;
}

// Logs old → new address, writes it into the stored record, saves the list, clears the outage, and
// starts a new session. The record is written before the first await, while the pointer is still
// valid.
QCoro::Task<void> RorediManager::_moveTo(QString id, QString address, QString reason) {
    QPointer<RorediManager> self(this);
    PrinterConfig* record = _find(id);
    if (!record)
        co_return;
    appLog().event(QStringLiteral("Printer ") + logLabel(*record) + QLatin1Char(' ') + reason +
                   QStringLiteral(": ") + record->ipAddress + QStringLiteral(" \u2192 ") + address +
                   QStringLiteral(" \u2014 reconnecting"));
    record->ipAddress = address;
    co_await _savePrinters();
    if (!self)
        co_return;
    // Cleared only after the save, so the new address starts with no outage history and no search
    // status.
    _forgetOutage(id);
    co_await _startSession(id);
}

void RorediManager::_forgetOutage(const QString& id) {
    _outages.forget(id);
    _setSearchStatus(id, std::nullopt);
}

// Setting a status for an unknown printer is ignored, but clearing one always goes through.
// `changed` is emitted only when the stored value actually differs.
void RorediManager::_setSearchStatus(const QString& id, std::optional<PrinterSearchStatus> status) {
    if (status && !_find(id))
        return;
    if (searchStatusFor(id) == status)
        return;
    if (status)
        _searchStatus[id] = *status;
    else
        _searchStatus.remove(id);
    emit changed();
}

// The user-triggered search: it is always a full search, with the same outage gating as the watch.
QCoro::Task<bool> RorediManager::searchForPrinter(QString id) {
    if (!_find(id))
        co_return false;
    co_return co_await _relocate(id, true);
}

// Waits for in-flight shared runs and Moonraker sweeps, then runs discovery for every brand and
// matches each offline printer's LAN serial against the result. Prusa and Moonraker-driven
// printers fall back to the per-printer searches. Each printer ends up in notFound, reconnecting
// or reconnected.
QCoro::Task<DiscoverySummary> RorediManager::discoverAndReconnect() {
    QPointer<RorediManager> self(this);
    co_await _sharedRuns.waitAll();
    co_await _moonrakerSweeps.waitAll();
    if (!self)
        co_return DiscoverySummary{};
    DiscoverySummary summary;
    // A named request: a defaulted one would be a brace-initialised temporary inside the co_await
    // expression, which g++ 12 destroys twice.
    DiscoveryRequest everyBrand;
    summary.found = co_await discoverPrinters(std::move(everyBrand));
    if (!self)
        co_return summary;
    const QList<DiscoveredDevice> devices = discovered();
    for (const PrinterConfig& printer : printers()) {
        // `_find` is checked on every pass because awaits in earlier passes can let a printer be
        // removed. Printers already on LAN are left out of the summary.
        if (!_find(printer.id) || runtimeFor(printer.id).lanConnected)
            continue;
        std::optional<QString> address = addressForLanSerial(devices, printer.type, printer.lanSerial);
        if (!address && printer.type == PrinterType::prusa)
            address = co_await _findByLanSerial(printer);
        // For Moonraker-driven printers: probe the stored address first, and sweep only if that
        // fails and the manager is still alive.
        if (!address && isMoonrakerDriven(printer)) {
            address = co_await _findByLanSerial(printer);
            if (!address && self)
                address = co_await _sweepForLanSerial(printer);
        }
        if (!self)
            co_return summary;
        const QString label = printer.label();
        if (!address) {
            summary.notFound << label;
            // Records a completed full search with the outage tracker and marks the printer not
            // found.
            _outages.markFullySearched(printer.id);
            _setSearchStatus(printer.id, PrinterSearchStatus::notFound);
        } else if (*address == printer.ipAddress) {
            RorediSession* s = session(printer.id);
            // A retry is triggered only when one is pending, but the printer is listed as
            // reconnecting either way.
            if (s && s->lanRetryPending())
                s->retryLanNow();
            summary.reconnecting << label;
        } else {
            co_await _moveTo(printer.id, *address, QStringLiteral("found by Discover Printers"));
            // Pairs the label with the new address it was moved to.
            summary.reconnected.append({label, *address});
            if (!self)
                co_return summary;
        }
    }
    co_return summary;
}
