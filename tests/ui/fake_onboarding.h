/*
 * Stands in for the onboarding bridge behind the add-printer dialog, holding its findings in
 * public fields a test sets and inspects. Scans, address checks and look-ups merge what they
 * return into `found` through put(), which replaces an entry that has the same device key, and
 * emit changed() so the dialog redraws. The `holdScan` and `holdMend` flags keep the async calls
 * polling every 5 ms until a test clears them or cancels, which exposes the dialog's busy and
 * cancelling states. Each call is logged with its arguments, absent optionals showing as "-" and
 * an absent brand as "all".
 */
#pragma once

#include <QCoroTimer>
#include <QStringList>

#include <functional>

#include "core/roredi_error.h"
#include "discovery/discovery_cancellation.h"
#include "ui/pages/printer_onboarding.h"

// A bridge for the add-printer dialog whose findings a test sets: a scan "finds" `onNetwork`, an
// address check finds what `atAddress` holds for it, a look-up answers from `enriched`, and
// addPrinter stores the printer (or raises `refusal`). Every call is recorded as a line.
class FakeOnboarding : public PrinterOnboarding {
public:
    QList<PrinterConfig> configured;
    QList<DiscoveredDevice> found;
    // What a full scan merges into `found`; `atAddress` plays the same part for one address.
    QList<DiscoveredDevice> onNetwork;
    QMap<QString, QList<DiscoveredDevice>> atAddress;
    QMap<QString, DiscoveredDevice> enriched;
    // Returned for every saved-credential query, whatever printer is asked about.
    std::optional<SavedLanCredential> saved;
    // When set, addPrinter logs the request and then throws this text instead of storing anything.
    std::optional<QString> refusal;
    // Holds discoverPrinters until release() (to test cancelling and busy states).
    bool holdScan = false;
    bool running = false;
    QStringList calls;
    QList<AddPrinterRequest> added;

    QList<PrinterConfig> printers() const override { return configured; }
    QList<DiscoveredDevice> discovered() const override { return found; }
    bool discovering() const override { return running; }
    // Reports a fixed 20% while a scan or reconnect runs, otherwise zero.
    double discoveryProgress() const override { return running ? 0.2 : 0; }
    QString discoveryStatus() const override {
        return running ? QStringLiteral("Scanning local subnet\u2026") : QString();
    }

