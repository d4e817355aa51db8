/*
 * Sends HTTP requests to one PrusaLink host after checking the host string, over one shared
 * QNetworkAccessManager with no proxy and manual redirects. get, send, put and putFile all go
 * through _request, which in digest mode creates the digest responder on demand and retries once
 * after a 401 it can answer. _exchange does one round trip: it adds the API key or digest header,
 * streams an upload file, enforces the timeout and decodes the body as UTF-8. Replies in flight
 * are tracked so close(), also run by the destructor, can abort them, and a Lifetime guard makes
 * each suspended request end as cancelled.
 */
#include "printers/prusa/prusa_link_http.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <QCoroNetworkReply>

#include "core/roredi_error.h"
#include "net/reply_deadline.h"

namespace {

// Accepts a bracketed IPv6 literal, or a name or IPv4 address of letters, digits, dots,
// underscores and hyphens that begins and ends with a letter or digit. Either form may carry a
// :port of one to five digits, captured as group 1; e.g. "printer.local:8080" matches with "8080",
// "-printer" does not.
const QRegularExpression& hostPattern() {
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(?:\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)(?::([0-9]{1,5}))?$)"));
    return pattern;
}

// A bare IPv6 address needs brackets in a URL.
QString authorityOf(const QString& host) {
    // E.g. "fe80::1" has two colons and parses, so it becomes "[fe80::1]". "printer:80" has one
    // colon and "[::1]" already has brackets, so both stay as given.
    QHostAddress address;
    if (host.count(QLatin1Char(':')) > 1 && !host.startsWith(QLatin1Char('[')) && address.setAddress(host))
        return QLatin1Char('[') + host + QLatin1Char(']');
    return host;
}

// The client for unauthenticated and API-key requests: no cached credentials ever (nobody answers
// its authentication requests), no proxy, no redirects.
QNetworkAccessManager* sharedNetwork() {
    // Created on first use with the application as parent; the QPointer lets a later call build a
    // new one if that object was destroyed.
    static QPointer<QNetworkAccessManager> network;
    if (!network) {
        network = new QNetworkAccessManager(QCoreApplication::instance());
        network->setProxy(QNetworkProxy::NoProxy);
        network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    return network;
}

} // namespace

bool PrusaLinkHttpResponse::offersDigest() const {
    return PrusaDigestResponder::offersDigest(challenges);
}

void PrusaLinkHttp::checkHost(const QString& host) {
    const auto match = hostPattern().match(host);
    bool ok = match.hasMatch();
    if (!ok) {
        QHostAddress address;
        ok = host.contains(QLatin1Char(':')) && address.setAddress(host) &&
             address.protocol() == QAbstractSocket::IPv6Protocol;
    } else if (match.hasCaptured(1)) {
        const uint port = match.captured(1).toUInt();
        ok = port >= 1 && port <= 65535;
    }
    if (!ok)
        throw RorediError(
            QStringLiteral("Printer address \"%1\" is not a host name or IP address with an optional port")
                .arg(host));
}

PrusaLinkHttp::PrusaLinkHttp(QString host, PrusaLinkCredentials credentials)
    : _host(std::move(host)), _credentials(std::move(credentials)) {
    checkHost(_host);
}

PrusaLinkHttp::~PrusaLinkHttp() {
    close();
}

// Renewing the lifetime first makes every suspended request see a dead guard when its aborted
// reply resumes. The list is swapped out so those requests' removals touch the new, empty one.
// Dropping the responder means the next digest request starts without a challenge.
void PrusaLinkHttp::close() {
    // Requests in flight resume (aborted) and see that their owner moved on.
    _lifetime.renew();
    const auto inFlight = std::exchange(_inFlight, {});
    for (const auto& reply : inFlight)
        if (reply && reply->isRunning())
            reply->abort();
    _digest.reset();
}

QCoro::Task<PrusaLinkHttpResponse> PrusaLinkHttp::get(QString path, Duration timeout) {
    return _request("GET", std::move(path), {}, timeout, {}, {});
}

QCoro::Task<PrusaLinkHttpResponse> PrusaLinkHttp::send(QByteArray method, QString path) {
    return _request(std::move(method), std::move(path), {}, defaultTimeout, {}, {});
}

QCoro::Task<PrusaLinkHttpResponse> PrusaLinkHttp::put(QString path, QByteArray bytes, Headers headers,
                                                      Duration timeout) {
    return _request("PUT", std::move(path), std::move(headers), timeout, std::move(bytes), {});
}

QCoro::Task<PrusaLinkHttpResponse> PrusaLinkHttp::putFile(QString path, QString filePath, Headers headers,
                                                          Duration timeout) {
    return _request("PUT", std::move(path), std::move(headers), timeout, {}, std::move(filePath));
}

