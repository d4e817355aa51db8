#include "services/admin_requests.h"

#include <functional>
#include <map>

#include "core/roredi_error.h"
#include "services/admin_backend.h"
#include "services/printer_connection_check.h"

namespace {

QString argument(const Json& request, const char* key) {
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
    if (credentials.email.isEmpty() || !credentials.email.contains(QLatin1Char('@')))
        throw RorediError(QStringLiteral("Give the Ostrel account's e-mail address."));
    if (credentials.pin.isEmpty())
        throw RorediError(QStringLiteral("Give the Ostrel account's PIN."));
    co_await backend.setAccount(credentials);
    co_return Json::object();
}

QCoro::Task<Json> accountShow(AdminBackend& backend, Json) {
    const Credentials credentials = co_await backend.account();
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
    co_return Json{{"id", toStd(printer.id)}, {"label", toStd(printer.label())}};
}

QCoro::Task<Json> printerSetCode(AdminBackend& backend, Json request) {
    const QList<PrinterConfig> printers = co_await backend.printers();
    const PrinterConfig printer = findPrinter(printers, argument(request, "id"));
    const QString code = argument(request, "code");
    if (code.isEmpty())
        throw RorediError(QStringLiteral("Enter the access code."));
    co_await backend.setAccessCode(printer.id, code);
    co_return Json{{"id", toStd(printer.id)}, {"label", toStd(printer.label())}};
}

QCoro::Task<Json> printerTest(AdminBackend& backend, Json request) {
    const QList<PrinterConfig> printers = co_await backend.printers();
    const PrinterConfig printer = findPrinter(printers, argument(request, "id"));
    const std::optional<QString> reason = co_await PrinterConnectionCheck::failureReason(printer);
    Json result{{"id", toStd(printer.id)}, {"label", toStd(printer.label())}, {"answered", !reason}};
    result["reason"] = reason ? jsonValue(*reason) : Json(nullptr);
    co_return result;
}

using Handler = std::function<QCoro::Task<Json>(AdminBackend&, Json)>;

const std::map<std::string, Handler>& handlers() {
    static const std::map<std::string, Handler> table{
        {"account.set", accountSet},          {"account.show", accountShow},
        {"printer.list", printerList},        {"printer.remove", printerRemove},
        {"printer.set-code", printerSetCode}, {"printer.test", printerTest},
    };
    return table;
}

// Keys of requests that hold secrets.
bool isSecretKey(const std::string& key) {
    return key == "pin" || key == "code";
}

} // namespace

QCoro::Task<Json> AdminRequests::handle(AdminBackend& backend, Json request) {
    const std::string command = request.is_object() ? request.value("command", std::string()) : std::string();
    const auto it = handlers().find(command);
    if (it == handlers().end())
        co_return Json{{"ok", false}, {"error", "Unknown command " + command}};
    Json answer;
    try {
        answer = co_await it->second(backend, std::move(request));
    } catch (const std::exception& e) {
        co_return Json{{"ok", false}, {"error", toStd(errorText(e).split(QLatin1Char('\n')).constFirst())}};
    }
    Json out{{"ok", true}, {"live", backend.live()}};
    out.update(answer);
    co_return out;
}

QString AdminRequests::describe(const Json& request) {
    if (!request.is_object())
        return QStringLiteral("(not an object)");
    Json shown = Json::object();
    for (const auto& [key, value] : request.items())
        shown[key] = isSecretKey(key) ? Json("***") : value;
    return dumpJsonText(shown);
}
