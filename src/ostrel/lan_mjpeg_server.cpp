/*
 * An HTTP server on the LAN that answers a health check, optional diagnostics and status-page
 * routes, and per-printer MJPEG streams served by LanMjpegFeed. _feeds maps names to shared feeds,
 * and one feed can sit under its key and several aliases, so removal and stop work by pointer
 * identity and dispose each feed once. start binds an HttpServer whose handler is _handle, which
 * wraps _route and turns exceptions into a 500. streamUrlFor combines the bound port with the
 * address chosen by chooseLanAddress into a URL that a client can reach.
 */
#include "ostrel/lan_mjpeg_server.h"

#include <QNetworkInterface>
#include <QSet>
#include <QUrl>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "ostrel/lan_status_page.h"

namespace {

// A name from the request path, made safe for a log line.
QString printable(const QString& text) {
    // Control characters below 0x20 and DEL become \xNN in hex, so a newline becomes \x0a and a
    // request path cannot split a log line.
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// A complete response, or its head alone for a HEAD request.
void reply(const HttpRequest& request, HttpConnection& connection, int status, const HttpHeaders& headers,
           const QByteArray& body) {
    // For HEAD the body is passed along but only the head is sent.
    if (request.method == "HEAD")
        connection.respondToHead(status, headers, body);
    else
        connection.respond(status, headers, body);
}

QByteArray jsonBody(const Json& value, int indent) {
    // The replace handler substitutes invalid UTF-8 instead of throwing; an indent of -1 gives
    // compact output.
    return QByteArray::fromStdString(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

bool isPrivate(quint32 ip) {
    return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
}

} // namespace

LanMjpegServer::LanMjpegServer(QObject* parent) : LanMjpegServer(configuredPort(), parent) {}

LanMjpegServer::LanMjpegServer(quint16 port, QObject* parent) : QObject(parent), _port(port) {}

LanMjpegServer::~LanMjpegServer() {
    stop();
}

quint16 LanMjpegServer::configuredPort() {
    // An unset or blank variable means defaultPort; text that fails toUInt (such as "-1") or
    // exceeds 65535 logs a warning and also gives defaultPort.
    const QByteArray text = qgetenv("ROREDI_LAN_PORT").trimmed();
    if (text.isEmpty())
        return defaultPort;
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port > 65535) {
        appLog().warn(QStringLiteral("ROREDI_LAN_PORT is not a port number; using %1").arg(defaultPort));
        return defaultPort;
    }
    return static_cast<quint16>(port);
}

QCoro::Task<void> LanMjpegServer::start() {
    // Calling start while already listening does nothing.
    if (isListening())
        co_return;
    HttpServer::Limits limits;
    limits.maxConnections = maxConnections;
    auto http = std::make_unique<HttpServer>(limits);
    http->setHandler(
        [this](const HttpRequest& request, HttpConnection& connection) { _handle(request, connection); });
    // _http is assigned only after a successful listen, so a bind failure leaves the server not
    // listening and throws to the caller.
    if (!http->listen(_listenAddress, _port)) {
        const QString message =
            QStringLiteral("LAN MJPEG server failed to bind :%1: %2").arg(_port).arg(http->errorString());
        appLog().error(message);
        throw RorediError(message);
    }
    _http = std::move(http);
    appLog().info(QStringLiteral("LAN MJPEG server listening on %1:%2")
                      .arg(_listenAddress.toString())
                      .arg(_http->serverPort()));
}

void LanMjpegServer::stop() {
    // Iterates a copy and clears first; the seen set disposes a feed that is shared by several
    // names only once.
    const auto feeds = _feeds;
    _feeds.clear();
    QSet<LanMjpegFeed*> seen;
    for (const auto& feed : feeds)
        if (!seen.contains(feed.get())) {
            seen.insert(feed.get());
            feed->dispose();
        }
    _http.reset();
}

quint16 LanMjpegServer::boundPort() const {
    // Reports defaultPort while not listening.
    return isListening() ? _http->serverPort() : defaultPort;
}

LanMjpegFeed* LanMjpegServer::feed(const QString& name) const {
    auto it = _feeds.find(name);
    return it == _feeds.end() ? nullptr : it->get();
}

void LanMjpegServer::registerFeed(const QString& key, FrameSource frameSource, const QStringList& aliases,
                                  LiveStreamSource liveStream) {
    const QString trimmedKey = key.trimmed();
    if (trimmedKey.isEmpty())
        return;
    // The key comes first, followed by distinct non-blank trimmed aliases; key "A" with aliases {"
    // A ", "B", ""} gives {"A", "B"}.
    QStringList names{trimmedKey};
    for (const QString& alias : aliases) {
        const QString name = alias.trimmed();
        if (!name.isEmpty() && !names.contains(name))
            names.append(name);
    }
    // Any feed already registered under one of these names is removed entirely, with all its other
    // names, and disposed, so no name is left pointing at a stale feed.
    for (const QString& name : names) {
        auto it = _feeds.find(name);
        if (it != _feeds.end())
            _removeFeed(*it);
    }
    // A single feed object is shared by every name.
    auto feed = std::make_shared<LanMjpegFeed>(trimmedKey, std::move(frameSource), std::move(liveStream),
                                               maxViewersPerFeed);
    for (const QString& name : names)
        _feeds.insert(name, feed);
    appLog().camera(
        QStringLiteral("LAN MJPEG feed registered for %1").arg(names.join(QStringLiteral(" / "))));
}

void LanMjpegServer::unregisterFeed(const QString& key) {
    const QString trimmedKey = key.trimmed();
    auto it = _feeds.find(trimmedKey);
    if (it == _feeds.end())
        return;
    // Unregistering by any name removes the whole feed, aliases included.
    _removeFeed(*it);
    appLog().camera(QStringLiteral("LAN MJPEG feed unregistered for %1").arg(trimmedKey));
}

void LanMjpegServer::_removeFeed(const std::shared_ptr<LanMjpegFeed>& feed) {
    // The local copy keeps the feed alive while map entries are erased, since the argument may
    // refer to one of those entries.
    const std::shared_ptr<LanMjpegFeed> keep = feed;
    for (auto it = _feeds.begin(); it != _feeds.end();) {
        if (*it == keep)
            it = _feeds.erase(it);
        else
            ++it;
    }
    keep->dispose();
}

QCoro::Task<std::optional<QString>> LanMjpegServer::streamUrlFor(QString cloudSerial,
                                                                 QString printerAddress) {
    const QString serial = cloudSerial.trimmed();
    // The serial must be a registered name, and the server must be listening.
    if (serial.isEmpty() || !isListening() || !_feeds.contains(serial))
        co_return std::nullopt;
    // The port is read before the suspension point.
    const quint16 port = boundPort();
    const std::optional<QString> ip = co_await resolveRorediLanIp(printerAddress, _interfaceLister);
    if (!ip)
        co_return std::nullopt;
    co_return QStringLiteral("http://%1:%2/mjpeg/%3")
        .arg(*ip)
        .arg(port)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(serial)));
}

