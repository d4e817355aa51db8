/*
 * Carries out administration requests on an AdminBackend, whether the running bridge or the stored
 * settings. handle looks up the request's "command" in a static table of coroutine handlers and
 * runs the matching one. It returns {"ok": true, "live": ...} merged with the handler's keys, or
 * {"ok": false, "error": ...} with the first line of whatever the handler raised. The handlers
 * check the request's strings, find printers by id or id prefix, and make changes through the
 * backend or its checking manager, which proves codes and addresses with the printer before
 * storing them. describe renders a request for logs with its secrets masked.
 */
#include "services/admin_requests.h"

#include <QHostAddress>

#include <algorithm>
#include <functional>
#include <map>

#include <QSet>

#include "core/roredi_error.h"
#include "discovery/network_utils.h"
#include "services/admin_backend.h"
#include "services/no_discovery_finders.h"
#include "services/printer_connection_check.h"
#include "services/real_discovery_finders.h"
#include "services/roredi_manager.h"
#include "services/scan_subnet.h"
#include "services/subnet_discovery_finders.h"

namespace {

QString argument(const Json& request, const char* key) {
    // Missing keys and surrounding whitespace both come out as an empty or trimmed string.
    return jsonStringOr(request, key).trimmed();
}

// The printer whose id is `given`, or whose id alone begins with it.
PrinterConfig findPrinter(const QList<PrinterConfig>& printers, const QString& given) {
    if (given.isEmpty())
        throw RorediError(QStringLiteral("Give the printer's id (see printer list)."));
    QList<PrinterConfig> matches;
    for (const PrinterConfig& p : printers) {
        if (p.id == given)
            return p;
        if (p.id.startsWith(given))
            matches.append(p);
    }
    if (matches.size() == 1)
        return matches.constFirst();
    if (matches.isEmpty())
        throw RorediError(QStringLiteral("No printer has the id %1 (see printer list).").arg(given));
    throw RorediError(
        QStringLiteral("More than one printer's id begins with %1: give more of it.").arg(given));
}

QCoro::Task<Json> accountSet(AdminBackend& backend, Json request) {
    Credentials credentials;
    credentials.email = argument(request, "email");
    credentials.pin = argument(request, "pin");
    // The only check on the address is that it contains an '@'.
    if (credentials.email.isEmpty() || !credentials.email.contains(QLatin1Char('@')))
        throw RorediError(QStringLiteral("Give the Ostrel account's e-mail address."));
    if (credentials.pin.isEmpty())
        throw RorediError(QStringLiteral("Give the Ostrel account's PIN."));
    co_await backend.setAccount(credentials);
    co_return Json::object();
}

QCoro::Task<Json> accountShow(AdminBackend& backend, Json) {
    const Credentials credentials = co_await backend.account();
    // The PIN itself never leaves the backend; only whether one is set.
    co_return Json{{"email", toStd(credentials.email)}, {"pinSet", !credentials.pin.isEmpty()}};
}

QCoro::Task<Json> printerList(AdminBackend& backend, Json) {
    const QList<PrinterConfig> printers = co_await backend.printers();
    Json list = Json::array();
    for (const PrinterConfig& p : printers) {
        Json item{{"id", toStd(p.id)},
                  {"family", toStd(p.mfg())},
                  {"model", toStd(p.displayModel())},
                  {"address", toStd(p.ipAddress)},
                  {"name", toStd(p.name.value_or(QString()))}};
        // Only a live backend returns a state, and its "lan" and "cloud" keys are merged into the
        // item that printerList in the command line shows.
        if (const auto state = backend.liveState(p.id))
            item.update(*state);
        list.push_back(std::move(item));
    }
    co_return Json{{"live", backend.live()}, {"printers", std::move(list)}};
}

QCoro::Task<Json> printerRemove(AdminBackend& backend, Json request) {
    const QList<PrinterConfig> printers = co_await backend.printers();
    const PrinterConfig printer = findPrinter(printers, argument(request, "id"));
    co_await backend.removePrinter(printer.id);
    // The label comes from the record read before removal.
    co_return Json{{"id", toStd(printer.id)}, {"label", toStd(printer.label())}};
}

QCoro::Task<Json> printerSetCode(AdminBackend& backend, Json request) {
    const QList<PrinterConfig> printers = co_await backend.printers();
    const PrinterConfig printer = findPrinter(printers, argument(request, "id"));
    RorediManager* manager = co_await backend.checkingManager();
    // Proves the code with the printer first; a refused code leaves the old one in use.
    co_await manager->updateAccessCode(printer.id, jsonStringOr(request, "code"));
    co_return Json{{"id", toStd(printer.id)}, {"label", toStd(printer.label())}};
}

QCoro::Task<Json> printerSetAddress(AdminBackend& backend, Json request) {
    const QList<PrinterConfig> printers = co_await backend.printers();
    const PrinterConfig printer = findPrinter(printers, argument(request, "id"));
    RorediManager* manager = co_await backend.checkingManager();
    co_await manager->setPrinterAddress(printer.id, argument(request, "address"));
    // The address reported is the manager's stored one after the change, with the given text used
    // only if the printer is not found there.
    QString address = argument(request, "address");
    for (const PrinterConfig& p : manager->printers())
        if (p.id == printer.id)
            address = p.ipAddress;
    co_return Json{{"id", toStd(printer.id)}, {"label", toStd(printer.label())}, {"address", toStd(address)}};
}

// The device to add: what answers at the address for the family (as the add-printer dialog's
// "Check IP" finds it) when the family needs more than the user gave, with what the user gave
// taking precedence.
QCoro::Task<DiscoveredDevice> deviceToAdd(RorediManager& manager, PrinterType type, QString address,
                                          QString serial, QString secret, QString username) {
    DiscoveredDevice device;
    device.type = type;
    device.ip = address;
    const bool probe = type == PrinterType::elegoo ||
                       (serial.isEmpty() && (type == PrinterType::bambu || type == PrinterType::prusa));
    if (!probe)
        co_return device;
    QList<DiscoveredDevice> found;
    // Only PrusaLink is told the secret to answer with.
    QString prusaSecret;
    if (type == PrinterType::prusa)
        prusaSecret = secret;
    try {
        found = co_await manager.discoverAtIp(address, type, prusaSecret, username);
    } catch (const std::exception&) {
        found.clear();
    }
    for (const DiscoveredDevice& d : found)
        if (d.type == type) {
            device = d;
            break;
        }
    const bool enrich = !secret.isEmpty() && serial.isEmpty() && device.ip == address &&
                        (type == PrinterType::prusa || !device.hasKnownSerial());
    if (enrich && !found.isEmpty()) {
        const std::optional<DiscoveredDevice> enriched =
            co_await manager.enrichDiscoveredDevice(secret, device.deviceKey(), username);
        if (enriched)
            device = *enriched;
    }
    co_return device;
}

QCoro::Task<Json> printerAdd(AdminBackend& backend, Json request) {
    const QString typeName = argument(request, "type");
    // The family name is matched in lower case, so "Bambu" works too.
    const std::optional<PrinterType> type = printerTypeFromName(typeName.toLower());
    if (!type)
        throw RorediError(
            QStringLiteral("Unknown printer type %1: give bambu, prusa, elegoo, qidi or snapmaker.")
                .arg(typeName));
    const QString address = argument(request, "address");
    const QHostAddress parsed(address);
    // The text must be an IPv4 address written exactly as QHostAddress writes it back, so a host
    // name or any other spelling is refused.
    if (parsed.protocol() != QAbstractSocket::IPv4Protocol || parsed.toString() != address)
        throw RorediError(QStringLiteral("Give the printer's IPv4 address, like 192.168.1.50."));
    const QString serial = argument(request, "serial");
    const QString model = argument(request, "model");
    const QString name = argument(request, "name");
    const QString username = argument(request, "username");
    const QString secret = argument(request, "code");
    // Bambu and Prusa cannot be added without a secret; the other families may go with none.
    if (secret.isEmpty() && *type == PrinterType::bambu)
        throw RorediError(QStringLiteral("No access code given."));
    if (secret.isEmpty() && *type == PrinterType::prusa)
        throw RorediError(QStringLiteral("No PrusaLink password or API key given."));

    const QList<PrinterConfig> printers = co_await backend.printers();
    // The ids before the add, so the new record can be found afterwards as the one id not in this
    // set.
    QSet<QString> before;
    for (const PrinterConfig& p : printers)
        before.insert(p.id);
    RorediManager* manager = co_await backend.checkingManager();
    NewPrinterRequest add;
    QString prusaUsername = username;
    if (prusaUsername.isEmpty())
        prusaUsername = QStringLiteral("maker");
    add.device = co_await deviceToAdd(*manager, *type, address, serial, secret, prusaUsername);
    if (!name.isEmpty())
        add.device.name = name;
    add.serial = serial;
    add.accessCode = secret;
    add.prusaUsername = username;
    // The model goes to a field that depends on the family: Bambu and Prusa have their own fields,
    // Elegoo not on Moonraker sets the device's model, and the rest (Qidi, Snapmaker, Elegoo over
    // Moonraker) use moonrakerMake.
    if (!model.isEmpty()) {
        if (*type == PrinterType::bambu)
            add.bambuMake = model;
        else if (*type == PrinterType::prusa)
            add.prusaModel = model;
        else if (*type == PrinterType::elegoo && add.device.elegooProtocol != ElegooProtocol::moonraker)
            add.device.model = model;
        else
            add.moonrakerMake = model;
    }
    co_await manager->addPrinter(add);
    // The first id that did not exist before is reported; if the manager added nothing, the
    // request fails.
    for (const PrinterConfig& p : manager->printers())
        if (!before.contains(p.id))
            co_return Json{{"id", toStd(p.id)}, {"label", toStd(p.label())}};
    throw RorediError(QStringLiteral("The printer was not added."));
}

QCoro::Task<Json> printerTest(AdminBackend& backend, Json request) {
    const QList<PrinterConfig> printers = co_await backend.printers();
    const PrinterConfig printer = findPrinter(printers, argument(request, "id"));
    // An empty reason means the printer answered; the answer stays ok either way, and the command
    // line turns "answered" false into an error.
    const std::optional<QString> reason = co_await PrinterConnectionCheck::failureReason(printer);
    Json result{{"id", toStd(printer.id)}, {"label", toStd(printer.label())}, {"answered", !reason}};
    result["reason"] = reason ? jsonValue(*reason) : Json(nullptr);
    co_return result;
}

// The finders of a scan: none with ROREDI_NO_LAN_DISCOVERY set, else the real ones held to the
// subnet given, else the real ones over the machine's interfaces.
std::shared_ptr<DiscoveryFinders> scanFinders(const std::optional<ScanSubnet>& subnet) {
    if (qEnvironmentVariableIsSet("ROREDI_NO_LAN_DISCOVERY"))
        return std::make_shared<NoDiscoveryFinders>();
    if (subnet)
        return std::make_shared<SubnetDiscoveryFinders>(*subnet, NetworkUtils::interfaceAddresses());
    return std::make_shared<RealDiscoveryFinders>();
}

QCoro::Task<Json> scan(AdminBackend& backend, Json request) {
    const QString given = argument(request, "subnet");
    std::optional<ScanSubnet> subnet;
    if (!given.isEmpty()) {
        subnet = ScanSubnet::parse(given);
        if (!subnet)
            throw RorediError(
                QStringLiteral(
                    "%1 is not a subnet to scan: give one like 192.168.1.0/24 (a prefix from /24 to /30).")
                    .arg(given));
    }
    const QList<PrinterConfig> printers = co_await backend.printers();
    // A manager of its own: the scan neither stores anything nor touches the running bridge's
    // findings or searches.
    RorediManager scanner(backend.store());
    scanner.setDiscoveryFinders(scanFinders(subnet));
    co_await scanner.discoverPrinters();
    Json list = Json::array();
    for (const DiscoveredDevice& d : scanner.discovered()) {
        QString added;
        for (const PrinterConfig& p : printers)
            if (p.type == d.type && (p.ipAddress == d.ip || (d.hasKnownSerial() && p.lanSerial == d.serial)))
                added = p.id;
        Json item{{"family", toStd(printerTypeName(d.type))},
                  {"model", toStd(d.model.value_or(QString()))},
                  {"serial", d.hasKnownSerial() ? toStd(displaySerial(d.type, d.serial)) : std::string()},
                  {"address", toStd(d.ip)},
                  {"name", toStd(d.name)},
                  {"added", toStd(added)}};
        list.push_back(std::move(item));
    }
    std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
        return QHostAddress(jsonStringOr(a, "address")).toIPv4Address() <
               QHostAddress(jsonStringOr(b, "address")).toIPv4Address();
    });
    Json answer{{"devices", std::move(list)}};
    // Null without --subnet; scanTable adds the subnet to its sentences only when this is a
    // string.
    answer["subnet"] = subnet ? jsonValue(subnet->cidr()) : Json(nullptr);
    co_return answer;
}

