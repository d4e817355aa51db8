/*
 * Decides whether a host runs Moonraker and which printer it is by asking /server/info, then
 * /machine/system_info, then /printer/info through one MoonrakerHttp. probeWith makes the requests
 * and lets errors escape. probe builds the connection, turns a refused key into an unauthorized
 * result and any other RorediError into none, and closes the connection before returning.
 */
#include "printers/moonraker/moonraker_probe.h"

#include "printers/moonraker/moonraker_errors.h"
#include "printers/moonraker/moonraker_http.h"

namespace {

QCoro::Task<std::optional<MoonrakerProbeResult>> probeWith(MoonrakerHttp& http, Duration timeout) {
    const Json server = co_await http.getResult(QStringLiteral("/server/info"), {}, timeout);
    // An object with neither field is taken as some other HTTP server, so the result is none.
    if (!server.is_object() || (!server.contains("klippy_state") && !server.contains("moonraker_version")))
        co_return std::nullopt;
    Json system;
    try {
        system = co_await http.getResult(QStringLiteral("/machine/system_info"), {}, timeout);
    } catch (const MoonrakerHttpError&) {
        // Moonraker answered but system info failed, so the result is neither an identity nor
        // unauthorized.
        co_return MoonrakerProbeResult{};
    }
    const Json info = system.is_object() ? system.value("system_info", Json()) : Json();
    const auto serial = MoonrakerIdentity::serialFromSystemInfo(info, http.host());
    if (!info.is_object() || !serial)
        co_return MoonrakerProbeResult{};
    MoonrakerIdentity identity{*serial, std::nullopt};
    try {
        const Json printer = co_await http.getResult(QStringLiteral("/printer/info"), {}, timeout);
        if (printer.is_object())
            if (const auto name = jsonFieldText(printer, "hostname"); name && !name->trimmed().isEmpty())
                identity.hostname = name->trimmed();
    } catch (const MoonrakerUnauthorized&) {
        // A refused key is rethrown so probe can report unauthorized. Any other failure of this
        // last request keeps the identity without a hostname.
        throw;
    } catch (const RorediError&) {
    }
    co_return MoonrakerProbeResult{identity, false};
}

} // namespace

QCoro::Task<std::optional<MoonrakerProbeResult>> MoonrakerProbe::probe(QString host, QString apiKey,
                                                                       Duration timeout) {
    std::unique_ptr<MoonrakerHttp> http;
    try {
        http = std::make_unique<MoonrakerHttp>(apiKey, host);
    } catch (const RorediError&) {
        co_return std::nullopt;
    }
    std::optional<MoonrakerProbeResult> result;
    try {
        result = co_await probeWith(*http, timeout);
    } catch (const MoonrakerUnauthorized&) {
        result = MoonrakerProbeResult{std::nullopt, true};
    } catch (const RorediError&) {
        // Time-outs, connection failures and HTTP errors: nothing Moonraker-like answered.
        result.reset();
    }
    http->close();
    co_return result;
}
