/*
 * Builds a multipart/form-data POST for an upload target and waits for its answer. targetUrl
 * checks the target's "url" and formFields turns each entry of its "fields" object into a text
 * part. send appends those parts, then one "file" part that holds either in-memory bytes or a file
 * opened from disk. The multipart body is parented to the reply, and the reply is released through
 * deleteLater when send ends, so both stay alive for the whole request. A time-out, a missing HTTP
 * status or a status of 400 or more each raise RorediError.
 */
#include "ostrel/ostrel_upload_post.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <QCoroNetworkReply>

#include "core/roredi_error.h"
#include "net/reply_deadline.h"

namespace {

// Backslash and double quote are escaped, and CR and LF are dropped, so a name can neither end the
// quoted string early nor start a new header line; a"b becomes "a\"b".
QByteArray quoted(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    escaped.remove(QLatin1Char('\r'));
    escaped.remove(QLatin1Char('\n'));
    return '"' + escaped.toUtf8() + '"';
}

// Frees the reply through deleteLater rather than delete, so the reply is not destroyed from
// inside one of its own signal handlers.
struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const {
        if (reply)
            reply->deleteLater();
    }
};

} // namespace

QUrl OstrelUploadPost::targetUrl(const Json& target) {
    const QString urlText = jsonStringOr(target, "url");
    const QUrl url(urlText, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty())
        throw RorediError(QStringLiteral("upload target is not an http(s) URL (scheme \"%1\")").arg(scheme));
    return url;
}

QList<OstrelUploadPost::FormField> OstrelUploadPost::formFields(const Json& target) {
    QList<FormField> out;
    // find is only called on an object, because other JSON types have no keys to search.
    const auto it = target.is_object() ? target.find("fields") : target.end();
    // An empty list, not an error, comes back when the target or its "fields" value is not an
    // object; parts keep the order in which the Json object iterates its items.
    if (!target.is_object() || it == target.end() || !it->is_object())
        return out;
    for (const auto& [key, value] : it->items()) {
        // A form field: strings as they are, everything else (null too) as JSON.
        out.append({QByteArray("form-data; name=") + quoted(toQ(key)),
                    jsonValueText(value).value_or(QStringLiteral("null")).toUtf8()});
    }
    return out;
}

QCoro::Task<void> OstrelUploadPost::send(std::shared_ptr<QNetworkAccessManager> network, Json target,
                                         Content content, Duration limit) {
    const QUrl url = targetUrl(target);
    // multi is owned by hand until the reply exists: it is deleted on the open failure below and
    // otherwise handed to the reply as its parent.
    auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    for (const FormField& field : formFields(target)) {
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentDispositionHeader, field.disposition);
        part.setBody(field.body);
        multi->append(part);
    }
    QHttpPart file;
    file.setHeader(QNetworkRequest::ContentTypeHeader, content.contentType);
    file.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QByteArray("form-data; name=\"file\"; filename=") + quoted(content.fileName));
    if (content.filePath.isEmpty()) {
        file.setBody(content.bytes);
    } else {
        // The file is parented to multi, so deleting multi also closes and frees it.
        auto* device = new QFile(content.filePath, multi);
        if (!device->open(QIODevice::ReadOnly)) {
            const QString error = device->errorString();
            delete multi;
            throw RorediError(
                QStringLiteral("cannot read %1: %2").arg(QFileInfo(content.filePath).fileName(), error));
        }
        file.setBodyDevice(device);
    }
    multi->append(file);

    QNetworkRequest request(url);
    // Any answer below 400 is success; a redirect is not followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(network->post(request, multi));
    // Parenting must come after post(), because the reply that will free the body only exists from
    // this point.
    multi->setParent(reply.get());

    ReplyDeadline deadline(reply.get(), limit);
    // The raw pointer is awaited so that the unique_ptr keeps ownership of the reply.
    if (!reply->isFinished()) {
        QNetworkReply* raw = reply.get();
        co_await raw;
    }
    deadline.stop();

    if (deadline.timedOut())
        throw RorediError(QStringLiteral("upload timed out after %1s").arg(limit.count() / 1000));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status attribute means no HTTP answer arrived at all, so the network's own error text is
    // raised instead.
    if (!status.isValid())
        throw RorediError(reply->errorString());
    const int code = status.toInt();
    if (code >= 400) {
        // Up to 4 × 2000 = 8000 bytes are read, because a UTF-8 character takes at most four
        // bytes. For example, a 5000-character ASCII body is read whole and then cut to 2000
        // characters followed by "…".
        QString body = QString::fromUtf8(reply->read(maxQuotedBody * 4));
        if (body.size() > maxQuotedBody)
            body = body.left(maxQuotedBody) + QStringLiteral("…");
        throw RorediError(body.isEmpty() ? QStringLiteral("HTTP %1").arg(code)
                                         : QStringLiteral("HTTP %1: %2").arg(code).arg(body));
    }
}