    QCoro::Task<int> discoverPrinters(std::optional<PrinterType> brand, std::optional<QString> secret,
                                      QString user) override {
        calls << QStringLiteral("discoverPrinters:%1:%2:%3")
                     .arg(brand ? printerTypeName(*brand) : QStringLiteral("all"),
                          secret.value_or(QStringLiteral("-")), user);
        running = true;
        // The cancel flag is cleared before the hold loop, so a cancellation left over from an
        // earlier scan does not end this one.
        _cancelled = false;
        emit changed();
        while (holdScan && !_cancelled)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        running = false;
        // A cancelled scan emits changed() with `running` already false before throwing, so the
        // dialog leaves its busy state, and nothing from `onNetwork` is merged.
        if (_cancelled) {
            emit changed();
            throw DiscoveryCancelledException();
        }
        for (const DiscoveredDevice& d : onNetwork)
            put(d);
        emit changed();
        // Returns the size of the whole `found` list, not just this scan's devices: with A already
        // found and A and B on the network, the result is 2.
        co_return int(found.size());
    }
    void cancelDiscovery() override {
        calls << QStringLiteral("cancelDiscovery");
        _cancelled = true;
    }
    QCoro::Task<QList<DiscoveredDevice>> discoverAtIp(QString ip, std::optional<PrinterType> brand,
                                                      std::optional<QString> secret, QString user) override {
        calls << QStringLiteral("discoverAtIp:%1:%2:%3:%4")
                     .arg(ip, brand ? printerTypeName(*brand) : QStringLiteral("all"),
                          secret.value_or(QStringLiteral("-")), user);
        // Unlike a scan, this returns only the devices at this address, while still merging them
        // into `found`.
        const QList<DiscoveredDevice> here = atAddress.value(ip);
        for (const DiscoveredDevice& d : here)
            put(d);
        emit changed();
        co_return here;
    }
    QCoro::Task<std::optional<DiscoveredDevice>> enrichDiscoveredDevice(QString secret, QString key,
                                                                        QString user) override {
        calls << QStringLiteral("enrich:%1:%2:%3").arg(secret, key, user);
        // An unknown key leaves `found` unchanged and emits nothing.
        if (!enriched.contains(key))
            co_return std::nullopt;
        put(enriched.value(key));
        emit changed();
        co_return enriched.value(key);
    }
    QCoro::Task<std::optional<SavedLanCredential>> savedLanCredentialFor(QString, QString) override {
        co_return saved;
    }
    QCoro::Task<void> addPrinter(AddPrinterRequest r) override {
        calls << QStringLiteral("addPrinter:%1:%2:%3:%4:%5:%6")
                     .arg(r.device.deviceKey(), r.serial, r.accessCode,
                          r.bambuMake.value_or(QStringLiteral("-")),
                          r.moonrakerMake.value_or(QStringLiteral("-")),
                          r.prusaModel.value_or(QStringLiteral("-")));
        if (refusal)
            throw RorediError(*refusal);
        added << r;
        PrinterConfig c;
        // Ids count up with stored requests, "added-1" then "added-2"; a refused request does not
        // advance the count.
        c.id = QStringLiteral("added-%1").arg(added.size());
        c.type = r.device.type;
        c.lanSerial = r.serial;
        c.ipAddress = r.device.ip;
        configured << c;
        emit changed();
        co_return;
    }

    // Answers of the mending operations: a refusal text (none: success) and whether a search finds.
    std::optional<QString> mendRefusal;
    // What searchForPrinter returns once released.
    bool searchFinds = false;
    // Holds the mending operations until released (to see the busy dialogs).
    bool holdMend = false;

    QCoro::Task<void> updateAccessCode(QString id, QString code) override {
        calls << QStringLiteral("updateAccessCode:%1:%2").arg(id, code);
        // The refusal is checked only after the hold ends, so the busy state is visible first and
        // then fails with this text.
        co_await mendDone();
        if (mendRefusal)
            throw RorediError(*mendRefusal);
    }
    QCoro::Task<void> setPrinterAddress(QString id, QString address) override {
        calls << QStringLiteral("setPrinterAddress:%1:%2").arg(id, address);
        co_await mendDone();
        if (mendRefusal)
            throw RorediError(*mendRefusal);
    }
    QCoro::Task<bool> searchForPrinter(QString id) override {
        calls << QStringLiteral("searchForPrinter:") + id;
        co_await mendDone();
        co_return searchFinds;
    }
    // Returned by discoverAndReconnect when no refusal is set.
    DiscoverySummary summary;
    QCoro::Task<DiscoverySummary> discoverAndReconnect() override {
        calls << QStringLiteral("discoverAndReconnect");
        // Marks discovery as running for the whole hold, so discovering() and discoveryProgress()
        // report a scan while reconnecting.
        running = true;
        emit changed();
        co_await mendDone();
        running = false;
        emit changed();
        if (mendRefusal)
            throw RorediError(*mendRefusal);
        co_return summary;
    }

private:
    // Finishes at once when `holdMend` is false; otherwise it checks again every 5 ms.
    QCoro::Task<void> mendDone() {
        while (holdMend)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    // Keeps one entry per device key: a later find replaces the earlier entry in place, keeping
    // its position.
    void put(const DiscoveredDevice& d) {
        for (DiscoveredDevice& existing : found) {
            if (existing.deviceKey() == d.deviceKey()) {
                existing = d;
                return;
            }
        }
        found << d;
    }
    // Set by cancelDiscovery and read by a held discoverPrinters loop.
    bool _cancelled = false;
};