QCoro::Task<std::optional<QString>> LanMjpegServer::resolveRorediLanIp(QString printerAddress,
                                                                       InterfaceLister lister) {
    QList<QHostAddress> addresses;
    try {
        // The injected lister is used when set, otherwise the system's addresses; a thrown error
        // yields no URL.
        addresses = lister ? lister() : systemAddresses();
    } catch (const std::exception& e) {
        appLog().warn(QStringLiteral("LAN MJPEG: could not list interfaces: %1").arg(errorText(e)));
        co_return std::nullopt;
    }
    co_return chooseLanAddress(addresses, printerAddress);
}

QList<QHostAddress> LanMjpegServer::systemAddresses() {
    QList<QHostAddress> out;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces())
        for (const QNetworkAddressEntry& entry : iface.addressEntries())
            out.append(entry.ip());
    return out;
}

std::optional<QString> LanMjpegServer::chooseLanAddress(const QList<QHostAddress>& addresses,
                                                        const QString& printerAddress) {
    QList<QHostAddress> candidates;
    // Only IPv4 addresses that are not loopback are considered.
    for (const QHostAddress& address : addresses)
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            candidates.append(address);
    if (candidates.isEmpty())
        return std::nullopt;
    const QHostAddress printer(printerAddress.trimmed());
    if (printer.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 net = printer.toIPv4Address() >> 8;
        for (const QHostAddress& address : candidates)
            if ((address.toIPv4Address() >> 8) == net)
                return address.toString();
    }
    for (const QHostAddress& address : candidates)
        if (isPrivate(address.toIPv4Address()))
            return address.toString();
    return candidates.first().toString();
}

