/*
 * HTTP access to one Moonraker printer over two transports. GETs and body-less POSTs go through a
 * persistent HttpClient, with GETs queued so only one runs at a time. File uploads and non-plain
 * fetches go through a process-wide QNetworkAccessManager in exchange(). _send and _upload refuse
 * work after close() and use the _lifetime guard to turn a close during an await into a "was
 * cancelled" error; close() also aborts the tracked upload replies. unwrapBody turns a status and
 * body into a JSON result or an exception, and the constructor validates the host before any URL
 * is built from it.
 */
#include "printers/moonraker/moonraker_http.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <QCoroNetworkReply>

#include <memory>

#include "core/roredi_error.h"
#include "net/http_client.h"
#include "net/reply_deadline.h"
#include "printers/moonraker/moonraker_errors.h"

namespace {

// One manager serves the whole process and is parented to the application object; the QPointer
// lets a destroyed manager be rebuilt on the next call. Proxies are bypassed and redirects are not
// followed.
QNetworkAccessManager* sharedNetwork() {
    static QPointer<QNetworkAccessManager> network;
    if (!network) {
        network = new QNetworkAccessManager(QCoreApplication::instance());
        network->setProxy(QNetworkProxy::NoProxy);
        network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    return network;
}

// The name is inserted without quoting, so callers must pass plain ASCII field names.
QHttpPart textPart(const QByteArray& name, const QByteArray& value) {
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, QByteArray("form-data; name=\"") + name + '"');
    part.setBody(value);
    return part;
}

// Form-data quoting of a file name: the quote and backslash escaped, control characters dropped.
QByteArray quotedFileName(const QString& name) {
    QByteArray out;
    for (const char c : name.toUtf8()) {
        // The cast to unsigned char keeps UTF-8 multibyte bytes (0x80 and up), which as signed
        // char would be negative and be dropped by the 0x20 test. Example: my"job.gcode becomes
        // my\"job.gcode.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            continue;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// path is the local file that is read, name is the file name sent in the form, and print sets the
// form's print field.
struct Upload {
    QString path;
    QString name;
    bool print = false;
};

// One request on the shared client with a time limit for the whole exchange. `track` sees the
// reply as soon as it exists (so its owner can abort it).
QCoro::Task<MoonrakerResponse> exchange(QNetworkRequest request, QByteArray method, Duration timeout,
                                        std::optional<Upload> upload,
                                        std::function<void(QNetworkReply*)> track) {
    // The per-request attribute takes precedence over the manager's policy, so redirects stay
    // unfollowed whatever the incoming request carried.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const QString what = QStringLiteral("Moonraker %1 %2")
                             .arg(QString::fromLatin1(method), request.url().path(QUrl::FullyDecoded));
    QNetworkReply* reply = nullptr;
    if (upload) {
        // The file is opened before any traffic, so an unreadable file fails at once. On failure
        // it is deleted here because nothing owns it yet.
        auto* file = new QFile(upload->path);
        if (!file->open(QIODevice::ReadOnly)) {
            const QString error = file->errorString();
            delete file;
            throw RorediError(
                QStringLiteral("cannot read %1: %2").arg(QFileInfo(upload->path).fileName(), error));
        }
        auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        multi->append(textPart("root", "gcodes"));
        multi->append(textPart("print", upload->print ? "true" : "false"));
        QHttpPart filePart;
        filePart.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
        filePart.setHeader(QNetworkRequest::ContentDispositionHeader,
                           QByteArray("form-data; name=\"file\"; filename=\"") +
                               quotedFileName(upload->name) + '"');
        filePart.setBodyDevice(file);
        // Ownership runs file to multipart, then multipart to reply, so releasing the reply frees
        // all three. The body device is streamed and not read into memory.
        file->setParent(multi);
        multi->append(filePart);
        reply = sharedNetwork()->post(request, multi);
        multi->setParent(reply);
    } else if (method == "POST") {
        // Moonraker reads the arguments from the query; the body stays empty.
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArray("application/x-www-form-urlencoded"));
        reply = sharedNetwork()->post(request, QByteArray());
    } else {
        reply = sharedNetwork()->get(request);
    }
    // If something deletes the reply while it is awaited, watched becomes null and the exchange
    // reports a cancellation instead of touching freed memory.
    QPointer<QNetworkReply> watched(reply);
    // The caller gets the reply before the first suspension, so it can abort it while the exchange
    // is still waiting.
    if (track)
        track(reply);
    ReplyDeadline deadline(reply, timeout);
    // The await is skipped for a reply that has already finished.
    if (!reply->isFinished())
        co_await reply;
    deadline.stop();
    if (!watched)
        throw RorediError(what + QStringLiteral(" was cancelled"));
    // From here on, the reply is released with deleteLater on every exit path, including the
    // throws below.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(
        reply, [](QNetworkReply* r) { r->deleteLater(); });
    // Checked before the status, so an exchange ended by the deadline reports the time-out rather
    // than a generic failure.
    if (deadline.timedOut())
        throw RorediError(what + QStringLiteral(" timed out after %1 ms").arg(timeout.count()));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status attribute means no HTTP answer arrived, so the reply's error text is used. Any
    // real status, including 4xx and 5xx, is returned for the caller to judge.
    if (!status.isValid())
        throw RorediError(what + QStringLiteral(" failed: ") + reply->errorString());
    co_return MoonrakerResponse{status.toInt(), reply->readAll()};
}

// Path and query of an http URL as they go on the request line.
QByteArray targetOf(const QUrl& url) {
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    return target;
}

// The failure of a request as the Moonraker layer reports it.
RorediError transportError(const QString& what, const HttpClientError& error) {
    // A time-out keeps the client's cause right after the request description, a cancellation
    // drops the cause, and every other kind is reported as "failed:" plus the cause.
    switch (error.kind()) {
    case HttpClientError::Kind::TimedOut:
        return RorediError(what + QLatin1Char(' ') + error.cause());
    case HttpClientError::Kind::Cancelled:
        return RorediError(what + QStringLiteral(" was cancelled"));
    default:
        return RorediError(what + QStringLiteral(" failed: ") + error.cause());
    }
}

// A camera snapshot over plain HTTP: one connection, closed after the answer.
QCoro::Task<MoonrakerResponse> fetchPlain(QUrl url, Duration timeout) {
    const QString what = QStringLiteral("Moonraker GET %1").arg(url.path());
    // A new client is made for each snapshot, on port 80 when the URL names none, and it ends with
    // this coroutine frame.
    HttpClient client(url.host(), static_cast<quint16>(url.port(80)), 0);
    HttpClient::Request request;
    request.target = targetOf(url);
    request.timeout = timeout;
    HttpClientResponse response;
    try {
        response = co_await client.send(std::move(request));
    } catch (const HttpClientError& e) {
        throw transportError(what, e);
    }
    co_return MoonrakerResponse{response.statusCode, std::move(response.body)};
}

} // namespace