using Handler = std::function<QCoro::Task<Json>(AdminBackend&, Json)>;

// The keys are the "command" values the command line sends; a new command needs one entry here.
const std::map<std::string, Handler>& handlers() {
    static const std::map<std::string, Handler> table{
        {"account.set", accountSet},
        {"account.show", accountShow},
        {"printer.list", printerList},
        {"printer.remove", printerRemove},
        {"printer.set-code", printerSetCode},
        {"printer.test", printerTest},
        {"printer.add", printerAdd},
        {"printer.set-address", printerSetAddress},
        {"scan", scan},
    };
    return table;
}

// Keys of requests that hold secrets.
bool isSecretKey(const std::string& key) {
    return key == "pin" || key == "code";
}

} // namespace

QCoro::Task<Json> AdminRequests::handle(AdminBackend& backend, Json request) {
    // A request that is not an object, or has no "command", yields an empty command and so the
    // unknown-command answer.
    const std::string command = request.is_object() ? request.value("command", std::string()) : std::string();
    const auto it = handlers().find(command);
    if (it == handlers().end())
        co_return Json{{"ok", false}, {"error", "Unknown command " + command}};
    Json answer;
    try {
        answer = co_await it->second(backend, std::move(request));
    } catch (const std::exception& e) {
        // Only the first line of the error is kept, matching the one-line errors of the command
        // line.
        co_return Json{{"ok", false}, {"error", toStd(errorText(e).split(QLatin1Char('\n')).constFirst())}};
    }
    // "ok" and "live" are set first and the handler's keys merged over them, so a handler key of
    // the same name would replace them.
    Json out{{"ok", true}, {"live", backend.live()}};
    out.update(answer);
    co_return out;
}

// Only top-level "pin" and "code" values are masked; nested objects are shown as they are.
QString AdminRequests::describe(const Json& request) {
    if (!request.is_object())
        return QStringLiteral("(not an object)");
    Json shown = Json::object();
    for (const auto& [key, value] : request.items())
        shown[key] = isSecretKey(key) ? Json("***") : value;
    return dumpJsonText(shown);
}