QString LanMjpegServer::statusSummary() const {
    if (!isListening())
        return QStringLiteral("LAN camera stream: stopped");
    // Feeds are counted once, however many names each has.
    QSet<LanMjpegFeed*> distinct;
    for (const auto& feed : _feeds)
        distinct.insert(feed.get());
    const auto count = distinct.size();
    return QStringLiteral(
               "LAN camera stream: http://127.0.0.1:%1/mjpeg/<serial> (%2 printer%3; Ostrel BMBU… or "
               "Bambu LAN serial)")
        .arg(boundPort())
        .arg(count)
        .arg(count == 1 ? QString() : QStringLiteral("s"));
}

void LanMjpegServer::_handle(const HttpRequest& request, HttpConnection& connection) {
    try {
        _route(request, connection);
    } catch (const std::exception& e) {
        appLog().camera(QStringLiteral("LAN MJPEG request error: %1").arg(errorText(e)));
        // A 500 is sent only when nothing has been sent yet.
        if (!connection.answered())
            connection.respond(500);
    }
}

void LanMjpegServer::_route(const HttpRequest& request, HttpConnection& connection) {
    // CORS preflight gets 204 with permissive headers.
    if (request.method == "OPTIONS") {
        connection.respond(204, {{"Access-Control-Allow-Origin", "*"},
                                 {"Access-Control-Allow-Methods", "GET, OPTIONS"},
                                 {"Access-Control-Allow-Headers", "*"}});
        return;
    }
    const bool head = request.method == "HEAD";
    // Methods other than GET, HEAD and OPTIONS get 404.
    if (request.method != "GET" && !head) {
        connection.respond(404);
        return;
    }
    const QByteArray& path = request.path;
    if (path == "/health") {
        reply(request, connection, 200,
              {{"Access-Control-Allow-Origin", "*"}, {"content-type", "text/plain; charset=utf-8"}}, "ok\n");
        return;
    }
    // The diagnostics and status routes exist only while their providers are set; otherwise the
    // request falls through to 404.
    if (path == "/diagnostics" && _diagnosticsProvider) {
        reply(request, connection, 200, {{"content-type", "application/json; charset=utf-8"}},
              jsonBody(_diagnosticsProvider(), 2));
        return;
    }
    if (path == "/api/status" && _statusProvider) {
        HttpHeaders headers = LanStatusPage::securityHeaders();
        headers +=
            HttpHeaders{{"content-type", "application/json; charset=utf-8"}, {"cache-control", "no-store"}};
        reply(request, connection, 200, headers, jsonBody(_statusProvider(), -1));
        return;
    }
    // Page assets are served only when a status provider is set.
    if (const auto asset = LanStatusPage::find(path); asset && _statusProvider) {
        HttpHeaders headers = LanStatusPage::securityHeaders();
        headers += HttpHeaders{{"content-type", asset->contentType}, {"cache-control", "no-cache"}};
        reply(request, connection, 200, headers, asset->body);
        return;
    }
    // HEAD gets nothing past this point, so a HEAD for a stream answers 404.
    if (head) {
        connection.respond(404);
        return;
    }
    static const QByteArray prefix = "/mjpeg/";
    if (path.startsWith(prefix)) {
        const QByteArray raw = path.mid(prefix.size());
        const QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(raw));
        // An empty name, or a decoded name containing '/', is rejected.
        if (name.isEmpty() || name.contains(QLatin1Char('/'))) {
            connection.respond(404);
            return;
        }
        auto it = _feeds.find(name);
        if (it == _feeds.end()) {
            appLog().debug(QStringLiteral("LAN MJPEG 404 unknown serial=\"%1\" (known: %2)")
                               .arg(printable(name), _feeds.keys().join(QStringLiteral(", "))));
            connection.respond(404, {{"content-type", "text/plain; charset=utf-8"}}, "unknown serial");
            return;
        }
        // The shared_ptr copy keeps the feed alive for the duration of attach.
        std::shared_ptr<LanMjpegFeed> feed = *it;
        feed->attach(request, connection);
        return;
    }
    connection.respond(404);
}