void MoonrakerHttp::checkHost(const QString& host) {
    static const QRegularExpression name(QStringLiteral(R"(^[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?$)"));
    QHostAddress address;
    const bool ok =
        name.match(host).hasMatch() || (host.contains(QLatin1Char(':')) && address.setAddress(host) &&
                                        address.protocol() == QAbstractSocket::IPv6Protocol);
    if (!ok)
        throw RorediError(
            QStringLiteral("Printer address \"%1\" is not a host name or IP address").arg(host));
}

QUrl MoonrakerHttp::rootOf(const QString& host, int port) {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    if (port != 80)
        url.setPort(port);
    url.setPath(QStringLiteral("/"));
    return url;
}

// The key is trimmed, so a whitespace-only key sends no header. The host is checked before the
// client exists, so a bad host throws before any connection is made.
MoonrakerHttp::MoonrakerHttp(QString apiKey, QString host)
    : _apiKey(apiKey.trimmed()), _host(std::move(host)) {
    checkHost(_host);
    _client = std::make_unique<HttpClient>(_host, port);
}

MoonrakerHttp::~MoonrakerHttp() {
    close();
}

void MoonrakerHttp::close() {
    // The order matters. _closed stops new requests, and renew() invalidates the guards held by
    // suspended requests so they throw "was cancelled" when they resume. Then the connection is
    // closed and uploads are aborted. The list is moved out first, so code that runs during an
    // abort never sees the list being iterated.
    _closed = true;
    _lifetime.renew();
    if (_client)
        _client->close();
    const auto inFlight = std::exchange(_inFlight, {});
    for (const auto& reply : inFlight)
        if (reply && reply->isRunning())
            reply->abort();
}

