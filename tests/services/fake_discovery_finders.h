/*
 * Stands in for network discovery and for printer connection checks, answering from tables the
 * test fills in. Each finder call appends a line to `calls`, then waits on appClock() for its own
 * duration or for `scanTime`. Where a finder checks the token at all, it does so before it
 * consults `failing`, so a cancelled search never reports "finder down". FakePrinterChecks judges
 * every code or key with one rule, verdict(): a host listed in `codes` with exactly that code is
 * accepted, and anything else gets `refusal`.
 */
#pragma once

#include <QMap>
#include <QStringList>

#include <memory>

#include "core/clock.h"
#include "core/roredi_error.h"
#include "services/discovery_finders.h"
#include "services/printer_checks.h"

// Discovery served from tables instead of the network, for the manager's tests and the dialogs'
// widget tests. Every call is journaled ("bambuSsdp 6000", "elegooAt 10.0.0.5", ...). Listening
// finders wait out their duration on the process clock (a ManualClock in tests), then test the
// token; a finder named in `failing` raises "finder down".
class FakeDiscoveryFinders : public DiscoveryFinders {
public:
    // By default a single interface named eth0 with its address and broadcast address; tests
    // replace the list to offer more interfaces or none.
    QList<LocalIPv4> localInterfaces{{QStringLiteral("eth0"), QHostAddress(QStringLiteral("192.168.50.10")),
                                      QHostAddress(QStringLiteral("192.168.50.255")), false}};
    // What each listening finder returns after its wait: ssdp and mdns serve the two Bambu
    // listeners, and the others serve the finders of the matching name.
    QList<DiscoveredDevice> ssdp, mdns, elegooFound, prusaFound, moonrakerFound;
    // Subnet scan answers keyed by the exact CIDR string the caller passes; a CIDR not present
    // yields an empty list.
    QMap<QString, QList<DiscoveredDevice>> bambuSubnets, prusaSubnets;
    // Single-address answers keyed by address; an address absent from its map yields std::nullopt
    // after the usual wait.
    QMap<QString, DiscoveredDevice> ssdpAt, mdnsAt, elegooAtAddress, prusaAtAddress, moonrakerAtAddress;
    // Devices answering at each host for probeHost(), filtered there by the call's Bambu and Prusa
    // flags.
    QMap<QString, QList<DiscoveredDevice>> hostProbes;
    // Hosts for which hasBambuControlPort() answers true.
    QSet<QString> controlPorts;
    // Finder names, as passed to fail(), that throw "finder down", e.g. "scanBambuSubnet" or
    // "elegooAt"; scanPrusaSubnet, probeHost and hasBambuControlPort never consult this set.
    QSet<QString> failing;
    // How long a subnet scan or a single-address probe takes.
    Duration scanTime = Duration(1000);
    // Journal of every finder call in order, e.g. "scanBambuSubnet <cidr> batch <n>"; count()
    // reads it.
    QStringList calls;
    // The secrets the Prusa finders were handed, by finder.
    QStringList prusaSecrets;

    QList<LocalIPv4> interfaces() override { return localInterfaces; }

