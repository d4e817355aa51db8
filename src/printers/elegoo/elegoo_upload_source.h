#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

// A file on its way to an Elegoo printer in chunks: its size and MD5 (read once, off the event
// loop), then one chunk at a time from disk, so no upload holds more than a chunk in memory.
class ElegooUploadSource {
public:
    static constexpr qint64 chunkSize = 1048576;

    // Raises "Refusing to upload empty file <fileName>" for an empty file, RorediError when it
    // cannot be read.
    static QCoro::Task<ElegooUploadSource> open(QString path, QString fileName);

    qint64 size() const { return _size; }
    // Lower-case hex.
    const QString& md5() const { return _md5; }
    // The chunk at `offset` (at most chunkSize bytes); raises when the file cannot be read.
    QByteArray chunk(qint64 offset) const;

private:
    QString _path;
    QString _fileName;
    qint64 _size = 0;
    QString _md5;
};