QUrl MoonrakerHttp::uri(const QString& path, const Query& query) const {
    QUrl url = rootOf(_host, port);
    url.setPath(path);
    // Example: {("script", "G28 X+1")} becomes "script=G28%20X%2B1". "+" and "&" are encoded, so
    // they reach Moonraker literally; StrictMode keeps the already-encoded text unchanged.
    if (!query.isEmpty()) {
        QByteArray text;
        for (const auto& [key, value] : query) {
            if (!text.isEmpty())
                text += '&';
            text += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
        }
        url.setQuery(QString::fromLatin1(text), QUrl::StrictMode);
    }
    return url;
}

Json MoonrakerHttp::unwrapBody(int statusCode, const QByteArray& body) {
    // A refusal is raised before parsing, so it becomes MoonrakerUnauthorized whatever the body
    // holds.
    if (statusCode == 401 || statusCode == 403)
        throw MoonrakerUnauthorized(statusCode);
    Json parsed = parseJsonOrDiscarded(body);
    // A body that is not JSON becomes null instead of an error. Example: a 200 with
    // {"result":{"state":"ready"}} returns {"state":"ready"}, and a 200 with the body "ok" returns
    // null.
    if (parsed.is_discarded())
        parsed = Json();
    if (statusCode >= 200 && statusCode <= 299) {
        if (parsed.is_object() && parsed.contains("result"))
            return parsed["result"];
        return parsed;
    }
    // The fallback message is the first 200 characters of the raw body. It is replaced by
    // error.message when Moonraker sent a JSON error object that has one.
    QString message = QString::fromUtf8(body);
    if (message.size() > 200)
        message = message.left(200);
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object()) {
        if (const auto text = jsonFieldText(parsed["error"], "message"))
            message = *text;
    }
    throw MoonrakerHttpError(statusCode, message);
}

