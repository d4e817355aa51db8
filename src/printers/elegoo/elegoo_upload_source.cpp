/*
 * Prepares a file for a chunked upload. open() hashes the whole file on a worker thread, records
 * its size and MD5, and refuses unreadable or empty files. chunk() then re-reads the file from
 * disk at a given offset each time it is called.
 */
#include "printers/elegoo/elegoo_upload_source.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <algorithm>

#include "core/roredi_error.h"

namespace {

// Size and MD5 of a file, or an error text.
struct Digest {
    qint64 size = 0;
    QString md5;
    QString error;
};

// Failures are reported through the error text instead of exceptions, because this runs on a
// worker thread and its result is passed back through a QFuture.
Digest digestOf(const QString& path) {
    Digest d;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        d.error = file.errorString();
        return d;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file)) {
        d.error = file.errorString();
        return d;
    }
    d.size = file.size();
    d.md5 = QString::fromLatin1(hash.result().toHex());
    return d;
}

} // namespace

QCoro::Task<ElegooUploadSource> ElegooUploadSource::open(QString path, QString fileName) {
    // Hashing runs on the thread pool, and the coroutine resumes when the digest is ready.
    QFuture<Digest> future = QtConcurrent::run(digestOf, path);
    const Digest digest = co_await future;
    if (!digest.error.isEmpty())
        throw RorediError(QStringLiteral("cannot read %1: %2").arg(fileName, digest.error));
    if (digest.size <= 0)
        throw RorediError(QStringLiteral("Refusing to upload empty file %1").arg(fileName));
    ElegooUploadSource source;
    source._path = path;
    source._fileName = fileName;
    source._size = digest.size;
    source._md5 = digest.md5;
    co_return source;
}

QByteArray ElegooUploadSource::chunk(qint64 offset) const {
    // The file is reopened on every call, so no handle is held between chunks.
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        throw RorediError(QStringLiteral("cannot read %1: %2").arg(_fileName, file.errorString()));
    // Example: a 2621440-byte file at offset 2097152 gives a 524288-byte final chunk. Every
    // earlier chunk is 1048576 bytes.
    const qint64 length = std::min(chunkSize, _size - offset);
    QByteArray bytes = file.read(length);
    // A short read, for example when the file shrank after open(), raises instead of returning a
    // partial chunk.
    if (bytes.size() != length)
        throw RorediError(QStringLiteral("cannot read %1: %2").arg(_fileName, file.errorString()));
    return bytes;
}
