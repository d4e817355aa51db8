#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <set>

#include "core/clock.h"

class QTcpServer;
class BambuRtspProxyConnection;

// A local RTSP entrance to a Bambu printer's RTSPS camera, for ffmpeg. It listens on 127.0.0.1
// (a port the system picks), opens a TLS connection to the printer for each accepted client,
// answers the printer's authentication itself (user "bblp" and the access code, which never
// leave this process otherwise) and rewrites every request line to the printer's own
// "rtsps://<host>:<port>/…" URL (BambuRtspRelay).
//
// ffmpeg gets a URL without credentials from issueUrl(): it carries a random one-time token in
// its path. Only a connection whose first request presents a live token (issued by this proxy,
// not used yet, at most `tokenLifetime` old) is served; any other is refused without contacting
// the printer. stop() closes every connection and the listening socket; the proxy can start again
// (tokens issued before the stop are dead).
class BambuRtspTlsProxy : public QObject {
    Q_OBJECT
public:
    static constexpr Duration tokenLifetime = Duration(30000);
    static constexpr Duration connectTimeout = Duration(10000);

    // `logLabel` starts the proxy's log lines (the printer's label).
    BambuRtspTlsProxy(QString host, int port, QString accessCode, QString logLabel = {},
                      QObject* parent = nullptr);
    ~BambuRtspTlsProxy() override;

    // Listens and returns the local port; a running proxy returns its port. Raises SystemIoError.
    quint16 start();
    void stop();
    bool isRunning() const;
    quint16 localPort() const;

    // "rtsp://127.0.0.1:<local port>/<token><path>" with a fresh one-time token. Starts the proxy
    // when it is not running.
    QString issueUrl(const QString& path = QStringLiteral("/streaming/live/1"));
    int connectionCount() const { return static_cast<int>(_connections.size()); }

    const QString& host() const { return _host; }
    int port() const { return _port; }

private:
    void _accept();
    bool _claimToken(const QByteArray& token);
    void _connectionDone(BambuRtspProxyConnection* connection);

    QString _host;
    int _port;
    QString _accessCode;
    QString _logLabel;
    std::unique_ptr<QTcpServer> _server;
    std::map<QByteArray, Duration> _tokens; // token → issued at (Clock::monotonic())
    std::set<BambuRtspProxyConnection*> _connections;
};
