#pragma once

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/json.h"
#include "net/http_server.h"
#include "ostrel/lan_mjpeg_feed.h"

// The application's one LAN HTTP server: every registered printer camera as an MJPEG stream at
// /mjpeg/<name>, plus /health and /diagnostics, and the read-only status page at "/" with its
// JSON at /api/status. Feeds are registered under a key (the cloud serial) and any number of
// other names (the LAN serial). Nothing it serves changes any state: it answers GET and HEAD (and
// OPTIONS for CORS) only.
class LanMjpegServer : public QObject {
    Q_OBJECT
public:
    using FrameSource = LanMjpegFeed::FrameSource;
    using LiveStreamSource = LanMjpegFeed::LiveStreamSource;
    using DiagnosticsProvider = std::function<Json()>;
    // The printers as the status page shows them; it must hold no secret, account or key.
    using StatusProvider = std::function<Json()>;
    // The IPv4 and IPv6 addresses of this computer's interfaces; raises when they cannot be
    // listed.
    using InterfaceLister = std::function<QList<QHostAddress>()>;

    static constexpr quint16 defaultPort = 18765;
    // Viewers of one camera at once; more get 503.
    static constexpr int maxViewersPerFeed = 32;
    // Open connections of the whole server (requests being read plus all viewers).
    static constexpr int maxConnections = 128;

    // Port 18765, or ROREDI_LAN_PORT when set to a port number (0 picks a free port).
    explicit LanMjpegServer(QObject* parent = nullptr);
    LanMjpegServer(quint16 port, QObject* parent = nullptr);
    ~LanMjpegServer() override;

    static quint16 configuredPort();

    // The address to listen on: every IPv4 address unless set otherwise (tests use loopback).
    void setListenAddress(const QHostAddress& address) { _listenAddress = address; }
    void setDiagnosticsProvider(DiagnosticsProvider provider) { _diagnosticsProvider = std::move(provider); }
    void setStatusProvider(StatusProvider provider) { _statusProvider = std::move(provider); }
    // Replaces the system's interface listing (tests).
    void setInterfaceLister(InterfaceLister lister) { _interfaceLister = std::move(lister); }

    // Binds and serves; does nothing when already listening. Raises when the port cannot be bound.
    QCoro::Task<void> start();
    // Stops listening and disposes every feed (shutdown).
    void stop();

    void registerFeed(const QString& key, FrameSource frameSource, const QStringList& aliases,
                      LiveStreamSource liveStream);
    void unregisterFeed(const QString& key);

    // http://<address facing the printer>:<port>/mjpeg/<serial> when the server listens and a
    // feed is registered under the serial; else nothing.
    QCoro::Task<std::optional<QString>> streamUrlFor(QString cloudSerial, QString printerAddress);
    // This computer's address that faces `printerAddress`: one in the same /24, else a private
    // one, else the first; loopback addresses never count.
    static QCoro::Task<std::optional<QString>> resolveRorediLanIp(QString printerAddress,
                                                                  InterfaceLister lister = {});
    static std::optional<QString> chooseLanAddress(const QList<QHostAddress>& addresses,
                                                   const QString& printerAddress);
    static QList<QHostAddress> systemAddresses();

    bool isListening() const { return _http && _http->isListening(); }
    quint16 boundPort() const;
    QString statusSummary() const;

    // Registered names and their feeds (several names may share one feed).
    QStringList feedNames() const { return _feeds.keys(); }
    LanMjpegFeed* feed(const QString& name) const;
    int connectionCount() const { return _http ? _http->connectionCount() : 0; }

private:
    void _handle(const HttpRequest& request, HttpConnection& connection);
    void _route(const HttpRequest& request, HttpConnection& connection);
    void _removeFeed(const std::shared_ptr<LanMjpegFeed>& feed);

    quint16 _port;
    QHostAddress _listenAddress = QHostAddress(QHostAddress::AnyIPv4);
    std::unique_ptr<HttpServer> _http;
    QMap<QString, std::shared_ptr<LanMjpegFeed>> _feeds;
    DiagnosticsProvider _diagnosticsProvider;
    StatusProvider _statusProvider;
    InterfaceLister _interfaceLister;
};
