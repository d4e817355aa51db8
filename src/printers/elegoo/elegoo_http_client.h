#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/clock.h"

class QHttpMultiPart;
class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

// One answer: any status, the whole body (printers answer uploads with a few bytes of JSON).
struct ElegooHttpResponse {
    int status = 0;
    QByteArray body;
};

// One HTTP client of an Elegoo transfer: its own connection (so closing it really closes the
// printer's socket), plain HTTP, no proxy, no redirects. Each request must be answered in full
// within its limit. Connection errors and time-outs raise RorediError; statuses never raise.
// close() (and the destructor) abort what is in flight and drop the connection.
class ElegooHttpClient {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    ElegooHttpClient();
    ~ElegooHttpClient();
    ElegooHttpClient(const ElegooHttpClient&) = delete;
    ElegooHttpClient& operator=(const ElegooHttpClient&) = delete;

    // `body` may be empty. The multipart overload takes ownership of `multipart`.
    QCoro::Task<ElegooHttpResponse> send(QByteArray method, QUrl url, Headers headers, QByteArray body,
                                         Duration limit);
    QCoro::Task<ElegooHttpResponse> sendMultipart(QUrl url, Headers headers, QHttpMultiPart* multipart,
                                                  Duration limit);
    void close();

    // http://host[:port]/path[?query] with the path encoded as needed (a bare IPv6 host in brackets).
    static QUrl url(const QString& host, std::optional<quint16> port, const QString& path);

private:
    QCoro::Task<ElegooHttpResponse> _await(QNetworkReply* reply, QString what, Duration limit);

    QPointer<QNetworkAccessManager> _network;
};
