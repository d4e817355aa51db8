#pragma once

#include <QObject>
#include <QString>

#include <functional>

#include "core/clock.h"
#include "printers/bambu/bambu_rtsp_relay.h"

class QSslSocket;
class QTcpSocket;

// One client of BambuRtspTlsProxy: the accepted local socket and, once the client presented a
// live token, a TLS connection to the printer (any certificate accepted, as the printers present
// their own). Bytes go through a BambuRtspRelay in both directions; the printer is read no faster
// than the client takes the bytes. Emits finished() once, when either side ends or fails; the
// proxy then deletes it (its sockets are aborted then).
class BambuRtspProxyConnection : public QObject {
    Q_OBJECT
public:
    // Takes `client` over.
    BambuRtspProxyConnection(QTcpSocket* client, BambuRtspRelay::Target target,
                             std::function<bool(const QByteArray&)> claimToken, QString logLabel);
    ~BambuRtspProxyConnection() override;

    void begin();

signals:
    void finished();

private:
    void _readClient();
    void _readPrinter();
    void _connectPrinter();
    void _flush();
    void _finish(const QString& failure);
    QString _prefix() const;

    QTcpSocket* _client;
    QSslSocket* _printer = nullptr;
    BambuRtspRelay::Target _target;
    BambuRtspRelay _relay;
    QString _logLabel;
    Timer _deadline;
    bool _printerReady = false;
    bool _done = false;
};
