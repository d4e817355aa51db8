/*
 * Finds Bambu printers over mDNS by asking for the service's PTR records. Each newly announced
 * instance is then resolved through SRV, A and TXT lookups in its own spawned task. discover
 * collects every resolved device into a map shared with a collector, which lives in the querier's
 * signal connection. lookupAtIp instead settles a one-shot with the first instance whose A record
 * matches the asked address. In both, each instance name is resolved at most once per run,
 * compared in lowercase. An instance without a serial that looksLikeBambuLanSerial accepts is
 * dropped.
 */
#include "discovery/bambu_mdns_discovery.h"

#include <QPointer>
#include <QSet>

#include "core/app_logger.h"
#include "core/bambu_lan_serial.h"
#include "core/one_shot.h"
#include "core/task_runner.h"
#include "discovery/listen_window.h"

namespace {

using namespace std::chrono_literals;

// Each of resolveService's three lookups waits up to this long, so one instance can take about 6 s
// (3 × 2 s) to resolve.
constexpr Duration lookupWait = 2s;

// Matching is lowercase and ignores a trailing dot, so "_Bambu-Tunnel._tcp.local." matches. A TTL
// of 0 marks a record being withdrawn, and such records never start a resolve.
bool isServicePtr(const DnsRecord& record) {
    QString name = record.name.toLower();
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return record.type == quint16(DnsType::ptr) && record.ttl != 0 && name == BambuMdnsDiscovery::serviceName;
}

// Resolves every instance announced while it lives; results by device key, first-stored order.
class InstanceCollector {
public:
    // Weak: the querier's signal connection owns this collector.
    explicit InstanceCollector(const std::shared_ptr<MdnsQuerier>& querier) : _querier(querier) {}

    // Repeated PTR answers for an instance, which come back after each re-ask, are skipped through
    // _started. Records that arrive after the querier is gone are ignored.
    void onRecord(const DnsRecord& record) {
        auto querier = _querier.lock();
        if (!querier || !isServicePtr(record) || _started.contains(record.target.toLower()))
            return;
        _started.insert(record.target.toLower());
        // The task gets a strong querier pointer and the shared _found map, so its lookups and its
        // insert still work after onRecord returns.
        spawn(resolve(querier, record.target, _found), QStringLiteral("Bambu mDNS resolve"));
    }
    std::shared_ptr<DiscoveredDeviceMap> found() const { return _found; }

private:
    static QCoro::Task<void> resolve(std::shared_ptr<MdnsQuerier> querier, QString instance,
                                     std::shared_ptr<DiscoveredDeviceMap> found) {
        try {
            // nullopt (a lookup got no answer or no usable serial) stores nothing. A thrown
            // failure is logged only at debug level and leaves the other resolves running.
            const auto device = co_await BambuMdnsDiscovery::resolveService(querier, instance);
            if (device)
                found->insert(*device);
        } catch (const std::exception& error) {
            AppLogger::instance().debug(
                QStringLiteral("Bambu mDNS resolve failed: %1").arg(errorText(error)));
        }
    }

    std::weak_ptr<MdnsQuerier> _querier;
    QSet<QString> _started;
    // Held by shared pointer because resolve tasks keep writing to it independently of the
    // collector's own lifetime.
    std::shared_ptr<DiscoveredDeviceMap> _found = std::make_shared<DiscoveredDeviceMap>();
};

// Resolves one instance and settles `out` when it sits at `wanted`.
QCoro::Task<void> resolveMatching(std::shared_ptr<MdnsQuerier> querier, QString instance, QString wanted,
                                  std::shared_ptr<OneShot<DiscoveredDevice>> out) {
    // Exceptions are swallowed, and a device at another address is ignored. In both cases `out`
    // stays unsettled and the caller's wait keeps running for other instances.
    try {
        auto device = co_await BambuMdnsDiscovery::resolveService(querier, instance);
        if (device && device->ip == wanted)
            out->complete(*device);
    } catch (const std::exception&) {
    }
}

} // namespace

// Dashes count as underscores, the last '_' piece is tried first, then the whole text. For
// example, "Bambu-X1C-01P00A123456789" becomes "Bambu_X1C_01P00A123456789", and its last piece
// "01P00A123456789" is returned if looksLikeBambuLanSerial accepts it.
QString BambuMdnsDiscovery::serialFromServiceName(const QString& name) {
    QString text = name;
    text.replace(QLatin1Char('-'), QLatin1Char('_'));
    if (text.contains(QLatin1Char('_'))) {
        const QString last = text.section(QLatin1Char('_'), -1);
        if (looksLikeBambuLanSerial(last))
            return last;
    }
    return looksLikeBambuLanSerial(text) ? text : QString();
}

