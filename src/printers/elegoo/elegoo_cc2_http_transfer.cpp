/*
 * Sends a file to the printer as sequential HTTP PUT chunks. upload opens the source once, sends
 * each chunk with headers from chunkHeaders and checks every answer with describeChunkFailure,
 * stopping at the first failure with that chunk's offset in the error. Every chunk carries the
 * whole file's MD5, name and size; only Content-Range changes. All upload needs from the object is
 * copied before its first suspension.
 */
#include "printers/elegoo/elegoo_cc2_http_transfer.h"

#include <QUrl>

#include "core/app_logger.h"
#include "core/json.h"
#include "core/roredi_error.h"
#include "printers/elegoo/elegoo_http_client.h"
#include "printers/elegoo/elegoo_lenient.h"
#include "printers/elegoo/elegoo_upload_source.h"

ElegooCc2HttpTransfer::ElegooCc2HttpTransfer(QString host, QString token, std::function<QString()> label,
                                             std::optional<quint16> port, Duration chunkAnswer)
    : _host(std::move(host)), _token(std::move(token)), _label(std::move(label)), _port(port),
      _chunkAnswer(chunkAnswer) {}

ElegooCc2HttpTransfer::Headers ElegooCc2HttpTransfer::chunkHeaders(const QString& token,
                                                                   const QString& digest, qint64 chunkLength,
                                                                   qint64 offset, const QString& fileName,
                                                                   qint64 totalSize) {
    // The Content-Range end is inclusive: offset 1048576 with 1048576 bytes of a 3000000-byte file
    // gives "bytes 1048576-2097151/3000000".
    return {
        {"Content-Type", "application/octet-stream"},
        {"Content-Range", QStringLiteral("bytes %1-%2/%3")
                              .arg(offset)
                              .arg(offset + chunkLength - 1)
                              .arg(totalSize)
                              .toLatin1()},
        {"X-File-Name", QUrl::toPercentEncoding(fileName, "!'()*")},
        {"X-File-MD5", digest.toLatin1()},
        {"X-Token", token.toUtf8()},
        {"Accept", "application/json"},
    };
}

// Checked in two layers: the HTTP status first, then for 200 the JSON error_code; only 200 with
// error_code 0 counts as accepted.
std::optional<QString> ElegooCc2HttpTransfer::describeChunkFailure(int status, const QByteArray& body) {
    switch (status) {
    case 200:
        break;
    case 401:
        return QStringLiteral("the printer rejected the access code (HTTP 401)");
    case 403:
        return QStringLiteral("the printer refused access (HTTP 403)");
    case 429:
        return QStringLiteral("the printer is busy (HTTP 429)");
    default:
        return QStringLiteral("HTTP %1").arg(status);
    }
    const Json answer = parseJsonOrDiscarded(body);
    const auto code = ElegooLenient::integerAt(answer, "error_code");
    // A 200 answer without a readable error_code still counts as a failure; the body is quoted,
    // cut to 200 characters plus an ellipsis.
    if (!code) {
        QString text = QString::fromUtf8(body);
        if (text.size() > 200)
            text = text.left(200) + QStringLiteral("…");
        return QStringLiteral("no error_code in response: ") + text;
    }
    switch (*code) {
    case 0:
        return std::nullopt;
    case 1000:
        return QStringLiteral("the printer rejected the access code (error 1000)");
    case 9000:
        return QStringLiteral("offset mismatch (error 9000)");
    case 9001:
        return QStringLiteral("printer could not open the file (error 9001)");
    case 9002:
        return QStringLiteral("printer could not write the file (error 9002)");
    case 9003:
        return QStringLiteral("printer could not seek in the file (error 9003)");
    case 9004:
        return QStringLiteral("file checksum mismatch (error 9004)");
    case 9007:
        return QStringLiteral("printer upload path missing (error 9007)");
    default:
        return QStringLiteral("printer error %1").arg(*code);
    }
}

QCoro::Task<void> ElegooCc2HttpTransfer::upload(QString filePath, QString fileName) {
    // Copies taken before the first co_await are all the loop uses afterwards.
    const QString host = _host;
    const QString token = _token;
    const QString label = _label ? _label() : host;
    const std::optional<quint16> port = _port;
    const Duration limit = _chunkAnswer;

    const ElegooUploadSource source = co_await ElegooUploadSource::open(filePath, fileName);
    appLog().cloudPrint(QStringLiteral("Elegoo CC2 upload %1 %2 (%3 bytes, md5=%4)")
                            .arg(label, fileName)
                            .arg(source.size())
                            .arg(source.md5()));
    ElegooHttpClient client;
    const QUrl url = ElegooHttpClient::url(host, port, QStringLiteral("/upload"));
    // Offsets step by chunkSize, and the last chunk is whatever chunk(offset) returns for the
    // tail. A zero-byte file sends no chunk and completes at once.
    for (qint64 offset = 0; offset < source.size(); offset += ElegooUploadSource::chunkSize) {
        const QByteArray chunk = source.chunk(offset);
        const ElegooHttpResponse response = co_await client.send(
            "PUT", url, chunkHeaders(token, source.md5(), chunk.size(), offset, fileName, source.size()),
            chunk, limit);
        // The first rejected chunk ends the upload; no later chunk is sent.
        if (const auto failure = describeChunkFailure(response.status, response.body))
            throw RorediError(
                QStringLiteral("Elegoo CC2 upload chunk at %1 failed: %2").arg(offset).arg(*failure));
    }
    client.close();
    appLog().cloudPrint(QStringLiteral("Elegoo CC2 upload %1 %2 complete").arg(label, fileName));
}
