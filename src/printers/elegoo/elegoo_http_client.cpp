/*
 * A thin Qt network wrapper in which each client owns a private QNetworkAccessManager. send and
 * sendMultipart build the request and hand the reply to _await. _await waits under a ReplyDeadline
 * and returns status and body, raising only when no HTTP status exists. close() clears _network
 * first, so later requests raise "HTTP client closed". It then aborts running replies and frees
 * the manager.
 */
#include "printers/elegoo/elegoo_http_client.h"

#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <QCoroNetworkReply>

#include <memory>

#include "core/roredi_error.h"
#include "net/reply_deadline.h"

ElegooHttpClient::ElegooHttpClient() : _network(new QNetworkAccessManager()) {
    _network->setProxy(QNetworkProxy::NoProxy);
    // Manual redirects return a 3xx as an ordinary status instead of following it.
    _network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

ElegooHttpClient::~ElegooHttpClient() {
    close();
}

void ElegooHttpClient::close() {
    // A second close, or the destructor after close, does nothing.
    if (!_network)
        return;
    QNetworkAccessManager* network = _network;
    _network = nullptr;
    // Replies are children of their manager, so this finds every one still running.
    for (QNetworkReply* reply : network->findChildren<QNetworkReply*>())
        if (reply->isRunning())
            reply->abort();
    network->deleteLater();
}

QUrl ElegooHttpClient::url(const QString& host, std::optional<quint16> port, const QString& path) {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    if (port)
        url.setPort(*port);
    // A query ("/?action=stream") stays a query.
    const qsizetype question = path.indexOf(QLatin1Char('?'));
    // For example, "/?action=stream" becomes path "/" with query "action=stream".
    url.setPath(question < 0 ? path : path.left(question));
    if (question >= 0)
        url.setQuery(path.mid(question + 1));
    return url;
}

QCoro::Task<ElegooHttpResponse> ElegooHttpClient::send(QByteArray method, QUrl url, Headers headers,
                                                       QByteArray body, Duration limit) {
    if (!_network)
        throw RorediError(QStringLiteral("HTTP client closed"));
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    // PUT and POST always carry a body, even an empty one; other methods with no body use the
    // body-less overload.
    QNetworkReply* reply = body.isEmpty() && method != "PUT" && method != "POST"
                               ? _network->sendCustomRequest(request, method)
                               : _network->sendCustomRequest(request, method, body);
    co_return co_await _await(reply, QString::fromLatin1(method) + QLatin1Char(' ') + url.path(), limit);
}

QCoro::Task<ElegooHttpResponse> ElegooHttpClient::sendMultipart(QUrl url, Headers headers,
                                                                QHttpMultiPart* multipart, Duration limit) {
    if (!_network) {
        // The caller handed over ownership, so the multipart is freed even though nothing is sent.
        delete multipart;
        throw RorediError(QStringLiteral("HTTP client closed"));
    }
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply* reply = _network->post(request, multipart);
    // Parenting to the reply frees the multipart together with the reply.
    multipart->setParent(reply);
    co_return co_await _await(reply, QStringLiteral("POST ") + url.path(), limit);
}

QCoro::Task<ElegooHttpResponse> ElegooHttpClient::_await(QNetworkReply* reply, QString what, Duration limit) {
    QPointer<QNetworkReply> watched(reply);
    ReplyDeadline deadline(reply, limit);
    if (!reply->isFinished())
        co_await reply;
    deadline.stop();
    // A vanished reply, for example one freed along with a closed manager, is reported as
    // cancelled.
    if (!watched)
        throw RorediError(QStringLiteral("%1 cancelled").arg(what));
    // From here on, every exit, including a throw, schedules the reply for deletion.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(
        reply, [](QNetworkReply* r) { r->deleteLater(); });
    if (deadline.timedOut())
        throw RorediError(QStringLiteral("%1 timed out after %2 s").arg(what).arg(limit.count() / 1000));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Status 0 means no HTTP answer arrived (refused, reset, aborted); any real status, even 500,
    // is returned.
    if (status == 0)
        throw RorediError(QStringLiteral("%1 failed: %2").arg(what, reply->errorString()));
    co_return ElegooHttpResponse{status, reply->readAll()};
}
