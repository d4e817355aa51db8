/*
 * Fakes for discovery and connection checks that answer only from data a test fills in, and log
 * each call as a string so tests can assert which probes ran and in what order. Per-address
 * lookups use the private first() helper, which returns the first device of the wanted type at a
 * host. Broadcast-style methods return their preset list after logging and checking the
 * cancellation token; subnet scans and sweeps always come back empty. FakePrinterChecks accepts
 * Bambu codes listed per host, and its other checks give fixed answers.
 */
#pragma once

#include <QMap>
#include <QStringList>

#include "core/roredi_error.h"
#include "services/discovery_finders.h"
#include "services/printer_checks.h"

// Finders that answer from lists a test sets, with no network interface at all: a manager given
// these never sends a packet. Every call is recorded ("bambuSsdp", "probeHost:127.0.0.5", ...).
class FakeDiscoveryFinders : public DiscoveryFinders {
public:
    // Returned by bambuSsdp; the next three lists feed bambuMdns, elegoo and prusaMdns in the same
    // way.
    QList<DiscoveredDevice> ssdp;
    QList<DiscoveredDevice> mdns;
    QList<DiscoveredDevice> elegooFound;
    QList<DiscoveredDevice> prusaFound;
    // What answers at one address.
    QMap<QString, QList<DiscoveredDevice>> hosts;
    // One entry per call, in call order; methods that take an address append it after a colon.
    QStringList calls;

    // No interfaces are reported, so a manager using these fakes has no local subnet to scan.
    QList<LocalIPv4> interfaces() override { return {}; }
    QCoro::Task<QList<DiscoveredDevice>> bambuSsdp(Duration, DiscoveryToken token) override {
        calls << QStringLiteral("bambuSsdp");
        // The call is logged before the token is checked, so a cancelled call still appears in
        // `calls`.
        throwIfCancelled(token);
        co_return ssdp;
    }
    QCoro::Task<QList<DiscoveredDevice>> bambuMdns(Duration, DiscoveryToken token) override {
        calls << QStringLiteral("bambuMdns");
        throwIfCancelled(token);
        co_return mdns;
    }
    QCoro::Task<std::optional<DiscoveredDevice>> bambuSsdpAt(QString address, Duration,
                                                             DiscoveryToken) override {
        calls << QStringLiteral("bambuSsdpAt:") + address;
        // Finds a Bambu device listed at this address, and none for an unknown address.
        co_return first(address, PrinterType::bambu);
    }
    QCoro::Task<std::optional<DiscoveredDevice>> bambuMdnsAt(QString address) override {
        calls << QStringLiteral("bambuMdnsAt:") + address;
        // Always answers nothing, even for addresses listed in `hosts`.
        co_return std::nullopt;
    }
    QCoro::Task<bool> hasBambuControlPort(QString host) override {
        calls << QStringLiteral("hasBambuControlPort:") + host;
        // True only when `hosts` lists a Bambu device at this host.
        co_return first(host, PrinterType::bambu).has_value();
    }
    QCoro::Task<QList<DiscoveredDevice>> scanBambuSubnet(QString cidr, QSet<QString>, DiscoveryToken,
                                                         ScanProgress, int) override {
        calls << QStringLiteral("scanBambuSubnet:") + cidr;
        co_return QList<DiscoveredDevice>{};
    }
    QCoro::Task<QList<DiscoveredDevice>> probeHost(QString host, bool tryBambu, bool tryPrusa, QString,
                                                   QString) override {
        calls << QStringLiteral("probeHost:") + host;
        QList<DiscoveredDevice> found;
        // Keeps only the brands the caller asked for: a host listing a Bambu and a Prusa device
        // yields only the Prusa one when tryBambu is false.
        for (const DiscoveredDevice& d : hosts.value(host))
            if ((tryBambu && d.type == PrinterType::bambu) || (tryPrusa && d.type == PrinterType::prusa))
                found << d;
        co_return found;
    }
    QCoro::Task<QList<DiscoveredDevice>> elegoo(Duration, DiscoveryToken token) override {
        calls << QStringLiteral("elegoo");
        throwIfCancelled(token);
        co_return elegooFound;
    }
    QCoro::Task<std::optional<DiscoveredDevice>> elegooAt(QString address) override {
        calls << QStringLiteral("elegooAt:") + address;
        co_return first(address, PrinterType::elegoo);
    }
    QCoro::Task<QList<DiscoveredDevice>> prusaMdns(QString, QString, DiscoveryToken token,
                                                   std::optional<PrusaAuthMode>) override {
        calls << QStringLiteral("prusaMdns");
        throwIfCancelled(token);
        co_return prusaFound;
    }
    QCoro::Task<QList<DiscoveredDevice>> scanPrusaSubnet(QString cidr, std::optional<PrusaAuthMode>, QString,
                                                         QString) override {
        calls << QStringLiteral("scanPrusaSubnet:") + cidr;
        co_return QList<DiscoveredDevice>{};
    }
    QCoro::Task<std::optional<DiscoveredDevice>> prusaAt(PrusaLinkCredentials, QString host,
                                                         Duration) override {
        calls << QStringLiteral("prusaAt:") + host;
        co_return first(host, PrinterType::prusa);
    }
    QCoro::Task<QList<DiscoveredDevice>> moonrakerSweep(PrinterType, QSet<QString>, DiscoveryToken,
                                                        ScanProgress) override {
        calls << QStringLiteral("moonrakerSweep");
        co_return QList<DiscoveredDevice>{};
    }
    QCoro::Task<std::optional<DiscoveredDevice>> moonrakerAt(QString address, PrinterType type,
                                                             QString) override {
        calls << QStringLiteral("moonrakerAt:") + address;
        // Uses the type the caller passes, so one address can answer as whichever Moonraker-based
        // family is listed there.
        co_return first(address, type);
    }

private:
    // Returns the first match in list order, so a host listing two devices of one type always
    // yields the earlier one.
    std::optional<DiscoveredDevice> first(const QString& host, PrinterType type) const {
        for (const DiscoveredDevice& d : hosts.value(host))
            if (d.type == type)
                return d;
        return std::nullopt;
    }
};

