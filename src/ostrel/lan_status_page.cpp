/*
 * Serves the status page's HTML, script and style sheet from the program's built-in Qt resources
 * under ":/lan_status/", chosen by exact request path, and supplies the security headers sent with
 * them.
 */
#include "ostrel/lan_status_page.h"

#include <QFile>

// Resource initialisers live in the global namespace.
static void initLanStatusResources() {
    Q_INIT_RESOURCE(lan_status_page);
}

namespace {

QByteArray resource(const char* name) {
    // The static initialiser registers the resources once, on the first lookup and before any file
    // is opened; later calls skip it.
    static const bool initialised = (initLanStatusResources(), true);
    Q_UNUSED(initialised);
    QFile file(QStringLiteral(":/lan_status/") + QLatin1String(name));
    // An asset that cannot be opened gives an empty body rather than nothing, so find still
    // reports its path as served.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

std::optional<LanStatusPage::Asset> LanStatusPage::find(const QByteArray& path) {
    if (path == "/" || path == "/index.html")
        return Asset{"text/html; charset=utf-8", resource("index.html")};
    if (path == "/status.js")
        return Asset{"text/javascript; charset=utf-8", resource("status.js")};
    if (path == "/status.css")
        return Asset{"text/css; charset=utf-8", resource("status.css")};
    return std::nullopt;
}

HttpHeaders LanStatusPage::securityHeaders() {
    return {{"content-security-policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
             "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
            {"x-content-type-options", "nosniff"},
            {"x-frame-options", "DENY"},
            {"referrer-policy", "no-referrer"}};
}