    QCoro::Task<QList<DiscoveredDevice>> bambuSsdp(Duration duration, DiscoveryToken token) override {
        // Listens for the full duration on the process clock, so a test must advance a ManualClock
        // by at least `duration` before the answer arrives.
        co_return co_await listen(QStringLiteral("bambuSsdp"), duration, token, ssdp);
    }
    QCoro::Task<QList<DiscoveredDevice>> bambuMdns(Duration duration, DiscoveryToken token) override {
        co_return co_await listen(QStringLiteral("bambuMdns"), duration, token, mdns);
    }
    QCoro::Task<std::optional<DiscoveredDevice>> bambuSsdpAt(QString address, Duration,
                                                             DiscoveryToken) override {
        // The duration and token are ignored: the wait is always scanTime, and a cancelled token
        // does not stop it.
        co_return co_await one(QStringLiteral("bambuSsdpAt"), address, ssdpAt);
    }
    QCoro::Task<std::optional<DiscoveredDevice>> bambuMdnsAt(QString address) override {
        co_return co_await one(QStringLiteral("bambuMdnsAt"), address, mdnsAt);
    }
    QCoro::Task<bool> hasBambuControlPort(QString host) override {
        // Answers at once, with no wait and no check of `failing`.
        calls << QStringLiteral("hasBambuControlPort ") + host;
        co_return controlPorts.contains(host);
    }
    QCoro::Task<QList<DiscoveredDevice>> scanBambuSubnet(QString cidr, QSet<QString> skip,
                                                         DiscoveryToken token, ScanProgress onProgress,
                                                         int batch) override {
        calls << QStringLiteral("scanBambuSubnet %1 batch %2").arg(cidr).arg(batch);
        // The token is tested only after the wait, so a cancellation shows up once the clock has
        // passed scanTime.
        co_await appClock().sleep(scanTime);
        throwIfCancelled(token);
        fail(QStringLiteral("scanBambuSubnet"));
        // Progress is reported once, as complete, and only when the scan does not throw.
        if (onProgress)
            onProgress(254, 254);
        QList<DiscoveredDevice> found;
        for (const DiscoveredDevice& d : bambuSubnets.value(cidr))
            if (!skip.contains(d.ip))
                found << d;
        co_return found;
    }
    QCoro::Task<QList<DiscoveredDevice>> probeHost(QString host, bool tryBambu, bool tryPrusa,
                                                   QString password, QString) override {
        // Answers immediately, with no wait, token or failure check; an empty password is not
        // recorded in prusaSecrets.
        calls << QStringLiteral("probeHost %1 bambu=%2 prusa=%3").arg(host).arg(tryBambu).arg(tryPrusa);
        if (!password.isEmpty())
            prusaSecrets << QStringLiteral("probeHost:") + password;
        QList<DiscoveredDevice> found;
        for (const DiscoveredDevice& d : hostProbes.value(host))
            if ((tryBambu && d.type == PrinterType::bambu) || (tryPrusa && d.type == PrinterType::prusa))
                found << d;
        co_return found;
    }
    QCoro::Task<QList<DiscoveredDevice>> elegoo(Duration duration, DiscoveryToken token) override {
        co_return co_await listen(QStringLiteral("elegoo"), duration, token, elegooFound);
    }
    QCoro::Task<std::optional<DiscoveredDevice>> elegooAt(QString address) override {
        co_return co_await one(QStringLiteral("elegooAt"), address, elegooAtAddress);
    }
    QCoro::Task<QList<DiscoveredDevice>> prusaMdns(QString password, QString, DiscoveryToken token,
                                                   std::optional<PrusaAuthMode>) override {
        // The password is recorded as given, before trimming and even when blank.
        prusaSecrets << QStringLiteral("prusaMdns:") + password;
        QList<DiscoveredDevice> none;
        // Always listens for 4000 whatever the caller wants; a blank or whitespace-only password
        // yields no devices but still waits and can still fail.
        co_return co_await listen(QStringLiteral("prusaMdns"), Duration(4000), token,
                                  password.trimmed().isEmpty() ? none : prusaFound);
    }
    QCoro::Task<QList<DiscoveredDevice>> scanPrusaSubnet(QString cidr, std::optional<PrusaAuthMode>,
                                                         QString password, QString) override {
        // Journals and waits, but checks neither cancellation nor `failing`; a CIDR missing from
        // prusaSubnets gives an empty list.
        calls << QStringLiteral("scanPrusaSubnet ") + cidr;
        prusaSecrets << QStringLiteral("scanPrusaSubnet:") + password;
        co_await appClock().sleep(scanTime);
        co_return prusaSubnets.value(cidr);
    }
    QCoro::Task<std::optional<DiscoveredDevice>> prusaAt(PrusaLinkCredentials credentials, QString host,
                                                         Duration) override {
        // Records the secret before the lookup, so a test sees which secret reached this finder
        // even when nothing answers.
        prusaSecrets << QStringLiteral("prusaAt:") + credentials.accessCredential;
        co_return co_await one(QStringLiteral("prusaAt"), host, prusaAtAddress);
    }
    QCoro::Task<QList<DiscoveredDevice>> moonrakerSweep(PrinterType type, QSet<QString> skip,
                                                        DiscoveryToken token,
                                                        ScanProgress onProgress) override {
        // Journals the requested family by name; the devices come from one shared list whatever
        // the family.
        calls << QStringLiteral("moonrakerSweep ") + printerTypeName(type);
        co_await appClock().sleep(scanTime);
        throwIfCancelled(token);
        fail(QStringLiteral("moonrakerSweep"));
        if (onProgress)
            onProgress(254, 254);
        QList<DiscoveredDevice> found;
        for (DiscoveredDevice d : moonrakerFound)
            if (!skip.contains(d.ip)) {
                // Each copy takes the requested family, so one table serves sweeps for every
                // family passed in.
                d.type = type;
                found << d;
            }
        co_return found;
    }
    QCoro::Task<std::optional<DiscoveredDevice>> moonrakerAt(QString address, PrinterType type,
                                                             QString) override {
        auto device = co_await one(QStringLiteral("moonrakerAt"), address, moonrakerAtAddress);
        // The table entry likewise takes the requested family.
        if (device)
            device->type = type;
        co_return device;
    }

