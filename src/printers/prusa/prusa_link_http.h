#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

#include "core/clock.h"
#include "core/lifetime.h"
#include "core/printer_config.h"
#include "printers/prusa/prusa_digest_responder.h"

class QNetworkAccessManager;
class QNetworkReply;
class QIODevice;

// One PrusaLink answer: any status; the body decoded as strict UTF-8.
struct PrusaLinkHttpResponse {
    int statusCode = 0;
    QString body;
    // The WWW-Authenticate values of a 401 answer, as sent.
    QList<QByteArray> challenges;

    // Whether one of the challenges offers HTTP Digest authentication.
    bool offersDigest() const;
};

// The HTTP layer every PrusaLink request goes through: plain HTTP to `host` (an address with an
// optional port, checked on construction), no proxy, no redirects followed.
//
// Requests of every printer share one network client, which never answers an authentication
// request itself (so it caches no credentials). Authentication follows the credentials' mode:
// - no mode: nothing secret is sent (used to ask a host whether it is PrusaLink at all);
// - apiKey: the credential in the X-Api-Key header;
// - digest: this object's Digest responder (created on first use, forgotten by close()) answers
//   a Digest challenge and retries the request once; a challenge for any other scheme is left
//   unanswered and its 401 returned. Later requests carry the answer for the last challenge.
//
// Each request has its own limit for the answer's head and, once the head is in, again for the
// body. Time-outs, connection errors and malformed UTF-8 raise RorediError; statuses never raise.
class PrusaLinkHttp {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    static constexpr Duration defaultTimeout = Duration(5000);

    PrusaLinkHttp(QString host, PrusaLinkCredentials credentials);
    ~PrusaLinkHttp();
    PrusaLinkHttp(const PrusaLinkHttp&) = delete;
    PrusaLinkHttp& operator=(const PrusaLinkHttp&) = delete;

    // Raises RorediError unless `host` is a host name or IP address with an optional port
    // (no scheme, path, query or user information).
    static void checkHost(const QString& host);

    const QString& host() const { return _host; }
    const PrusaLinkCredentials& credentials() const { return _credentials; }

    QCoro::Task<PrusaLinkHttpResponse> get(QString path, Duration timeout = defaultTimeout);
    // Any method, no body, 5-second limit.
    QCoro::Task<PrusaLinkHttpResponse> send(QByteArray method, QString path);
    QCoro::Task<PrusaLinkHttpResponse> put(QString path, QByteArray bytes, Headers headers, Duration timeout);
    // PUT with the file at `filePath` as the body, read from disk as it is sent.
    QCoro::Task<PrusaLinkHttpResponse> putFile(QString path, QString filePath, Headers headers,
                                               Duration timeout);

    // Forgets the Digest state and ends the requests in flight (they fail).
    void close();

private:
    QCoro::Task<PrusaLinkHttpResponse> _request(QByteArray method, QString path, Headers headers,
                                                Duration timeout, QByteArray body, QString filePath);
    QCoro::Task<PrusaLinkHttpResponse> _exchange(QByteArray method, QString path, Headers headers,
                                                 Duration timeout, QByteArray body, QString filePath);

    QString _host;
    PrusaLinkCredentials _credentials;
    std::unique_ptr<PrusaDigestResponder> _digest;
    QList<QPointer<QNetworkReply>> _inFlight;
    Lifetime _lifetime;
};