QCoro::Task<MoonrakerResponse> MoonrakerHttp::_send(QByteArray method, QUrl url, Duration timeout) {
    if (_closed)
        throw RorediError(QStringLiteral("Moonraker client for this printer is closed"));
    // alive turns false once close() has renewed _lifetime, and each check of it below turns a
    // close during an await into a cancellation.
    auto alive = _lifetime.guard();
    const QString what = QStringLiteral("Moonraker %1 %2").arg(QString::fromLatin1(method), url.path());
    // Reads go one after another, so a printer keeps a single connection for its polls; G-code and
    // job control may take minutes and run beside them.
    SerialQueue::Slot slot;
    // Only GETs take a slot, and the slot is held until this coroutine ends, so the next GET waits
    // for this one's answer. The check after acquiring catches a close that happened while the
    // request was queued.
    if (method == "GET") {
        slot = co_await _reads.acquire();
        if (!alive || _closed)
            throw RorediError(what + QStringLiteral(" was cancelled"));
    }
    HttpClient::Request request;
    request.method = method;
    request.target = targetOf(url);
    request.timeout = timeout;
    if (!_apiKey.isEmpty())
        request.headers.append({QByteArray("X-Api-Key"), _apiKey.toUtf8()});
    if (method == "POST") // Moonraker reads the arguments from the query; the body stays empty.
        request.headers.append({QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")});
    HttpClientResponse response;
    try {
        response = co_await _client->send(std::move(request));
    } catch (const HttpClientError& e) {
        // After close(), any transport failure is reported as a cancellation rather than as the
        // client's error.
        if (!alive)
            throw RorediError(what + QStringLiteral(" was cancelled"));
        throw transportError(what, e);
    }
    // A close during the await discards even a successful answer.
    if (!alive)
        throw RorediError(what + QStringLiteral(" was cancelled"));
    co_return MoonrakerResponse{response.statusCode, std::move(response.body)};
}

QCoro::Task<MoonrakerResponse> MoonrakerHttp::_upload(QUrl url, Duration timeout, QString uploadPath,
                                                      QString uploadName, bool print) {
    if (_closed)
        throw RorediError(QStringLiteral("Moonraker client for this printer is closed"));
    auto alive = _lifetime.guard();
    QNetworkRequest request(url);
    if (!_apiKey.isEmpty())
        request.setRawHeader("X-Api-Key", _apiKey.toUtf8());
    // The callback runs inside exchange() while this frame is still live, and it records the reply
    // in _inFlight so close() can abort it.
    QList<QPointer<QNetworkReply>>* inFlight = &_inFlight;
    QPointer<QNetworkReply> tracked;
    // The upload is a named local: temporaries inside a co_await expression are not safe with this
    // compiler.
    std::optional<Upload> upload = Upload{uploadPath, uploadName, print};
    MoonrakerResponse response = co_await exchange(request, "POST", timeout, upload, [&](QNetworkReply* r) {
        tracked = r;
        inFlight->append(tracked);
    });
    // After a close, close() has already emptied _inFlight, so the list is left alone.
    if (!alive)
        throw RorediError(QStringLiteral("Moonraker request to %1 was cancelled").arg(url.path()));
    // Removes this reply, plus any entries whose replies have since been deleted, so the list does
    // not grow across uploads.
    _inFlight.removeAll(tracked);
    _inFlight.removeAll(QPointer<QNetworkReply>());
    co_return response;
}

QCoro::Task<Json> MoonrakerHttp::getResult(QString path, Query query, Duration timeout) {
    const MoonrakerResponse response = co_await _send("GET", uri(path, query), timeout);
    co_return unwrapBody(response.statusCode, response.body);
}

QCoro::Task<Json> MoonrakerHttp::postResult(QString path, Duration timeout, Query query) {
    const MoonrakerResponse response = co_await _send("POST", uri(path, query), timeout);
    co_return unwrapBody(response.statusCode, response.body);
}

// Unlike uri(), the query text is taken as given in TolerantMode, so it must already be
// percent-encoded where needed; the answer is still unwrapped.
QCoro::Task<Json> MoonrakerHttp::getRawQuery(QString query) {
    QUrl url = uri(QStringLiteral("/printer/objects/query"));
    url.setQuery(query, QUrl::TolerantMode);
    const MoonrakerResponse response = co_await _send("GET", url, defaultTimeout);
    co_return unwrapBody(response.statusCode, response.body);
}

// The answer is not unwrapped, so the caller sees 401, 403 and error statuses as plain status
// codes.
QCoro::Task<MoonrakerResponse> MoonrakerHttp::getRaw(QString path, Duration timeout) {
    return _send("GET", uri(path), timeout);
}

QCoro::Task<MoonrakerResponse> MoonrakerHttp::upload(QString filePath, QString fileName, bool print,
                                                     Duration timeout) {
    return _upload(uri(QStringLiteral("/server/files/upload")), timeout, filePath, fileName, print);
}

// Plain http URLs with a host use a one-off HttpClient. Everything else, such as https or a URL
// without a host, goes through Qt's manager untracked. Neither path carries the API key.
QCoro::Task<MoonrakerResponse> MoonrakerHttp::fetch(QUrl url, Duration timeout) {
    if (url.scheme() == QLatin1String("http") && !url.host().isEmpty())
        return fetchPlain(std::move(url), timeout);
    return exchange(QNetworkRequest(url), "GET", timeout, std::nullopt, {});
}