// Connection checks that accept what a test lists and refuse everything else with the sentence a
// real printer's check would give.
class FakePrinterChecks : public PrinterChecks {
public:
    // Accepted Bambu access codes by host.
    QMap<QString, QString> bambuCodes;
    QStringList calls;

    // The code is accepted, shown by an empty optional, only when it equals the code listed for
    // this host; anything else gets the refusal text.
    QCoro::Task<std::optional<QString>> bambu(QString code, QString host, QString serial, bool) override {
        calls << QStringLiteral("bambu:%1:%2:%3").arg(code, host, serial);
        if (bambuCodes.value(host) == code)
            co_return std::nullopt;
        co_return QStringLiteral("Access code rejected by the printer");
    }
    QCoro::Task<std::optional<DiscoveredDevice>> bambuIdentify(QString, QString) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> elegooSdcp(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> elegooCc2(QString, QString, QString) override {
        co_return std::nullopt;
    }
    // Always reports a failure message together with an empty result.
    QCoro::Task<MoonrakerConnectionResult> moonraker(QString, QString) override {
        co_return MoonrakerConnectionResult{QStringLiteral("No Moonraker answered"), std::nullopt};
    }
    QCoro::Task<std::optional<PrusaAuthMode>> prusa(QString, QString, QString) override {
        co_return std::nullopt;
    }
    // The trailing co_return makes this a coroutine, so the error is raised when the task is
    // awaited rather than when it is called.
    QCoro::Task<PrusaLinkInfo> prusaInfo(QString, PrusaLinkCredentials) override {
        throw RorediError(QStringLiteral("PrusaLink did not answer"));
        co_return PrusaLinkInfo{};
    }
};