    // Counts journal lines starting with `prefix`; "bambuSsdp" also matches "bambuSsdpAt" lines,
    // so a trailing space counts only the listener.
    int count(const QString& prefix) const {
        int n = 0;
        for (const QString& call : calls)
            n += call.startsWith(prefix) ? 1 : 0;
        return n;
    }

private:
    // Throws when `name` is listed in `failing`; every caller runs it after its wait.
    void fail(const QString& name) {
        if (failing.contains(name))
            throw RorediError(QStringLiteral("finder down"));
    }
    // Shared body of the listeners: journal the name and the duration's count, wait, test the
    // token, apply `failing`, then return the given answer.
    QCoro::Task<QList<DiscoveredDevice>> listen(QString name, Duration duration, DiscoveryToken token,
                                                QList<DiscoveredDevice> answer) {
        calls << QStringLiteral("%1 %2").arg(name).arg(duration.count());
        co_await appClock().sleep(duration);
        throwIfCancelled(token);
        fail(name);
        co_return answer;
    }
    // Shared body of single-address lookups: journal the name and address, wait scanTime, apply
    // `failing`, then return the entry for the address or std::nullopt; no token is checked.
    QCoro::Task<std::optional<DiscoveredDevice>> one(QString name, QString address,
                                                     QMap<QString, DiscoveredDevice> table) {
        calls << name + QLatin1Char(' ') + address;
        co_await appClock().sleep(scanTime);
        fail(name);
        if (!table.contains(address))
            co_return std::nullopt;
        co_return table.value(address);
    }
};

// Connection checks answered from tables: a failure text per host (none = accepted), the
// Moonraker identity per host, the Prusa mode per host. Every call is journaled.
class FakePrinterChecks : public PrinterChecks {
public:
    // Accepted access codes per host (Bambu, CC2, Moonraker API key, PrusaLink secret); a host
    // not listed refuses every code with `refusal`.
    QMap<QString, QString> codes;
    // Failure text verdict() returns for any host and code pair not accepted by `codes`.
    QString refusal = QStringLiteral("The printer refused the access code.");
    // Identity moonraker() returns only when the key is accepted and the host is listed here.
    QMap<QString, MoonrakerIdentity> moonrakerIdentities;
    // Identity bambuIdentify() returns for accepted hosts listed here; an accepted host not listed
    // still yields nullopt.
    QMap<QString, DiscoveredDevice> bambuIdentities;
    // Info prusaInfo() returns; an accepted host missing here throws just like a refusal.
    QMap<QString, PrusaLinkInfo> prusaInfos;
    // Mode prusa() reports for every accepted host.
    PrusaAuthMode prusaMode = PrusaAuthMode::digest;
    // Journal of every check, with the code or key as passed.
    QStringList calls;

    QCoro::Task<std::optional<QString>> bambu(QString code, QString host, QString serial,
                                              bool devMode) override {
        // devMode is only journaled; acceptance depends on host and code alone.
        calls << QStringLiteral("bambu %1 %2 %3 devMode=%4").arg(host, serial, code).arg(devMode);
        co_return verdict(host, code);
    }
    QCoro::Task<std::optional<DiscoveredDevice>> bambuIdentify(QString code, QString host) override {
        calls << QStringLiteral("bambuIdentify %1 %2").arg(host, code);
        if (verdict(host, code) || !bambuIdentities.contains(host))
            co_return std::nullopt;
        co_return bambuIdentities.value(host);
    }
    QCoro::Task<std::optional<QString>> elegooSdcp(QString host) override {
        calls << QStringLiteral("elegooSdcp ") + host;
        // Takes no code: a host listed in `codes` with any value counts as answering, and the
        // failure is a "Nothing answered" text rather than `refusal`.
        if (!codes.contains(host))
            co_return QStringLiteral("Nothing answered at %1.").arg(host);
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> elegooCc2(QString code, QString host, QString serial) override {
        calls << QStringLiteral("elegooCc2 %1 %2 %3").arg(host, serial, code);
        co_return verdict(host, code);
    }
    QCoro::Task<MoonrakerConnectionResult> moonraker(QString apiKey, QString host) override {
        calls << QStringLiteral("moonraker %1 %2").arg(host, apiKey);
        MoonrakerConnectionResult result;
        // A refusal leaves identity unset, and so does an accepted host without an identity entry.
        result.failure = verdict(host, apiKey);
        if (!result.failure && moonrakerIdentities.contains(host))
            result.identity = moonrakerIdentities.value(host);
        co_return result;
    }
    QCoro::Task<std::optional<PrusaAuthMode>> prusa(QString host, QString secret, QString username) override {
        // The username is only journaled; the verdict uses host and secret.
        calls << QStringLiteral("prusa %1 %2 %3").arg(host, secret, username);
        if (verdict(host, secret))
            co_return std::nullopt;
        co_return prusaMode;
    }
    QCoro::Task<PrusaLinkInfo> prusaInfo(QString host, PrusaLinkCredentials credentials) override {
        calls << QStringLiteral("prusaInfo %1 %2").arg(host, credentials.accessCredential);
        // A refusal and a missing info entry throw the same HTTP 401 text, so the caller cannot
        // tell them apart.
        if (verdict(host, credentials.accessCredential) || !prusaInfos.contains(host))
            throw RorediError(QStringLiteral("PrusaLink rejected the credential (HTTP 401)"));
        co_return prusaInfos.value(host);
    }

private:
    std::optional<QString> verdict(const QString& host, const QString& code) const {
        if (codes.contains(host) && codes.value(host) == code)
            return std::nullopt;
        return refusal;
    }
};
