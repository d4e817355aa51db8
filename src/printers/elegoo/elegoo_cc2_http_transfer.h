#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "core/clock.h"

// Uploads a G-code file to a Centauri Carbon 2: HTTP PUTs of 1 MiB chunks to /upload (plain
// HTTP), authenticated by the access code in "X-Token", one after another over one HTTP client.
// No chunk is retried; there is no wait for the file afterwards.
class ElegooCc2HttpTransfer {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // `port` none: the default HTTP port.
    ElegooCc2HttpTransfer(QString host, QString token, std::function<QString()> label,
                          std::optional<quint16> port = std::nullopt,
                          Duration chunkAnswer = Duration(180000));

    // Completes when every chunk was accepted; raises with a message otherwise. Touches nothing of
    // this object after its start.
    QCoro::Task<void> upload(QString filePath, QString fileName);

    // The headers of one chunk, in order: Content-Type, Content-Range, X-File-Name (percent-encoded),
    // X-File-MD5, X-Token, Accept.
    static Headers chunkHeaders(const QString& token, const QString& digest, qint64 chunkLength,
                                qint64 offset, const QString& fileName, qint64 totalSize);
    // None for an accepted chunk, else what went wrong.
    static std::optional<QString> describeChunkFailure(int status, const QByteArray& body);

private:
    QString _host;
    QString _token;
    std::function<QString()> _label;
    std::optional<quint16> _port;
    Duration _chunkAnswer;
};
