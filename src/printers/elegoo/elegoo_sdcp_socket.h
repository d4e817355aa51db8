#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/json.h"

class QWebSocket;

// The SDCP control connection's pieces shared by the client and the connection test: opening the
// WebSocket and writing a command in the SDCP envelope.
namespace ElegooSdcpSocket {

// ws://host:port/websocket (a bare IPv6 address in brackets).
QUrl controlUrl(const QString& host, quint16 port);

// Opens a WebSocket to `url`, without a proxy. Raises TimeoutError(timeoutMessage) when it is
// not open within `limit` (the late socket is closed), RorediError with the socket's error text
// when it fails. The caller owns the open socket (delete it with deleteLater()).
QCoro::Task<QWebSocket*> open(QUrl url, Duration limit, QString timeoutMessage);

// One command frame: {"Id": "", "Data": {"Cmd", "Data", "RequestID", "MainboardID": "",
// "TimeStamp": <ms since the epoch>, "From": 0}}.
QByteArray commandFrame(int cmd, const Json& data, const QString& requestId);
// A fresh random UUID without its dashes (32 lower-case hex digits).
QString newRequestId();

// Ends a socket: its signals are cut first (so closing is never taken for a drop), then it is
// closed and deleted from the event loop. Safe with nullptr.
void discard(QWebSocket* socket);

} // namespace ElegooSdcpSocket
