/*
 * Implements every DiscoveryFinders method as an immediate empty answer: no interfaces, empty
 * lists, no device, and false for the control-port check. Each coroutine completes without
 * awaiting anything. As a result, cancellation tokens, progress callbacks and credentials are
 * never used, no DiscoveryCancelledException is raised, and a search through these finders ends at
 * once with nothing found.
 */
#pragma once

#include "services/discovery_finders.h"

// Finders that find nothing and send nothing: the manager's finders when ROREDI_NO_LAN_DISCOVERY
// is set (every test process sets it, so a test that does not hand in its own finders never
// searches the machine's real networks).
class NoDiscoveryFinders : public DiscoveryFinders {
public:
    // With no interfaces, there are no local subnets to derive for any sweep.
    QList<LocalIPv4> interfaces() override { return {}; }
    QCoro::Task<QList<DiscoveredDevice>> bambuSsdp(Duration, DiscoveryToken) override { co_return {}; }
    QCoro::Task<QList<DiscoveredDevice>> bambuMdns(Duration, DiscoveryToken) override { co_return {}; }
    QCoro::Task<std::optional<DiscoveredDevice>> bambuSsdpAt(QString, Duration, DiscoveryToken) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<DiscoveredDevice>> bambuMdnsAt(QString) override { co_return std::nullopt; }
    // Reporting no control port means no host passes this Bambu check.
    QCoro::Task<bool> hasBambuControlPort(QString) override { co_return false; }
    // The progress callback is never invoked, so a progress display receives no update from this
    // sweep.
    QCoro::Task<QList<DiscoveredDevice>> scanBambuSubnet(QString, QSet<QString>, DiscoveryToken, ScanProgress,
                                                         int) override {
        co_return {};
    }
    QCoro::Task<QList<DiscoveredDevice>> probeHost(QString, bool, bool, QString, QString) override {
        co_return {};
    }
    QCoro::Task<QList<DiscoveredDevice>> elegoo(Duration, DiscoveryToken) override { co_return {}; }
    QCoro::Task<std::optional<DiscoveredDevice>> elegooAt(QString) override { co_return std::nullopt; }
    QCoro::Task<QList<DiscoveredDevice>> prusaMdns(QString, QString, DiscoveryToken,
                                                   std::optional<PrusaAuthMode>) override {
        co_return {};
    }
    QCoro::Task<QList<DiscoveredDevice>> scanPrusaSubnet(QString, std::optional<PrusaAuthMode>, QString,
                                                         QString) override {
        co_return {};
    }
    QCoro::Task<std::optional<DiscoveredDevice>> prusaAt(PrusaLinkCredentials, QString, Duration) override {
        co_return std::nullopt;
    }
    QCoro::Task<QList<DiscoveredDevice>> moonrakerSweep(PrinterType, QSet<QString>, DiscoveryToken,
                                                        ScanProgress) override {
        co_return {};
    }
    QCoro::Task<std::optional<DiscoveredDevice>> moonrakerAt(QString, PrinterType, QString) override {
        co_return std::nullopt;
    }
};
