#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "core/serial_queue.h"

class HttpClient;
class QNetworkReply;

// One complete Moonraker (or camera) answer.
struct MoonrakerResponse {
    int statusCode = 0;
    QByteArray body;
};

// The HTTP layer of one Moonraker printer: plain HTTP to `host` on port 7125, no proxy, no
// redirects followed. Every request carries the API key in the X-Api-Key header when one is set.
//
// Answers are unwrapped: 401/403 raise MoonrakerUnauthorized, other error statuses
// MoonrakerHttpError, and a 2xx answer gives its "result" (or the whole parsed body; null for a
// body that is not JSON). Time-outs and connection failures raise RorediError. After close() the
// requests in flight fail and new ones are refused.
//
// GET requests run one at a time (in order) over one persistent connection (HttpClient, on the
// event loop: no network thread for the polls of hundreds of printers); POSTs (G-code, job
// control) run beside them. Uploads stream the file from disk through Qt's network access.
class MoonrakerHttp {
public:
    using Query = QList<QPair<QString, QString>>;
    static constexpr int port = 7125;
    static constexpr Duration defaultTimeout = std::chrono::seconds(5);
    static constexpr Duration uploadTimeout = std::chrono::seconds(600);

    // Raises RorediError unless `host` is a host name or an IP address (no port, path or scheme).
    MoonrakerHttp(QString apiKey, QString host);
    ~MoonrakerHttp();
    MoonrakerHttp(const MoonrakerHttp&) = delete;
    MoonrakerHttp& operator=(const MoonrakerHttp&) = delete;

    static void checkHost(const QString& host);
    // The plain-HTTP root of a host on `port` ("http://<host>:<port>/"; port 80 is left out).
    static QUrl rootOf(const QString& host, int port);

    const QString& host() const { return _host; }
    bool isClosed() const { return _closed; }

    // http://<host>:7125<path>, the query values percent-encoded (every character that is not
    // unreserved, so "+" and "&" survive).
    QUrl uri(const QString& path, const Query& query = {}) const;

    QCoro::Task<Json> getResult(QString path, Query query = {}, Duration timeout = defaultTimeout);
    // A POST without a body.
    QCoro::Task<Json> postResult(QString path, Duration timeout, Query query = {});
    // GET /printer/objects/query with `query` appended verbatim after "?".
    QCoro::Task<Json> getRawQuery(QString query);
    // A GET of `path` with the API key, answered whole and not unwrapped.
    QCoro::Task<MoonrakerResponse> getRaw(QString path, Duration timeout);
    // POST /server/files/upload as multipart form data: root "gcodes", print "true"/"false" and the
    // file (read from disk as it is sent) under `fileName`. Not unwrapped.
    QCoro::Task<MoonrakerResponse> upload(QString filePath, QString fileName, bool print,
                                          Duration timeout = uploadTimeout);

    // A plain GET of any http URL without the API key (camera snapshots).
    static QCoro::Task<MoonrakerResponse> fetch(QUrl url, Duration timeout);

    static Json unwrapBody(int statusCode, const QByteArray& body);

    void close();

private:
    QCoro::Task<MoonrakerResponse> _send(QByteArray method, QUrl url, Duration timeout);
    QCoro::Task<MoonrakerResponse> _upload(QUrl url, Duration timeout, QString uploadPath, QString uploadName,
                                           bool print);

    QString _apiKey;
    QString _host;
    bool _closed = false;
    QList<QPointer<QNetworkReply>> _inFlight;
    SerialQueue _reads;
    std::unique_ptr<HttpClient> _client;
    Lifetime _lifetime;
};
