/*
 * Uploads a file to an Elegoo printer as a series of multipart POSTs to /uploadFile/upload. Each
 * chunk carries the file's MD5, its offset, one Uuid shared by the whole upload, and the total
 * size. Every chunk must come back as a 2xx status with code "000000", otherwise the upload
 * raises. Once all chunks are in, a second client polls with HEAD /local/<name> until it gets 200
 * or servableWait runs out. A time-out there is only logged, so upload still returns normally.
 * describeRejection turns a rejection body into readable text.
 */
#include "printers/elegoo/elegoo_http_transfer.h"

#include <QHttpMultiPart>
#include <QUuid>

#include "core/app_logger.h"
#include "core/json.h"
#include "core/roredi_error.h"
#include "printers/elegoo/elegoo_http_client.h"
#include "printers/elegoo/elegoo_lenient.h"
#include "printers/elegoo/elegoo_upload_source.h"

namespace {

QHttpPart textPart(const char* name, const QString& value) {
    QHttpPart part;
    part.setRawHeader("Content-Disposition", QByteArray("form-data; name=\"") + name + '"');
    part.setBody(value.toUtf8());
    return part;
}

// Backslashes are escaped before quotes, so the backslashes added for quotes are not doubled; for
// example, a"b becomes a\"b.
QString quotedFileName(QString name) {
    return name.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""));
}

} // namespace

ElegooHttpTransfer::ElegooHttpTransfer(QString host, quint16 port, std::function<QString()> label,
                                       Timing timing)
    : _host(std::move(host)), _port(port), _label(std::move(label)), _timing(timing) {}

QString ElegooHttpTransfer::describeRejection(const QByteArray& body) {
    const Json doc = parseJsonOrDiscarded(body);
    const Json* messages = ElegooLenient::field(doc, "messages");
    // Only a non-empty array whose first entry is an object is read; anything else falls back to
    // the raw body.
    if (messages && messages->is_array() && !messages->empty() && messages->front().is_object()) {
        const auto code = ElegooLenient::integerAt(messages->front(), "message");
        // A missing or non-integer message becomes 0, which lands in the default branch with
        // whatever text is present.
        switch (code.value_or(0)) {
        case -1:
            return QStringLiteral("offset error");
        case -2:
            return QStringLiteral("offset does not match printer state");
        case -3:
            return QStringLiteral("printer could not open the file");
        case -4:
            return QStringLiteral("unknown printer error");
        default:
            return QStringLiteral("printer error %1")
                .arg(ElegooLenient::textAt(messages->front(), "message").value_or(QString()));
        }
    }
    const QString text = QString::fromUtf8(body);
    // A long body is cut to 200 characters plus an ellipsis.
    return text.size() > 200 ? text.left(200) + QStringLiteral("…") : text;
}

QCoro::Task<void> ElegooHttpTransfer::upload(QString filePath, QString fileName) {
    // Members are copied before the first suspension, so the whole upload runs with the values it
    // began with.
    const QString host = _host;
    const quint16 port = _port;
    const QString label = _label ? _label() : host;
    const Timing timing = _timing;

    const ElegooUploadSource source = co_await ElegooUploadSource::open(filePath, fileName);
    // Generated once, so every chunk names the same upload.
    const QString uuid = QUuid::createUuid().toString(QUuid::Id128);
    appLog().cloudPrint(QStringLiteral("Elegoo upload %1 %2 (%3 bytes, md5=%4)")
                            .arg(label, fileName)
                            .arg(source.size())
                            .arg(source.md5()));
    {
        // The scope closes this client's connection when the chunk loop ends or throws, before
        // probing starts.
        ElegooHttpClient client;
        const QUrl url = ElegooHttpClient::url(host, port, QStringLiteral("/uploadFile/upload"));
        // Offsets step by chunkSize; with a size of 2.5 chunks they are 0, chunkSize and 2 ×
        // chunkSize. An empty file sends no chunk at all.
        for (qint64 offset = 0; offset < source.size(); offset += ElegooUploadSource::chunkSize) {
            auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
            multipart->append(textPart("Check", QStringLiteral("1")));
            multipart->append(textPart("S-File-MD5", source.md5()));
            multipart->append(textPart("Offset", QString::number(offset)));
            multipart->append(textPart("Uuid", uuid));
            multipart->append(textPart("TotalSize", QString::number(source.size())));
            QHttpPart file;
            file.setRawHeader("Content-Disposition",
                              QStringLiteral("form-data; name=\"File\"; filename=\"%1\"")
                                  .arg(quotedFileName(fileName))
                                  .toUtf8());
            file.setRawHeader("Content-Type", "application/octet-stream");
            try {
                file.setBody(source.chunk(offset));
            } catch (...) {
                // The multipart is not yet owned by sendMultipart, so it must be freed here.
                delete multipart;
                throw;
            }
            multipart->append(file);
            ElegooHttpClient::Headers headers;
            headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
            const ElegooHttpResponse response =
                co_await client.sendMultipart(url, headers, multipart, timing.chunkAnswer);
            if (response.status < 200 || response.status > 299)
                throw RorediError(QStringLiteral("Elegoo upload chunk at %1 failed: HTTP %2")
                                      .arg(offset)
                                      .arg(response.status));
            const Json answer = parseJsonOrDiscarded(response.body);
            const QString code = ElegooLenient::textAt(answer, "code").value_or(QString());
            // An absent or unparsable code also fails this check.
            if (code != QLatin1String("000000"))
                throw RorediError(QStringLiteral("Elegoo upload chunk at %1 rejected (code=%2): %3")
                                      .arg(offset)
                                      .arg(code, describeRejection(response.body)));
        }
    }

    // The printer may take a moment before it serves the file it has just stored.
    const Duration deadline = appClock().monotonic() + timing.servableWait;
    ElegooHttpClient probe;
    for (;;) {
        bool servable = false;
        // A failed HEAD counts as not servable, so polling continues.
        try {
            const QUrl headUrl = ElegooHttpClient::url(host, port, QStringLiteral("/local/") + fileName);
            const ElegooHttpResponse head = co_await probe.send("HEAD", headUrl, ElegooHttpClient::Headers(),
                                                                QByteArray(), timing.headAnswer);
            servable = head.status == 200;
        } catch (const std::exception&) {
        }
        if (servable)
            break;
        // The deadline is checked only after a failed probe, so at least one HEAD is always sent.
        if (appClock().monotonic() >= deadline) {
            appLog().warn(
                QStringLiteral("Elegoo upload %1 %2 accepted but not servable after %3s — starting the "
                               "print anyway")
                    .arg(label, fileName)
                    .arg(timing.servableWait.count() / 1000));
            break;
        }
        // Waits headPause between probes rather than polling back to back.
        co_await appClock().sleep(timing.headPause);
    }
    probe.close();
    appLog().cloudPrint(QStringLiteral("Elegoo upload %1 %2 complete").arg(label, fileName));
}
