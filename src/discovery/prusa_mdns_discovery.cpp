/*
 * Browses mDNS for "_http._tcp.local" pointer records and asks each newly named instance, in its
 * own spawned task, for a PrusaLink device with the given credentials. The tasks share a Found
 * record and the set of started instance names with the record handler. When the listening window
 * ends, the querier is stopped and the devices stored so far are returned in first-stored order.
 */
#include "discovery/prusa_mdns_discovery.h"

#include <QSet>

#include <memory>

#include "core/task_runner.h"
#include "discovery/listen_window.h"
#include "printers/prusa/prusa_link_auth.h"

namespace {

using namespace std::chrono_literals;

// The browse lasts 4 s, with the question repeated every 2 s; each SRV and A lookup, and the
// PrusaLink request, gets 2 s.
constexpr Duration listening = 4s;
constexpr Duration askAgainEvery = 2s;
constexpr Duration addressWait = 2s;
constexpr Duration prusaLinkWait = 2s;

// Serials keep first-stored order; the hash holds the latest device for each serial.
struct Found {
    QStringList serials;
    QHash<QString, DiscoveredDevice> devices;
};

QCoro::Task<void> askInstance(std::shared_ptr<MdnsQuerier> querier, QString instance,
                              PrusaLinkCredentials credentials, std::shared_ptr<Found> found) {
    try {
        // An instance name has no address record of its own: its SRV record names the host, and
        // that host's A record gives the address.
        const auto srv = co_await querier->lookup(instance, DnsType::srv, addressWait);
        if (!srv || srv->target.isEmpty())
            co_return;
        const auto a = co_await querier->lookup(srv->target, DnsType::a, addressWait);
        if (!a)
            co_return;
        // The first label of the instance, e.g. "Printer" for "Printer._http._tcp.local", is
        // handed over as the fallback name.
        const QString fallbackName = instance.section(QLatin1Char('.'), 0, 0);
        auto device = co_await PrusaLinkAuth::discoverDevice(credentials, a->address.toString(),
                                                             prusaLinkWait, fallbackName);
        if (!device)
            co_return;
        // A repeated serial replaces the stored device but keeps its first position.
        if (!found->devices.contains(device->serial))
            found->serials.append(device->serial);
        found->devices.insert(device->serial, *device);
    } catch (const std::exception&) {
        // Not a PrusaLink printer, or not one these credentials open.
    }
}

} // namespace

QCoro::Task<QList<DiscoveredDevice>> PrusaMdnsDiscovery::discover(QString password, QString username,
                                                                  DiscoveryToken cancellation,
                                                                  std::optional<PrusaAuthMode> prusaAuthMode,
                                                                  MdnsQuerier::Options wire) {
    // A password of only spaces counts as none, so no mDNS traffic is sent.
    if (password.trimmed().isEmpty())
        co_return {};
    PrusaLinkCredentials credentials;
    credentials.accessCredential = password;
    if (!username.trimmed().isEmpty())
        credentials.prusaUsername = username.trimmed();
    credentials.authMode = prusaAuthMode;

    auto querier = std::make_shared<MdnsQuerier>(std::move(wire));
    if (!querier->start())
        co_return {};
    auto found = std::make_shared<Found>();
    auto started = std::make_shared<QSet<QString>>();
    // The handler holds the querier weakly, so the connection the querier owns does not keep the
    // querier alive by itself.
    std::weak_ptr<MdnsQuerier> weakQuerier = querier;
    QObject::connect(
        querier.get(), &MdnsQuerier::recordReceived, querier.get(),
        [weakQuerier, credentials, found, started](const DnsRecord& record) {
            auto q = weakQuerier.lock();
            QString name = record.name.toLower();
            if (name.endsWith(QLatin1Char('.')))
                name.chop(1);
            // A zero TTL marks a withdrawn record in mDNS, so it starts no lookup. Names are
            // compared lower-cased without a trailing dot, so "_HTTP._tcp.local." matches.
            if (!q || record.type != quint16(DnsType::ptr) || record.ttl == 0 ||
                name != PrusaMdnsDiscovery::serviceName || started->contains(record.target.toLower()))
                return;
            // Each instance is asked once, however often its record arrives.
            started->insert(record.target.toLower());
            spawn(askInstance(q, record.target, credentials, found), QStringLiteral("PrusaLink mDNS"));
        });
    // Asked again while listening: a responder does not repeat a record it multicast less than a
    // second ago, so one question may go unanswered.
    co_await listenWindow(listening, askAgainEvery, cancellation, [&] {
        querier->ask({{serviceName, quint16(DnsType::ptr)}});
    });
    // Instances still being asked at this point add nothing to the returned list.
    querier->stop();
    QList<DiscoveredDevice> devices;
    for (const QString& serial : found->serials)
        devices.append(found->devices.value(serial));
    co_return devices;
}