QCoro::Task<PrusaLinkHttpResponse> PrusaLinkHttp::_request(QByteArray method, QString path, Headers headers,
                                                           Duration timeout, QByteArray body,
                                                           QString filePath) {
    if (_credentials.authMode != PrusaAuthMode::digest)
        co_return co_await _exchange(method, path, headers, timeout, body, filePath);
    auto alive = _lifetime.guard();
    if (!_digest)
        _digest =
            std::make_unique<PrusaDigestResponder>(_credentials.prusaUsername, _credentials.accessCredential);
    PrusaLinkHttpResponse response = co_await _exchange(method, path, headers, timeout, body, filePath);
    if (!alive)
        throw RorediError(QStringLiteral("PrusaLink request to %1 was cancelled").arg(path));
    if (response.statusCode != 401 || !_digest)
        co_return response;
    // One retry with the answer to the challenge (the first of this client, or a new nonce); a 401
    // after that is the printer's verdict. Any other scheme is not answered.
    if (!_digest->accept(response.challenges))
        co_return response;
    // The retry sends the same method, headers and body, and a file upload reopens the file from
    // its path.
    response = co_await _exchange(method, path, headers, timeout, body, filePath);
    if (!alive)
        throw RorediError(QStringLiteral("PrusaLink request to %1 was cancelled").arg(path));
    co_return response;
}

QCoro::Task<PrusaLinkHttpResponse> PrusaLinkHttp::_exchange(QByteArray method, QString path, Headers headers,
                                                            Duration timeout, QByteArray body,
                                                            QString filePath) {
    auto alive = _lifetime.guard();
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setAuthority(authorityOf(_host));
    url.setPath(path);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (_credentials.authMode == PrusaAuthMode::apiKey)
        request.setRawHeader("X-Api-Key", _credentials.accessCredential.toUtf8());
    // The first digest request goes out without Authorization and expects a 401 carrying the
    // challenge. After that, the cached challenge signs the method and the fully encoded path up
    // front.
    if (_credentials.authMode == PrusaAuthMode::digest && _digest && _digest->hasChallenge())
        request.setRawHeader("Authorization",
                             _digest->authorization(method, url.path(QUrl::FullyEncoded).toUtf8()));
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);

    // The file is deleted here if it cannot be opened; otherwise it is parented to the reply,
    // which owns it from then on.
    QFile* file = nullptr;
    if (!filePath.isEmpty()) {
        file = new QFile(filePath);
        if (!file->open(QIODevice::ReadOnly)) {
            const QString error = file->errorString();
            delete file;
            throw RorediError(
                QStringLiteral("cannot read %1: %2").arg(QFileInfo(filePath).fileName(), error));
        }
    }
    QNetworkAccessManager* network = sharedNetwork();
    // A PUT always takes the body overload even when the body is empty; other body-less methods
    // are sent without one.
    QNetworkReply* reply = file ? network->sendCustomRequest(request, method, file)
                           : body.isEmpty() && method != "PUT"
                               ? network->sendCustomRequest(request, method)
                               : network->sendCustomRequest(request, method, body);
    if (file)
        file->setParent(reply);
    QPointer<QNetworkReply> watched(reply);
    _inFlight.append(watched);

    // One limit until the head is in, a fresh one for the body.
    auto deadline = std::make_shared<ReplyDeadline>(reply, timeout);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [deadline] { deadline->arm(); });

    if (!reply->isFinished())
        co_await reply;
    deadline->stop();
    // After close() the reply, if it still exists, is scheduled for deletion and the request ends
    // as cancelled.
    if (!alive) {
        if (watched)
            watched->deleteLater();
        throw RorediError(QStringLiteral("PrusaLink request to %1 was cancelled").arg(path));
    }
    // Drops this reply and any entries whose replies were already destroyed.
    _inFlight.removeAll(watched);
    _inFlight.removeAll(QPointer<QNetworkReply>());
    if (!watched)
        throw RorediError(QStringLiteral("PrusaLink request to %1 was cancelled").arg(path));
    // From here every exit, thrown or returned, schedules the reply for deletion.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(
        reply, [](QNetworkReply* r) { r->deleteLater(); });

    if (deadline->timedOut())
        throw RorediError(QStringLiteral("PrusaLink %1 %2 timed out after %3 ms")
                              .arg(QString::fromLatin1(method), path)
                              .arg(timeout.count()));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status code means the transport failed (no connection, no answer), reported with Qt's
    // error text. An HTTP error status is returned as a normal response instead.
    if (!status.isValid())
        throw RorediError(QStringLiteral("PrusaLink %1 %2 failed: %3")
                              .arg(QString::fromLatin1(method), path, reply->errorString()));
    PrusaLinkHttpResponse response;
    response.statusCode = status.toInt();
    const QByteArray bytes = reply->readAll();
    // Invalid bytes would be replaced in the decoded text, so any decoding error fails the whole
    // request instead.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    response.body = decoder(bytes);
    if (decoder.hasError())
        throw RorediError(QStringLiteral("PrusaLink %1 %2: the answer is not UTF-8 text")
                              .arg(QString::fromLatin1(method), path));
    // Challenges are collected only from a 401, matching the header name case-insensitively and
    // keeping every WWW-Authenticate header in arrival order.
    if (response.statusCode == 401)
        for (const auto& [name, value] : reply->rawHeaderPairs())
            if (name.compare("WWW-Authenticate", Qt::CaseInsensitive) == 0)
                response.challenges.append(value);
    co_return response;
}