QCoro::Task<std::optional<DiscoveredDevice>>
BambuMdnsDiscovery::resolveService(std::shared_ptr<MdnsQuerier> querier, QString instanceName) {
    // The SRV target names the host whose A record gives the address. A missing SRV or A answer
    // means no device.
    const auto srv = co_await querier->lookup(instanceName, DnsType::srv, lookupWait);
    if (!srv)
        co_return std::nullopt;
    const auto a = co_await querier->lookup(srv->target, DnsType::a, lookupWait);
    if (!a)
        co_return std::nullopt;
    DiscoveredDevice device;
    device.type = PrinterType::bambu;
    device.ip = a->address.toString();
    // The default name is the first label: "Bambu-X1C-01P00A123456789._bambu-tunnel._tcp.local"
    // gives "Bambu-X1C-01P00A123456789". A TXT "name" entry replaces it.
    device.name = instanceName.section(QLatin1Char('.'), 0, 0);
    QString model;
    // TXT is optional; without it the serial comes only from the name.
    const auto txt = co_await querier->lookup(instanceName, DnsType::txt, lookupWait);
    if (txt) {
        for (const QByteArray& entry : txt->texts) {
            // Only entries that split into exactly two parts count, so "sn=ABC" is read but "flag"
            // or "a=b=c" is skipped. Keys are compared in lowercase.
            const QList<QByteArray> parts = entry.split('=');
            if (parts.size() != 2)
                continue;
            const QString key = QString::fromUtf8(parts[0]).toLower();
            const QString value = QString::fromUtf8(parts[1]);
            if (key == QStringLiteral("sn") || key == QStringLiteral("serial"))
                device.serial = value;
            else if (key == QStringLiteral("model") || key == QStringLiteral("md"))
                model = value;
            else if (key == QStringLiteral("name"))
                device.name = value;
        }
    }
    // When TXT supplied a "name", that name rather than the instance label is searched for a
    // serial.
    if (device.serial.isEmpty())
        device.serial = serialFromServiceName(device.name);
    // A serial from TXT must also pass looksLikeBambuLanSerial, or the instance is dropped.
    if (device.serial.isEmpty() || !looksLikeBambuLanSerial(device.serial))
        co_return std::nullopt;
    if (!model.isEmpty())
        device.model = model;
    co_return device;
}

// A fresh querier per run; if it cannot start, the result is empty. The connection's context is
// the querier itself, so the lambda and the collector it holds live as long as the querier does.
QCoro::Task<QList<DiscoveredDevice>>
BambuMdnsDiscovery::discover(Duration duration, DiscoveryToken cancellation, MdnsQuerier::Options wire) {
    auto querier = std::make_shared<MdnsQuerier>(std::move(wire));
    if (!querier->start())
        co_return {};
    auto collector = std::make_shared<InstanceCollector>(querier);
    QObject::connect(querier.get(), &MdnsQuerier::recordReceived, querier.get(),
                     [collector](const DnsRecord& record) { collector->onRecord(record); });
    // The PTR question is sent through listenWindow with a 2 s period for the whole duration, or
    // until the token is cancelled.
    co_await listenWindow(duration, 2s, cancellation, [&] {
        querier->ask({{serviceName, quint16(DnsType::ptr)}});
    });
    // Resolves still running here are not awaited; only devices already stored in the map are
    // returned.
    querier->stop();
    const QList<DiscoveredDevice> devices = collector->found()->values();
    AppLogger::instance().info(QStringLiteral("Bambu mDNS discovered %1 printer(s)").arg(devices.size()));
    co_return devices;
}

// The lambda holds the querier weakly because the querier owns the connection that owns the
// lambda. `started` plays the role of the collector's set, and `answer` takes the first match.
QCoro::Task<std::optional<DiscoveredDevice>> BambuMdnsDiscovery::lookupAtIp(QString address,
                                                                            MdnsQuerier::Options wire) {
    auto querier = std::make_shared<MdnsQuerier>(std::move(wire));
    if (!querier->start())
        co_return std::nullopt;
    auto answer = std::make_shared<OneShot<DiscoveredDevice>>();
    auto started = std::make_shared<QSet<QString>>();
    QObject::connect(
        querier.get(), &MdnsQuerier::recordReceived, querier.get(),
        [querier = std::weak_ptr<MdnsQuerier>(querier), answer, started, address](const DnsRecord& record) {
            auto q = querier.lock();
            if (!q || !isServicePtr(record) || started->contains(record.target.toLower()))
                return;
            started->insert(record.target.toLower());
            spawn(resolveMatching(q, record.target, address, answer), QStringLiteral("Bambu mDNS resolve"));
        });
    const auto ask = [querier = std::weak_ptr<MdnsQuerier>(querier)] {
        if (auto q = querier.lock())
            q->ask({{serviceName, quint16(DnsType::ptr)}});
    };
    // The first question goes out at once; the periodic timer below repeats it during the wait.
    ask();
    std::optional<DiscoveredDevice> device;
    {
        // A responder does not repeat a record it multicast less than a second ago (another finder
        // may just have asked), so the question is asked again until the printer is resolved.
        const Timer askAgain = appClock().periodic(MdnsQuerier::askAgainAfter, ask);
        try {
            // Waits at most 5 s. A timeout is caught, so silence returns nullopt rather than an
            // error.
            device = co_await answer->wait(5s, QStringLiteral("no mDNS answer"));
        } catch (const TimeoutError&) {
        }
    }
    querier->stop();
    co_return device;
}
