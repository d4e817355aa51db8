/*
 * Turns PrusaLink info into a DiscoveredDevice and discovers one host with given credentials.
 * discoverDevice either resolves the mode, when the credentials carry none, or checks with an
 * unauthenticated request that the host may receive the secret in the given mode. It then fetches
 * /api/v1/info and, optionally, /api/version with the credentials and passes both to
 * deviceFromInfoJson. A failed check or a non-PrusaLink info answer gives none.
 */
#include "core/prusa_ostrel_make.h"
#include "printers/prusa/prusa_link_auth.h"
#include "printers/prusa/prusa_link_http.h"

namespace {

// A non-200 status or a body that is not a JSON object gives none.
std::optional<Json> jsonObjectAnswer(const PrusaLinkHttpResponse& response) {
    if (response.statusCode != 200)
        return std::nullopt;
    Json body = parseJsonOrDiscarded(response.body.toUtf8());
    if (!body.is_object())
        return std::nullopt;
    return body;
}

} // namespace

std::optional<DiscoveredDevice> PrusaLinkAuth::deviceFromInfoJson(const Json& infoJson, const QString& host,
                                                                  const QString& fallbackName,
                                                                  const Json& versionJson) {
    if (!looksLikePrusaInfo(infoJson))
        return std::nullopt;
    DiscoveredDevice device;
    device.type = PrinterType::prusa;
    // A missing or blank serial becomes "prusa-" plus the host, so host "mk4" gives "prusa-mk4".
    device.serial = jsonFieldText(infoJson, "serial").value_or(QString()).trimmed();
    if (device.serial.isEmpty())
        device.serial = QStringLiteral("prusa-") + host;
    const QString hostname = jsonFieldText(infoJson, "hostname").value_or(QString()).trimmed();
    if (!hostname.isEmpty())
        device.name = hostname;
    else if (!fallbackName.isEmpty())
        device.name = fallbackName;
    else
        device.name = QStringLiteral("Prusa at ") + host;
    device.ip = host;
    // A version value that is not an object is replaced by an empty object before model
    // resolution.
    device.model =
        PrusaOstrelMake::resolveLanModel(infoJson, versionJson.is_object() ? versionJson : Json::object());
    return device;
}

QCoro::Task<bool> PrusaLinkAuth::_mayReceiveSecret(QString host, PrusaAuthMode mode, Duration timeout) {
    PrusaLinkHttp http(host, PrusaLinkCredentials{});
    try {
        const PrusaLinkHttpResponse open = co_await http.get(QStringLiteral("/api/v1/info"), timeout);
        if (open.statusCode == 401)
            co_return open.offersDigest() == (mode == PrusaAuthMode::digest);
        const auto info = jsonObjectAnswer(open);
        co_return info&& looksLikePrusaInfo(*info);
    } catch (const std::exception&) {
        // Any failure of the unauthenticated request withholds the secret.
        co_return false;
    }
}

QCoro::Task<std::optional<DiscoveredDevice>> PrusaLinkAuth::discoverDevice(PrusaLinkCredentials credentials,
                                                                           QString host, Duration timeout,
                                                                           QString fallbackName) {
    if (!credentials.authMode) {
        // Exceptions from resolve propagate to the caller.
        const PrusaAuthMode mode =
            co_await resolve(host, credentials.accessCredential, credentials.prusaUsername, timeout);
        credentials.authMode = mode;
    } else {
        const bool allowed = co_await _mayReceiveSecret(host, *credentials.authMode, timeout);
        if (!allowed)
            co_return std::nullopt;
    }
    PrusaLinkHttp http(host, credentials);
    // This request is not wrapped, so its exceptions propagate.
    const PrusaLinkHttpResponse infoResponse = co_await http.get(QStringLiteral("/api/v1/info"), timeout);
    const auto info = jsonObjectAnswer(infoResponse);
    if (!info || !looksLikePrusaInfo(*info))
        co_return std::nullopt;
    Json version = Json::object();
    // The version answer is optional; any failure leaves an empty object.
    try {
        const PrusaLinkHttpResponse versionResponse =
            co_await http.get(QStringLiteral("/api/version"), timeout);
        if (auto body = jsonObjectAnswer(versionResponse))
            version = std::move(*body);
    } catch (const std::exception&) {
    }
    co_return deviceFromInfoJson(*info, host, fallbackName, version);
}
