/*
 * Implements SecureStore as one JSON object in one file. Every read, write and remove loads the
 * whole file again, so nothing is cached between calls. write and remove change the object and
 * hand it to save(), which replaces the file through a temporary file in the same directory. A
 * missing or blank file reads as an empty object.
 */
#include "platform/file_store.h"

#include "core/roredi_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shared by every FileStore in the process; the next save() that reaches the check consumes it.
bool failBeforeRename = false;

// Formats errno, so it must be called right after the failing system call, before anything else
// can change errno.
RorediError fileError(const QString& what, const QString& path) {
    return RorediError(
        QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno))));
}

void writeAll(int fd, const QByteArray& bytes, const QString& path) {
    qsizetype done = 0;
    // write() may accept fewer bytes than asked, so the loop continues from where it stopped until
    // every byte is out.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0) {
            // A write interrupted by a signal is retried rather than treated as a failure.
            if (errno == EINTR)
                continue;
            throw fileError(QStringLiteral("Could not write"), path);
        }
        done += n;
    }
}

} // namespace

FileStore::FileStore(QString path) : _path(std::move(path)) {}

void FileStore::failNextWriteBeforeRename(bool enabled) {
    failBeforeRename = enabled;
}

Json FileStore::load() const {
    QFile file(_path);
    if (!file.exists())
        return Json::object();
    if (!file.open(QIODevice::ReadOnly))
        throw RorediError(QStringLiteral("Could not read %1: %2").arg(_path, file.errorString()));
    const QByteArray bytes = file.readAll();
    // A file holding only whitespace counts as empty, just like a missing one.
    if (bytes.trimmed().isEmpty())
        return Json::object();
    Json contents = parseJson(bytes, _path);
    if (!contents.is_object())
        throw RorediError(_path + QStringLiteral(" does not hold a JSON object"));
    return contents;
}

void FileStore::save(const Json& contents) {
    const QFileInfo info(_path);
    const QString dir = info.absolutePath();
    if (!QDir().mkpath(dir))
        throw RorediError(QStringLiteral("Could not create %1").arg(dir));
    ::chmod(QFile::encodeName(dir).constData(), 0700);

    // Hidden temporary name in the same directory, so the rename stays on one file system; for
    // example /d/store.json uses /d/.store.json.tmp.
    const QString temp = dir + QStringLiteral("/.") + info.fileName() + QStringLiteral(".tmp");
    const QByteArray tempName = QFile::encodeName(temp);
    ::unlink(tempName.constData());
    // The unlink just before removes a temporary file left by an earlier crash, so O_EXCL can then
    // create it fresh with mode 0600.
    const int fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw fileError(QStringLiteral("Could not create"), temp);
    // On any failure the temporary file is closed and deleted and the error is rethrown; the old
    // store file is left unchanged.
    try {
        // Indented by two with a final newline.
        writeAll(fd, QByteArray::fromStdString(contents.dump(2)) + '\n', temp);
        // Flushed before the rename so the new contents are on disk before they replace the old
        // file.
        if (::fsync(fd) != 0)
            throw fileError(QStringLiteral("Could not flush"), temp);
    } catch (...) {
        ::close(fd);
        ::unlink(tempName.constData());
        throw;
    }
    ::close(fd);
    // Test hook: leaves the complete temporary file behind, as a crash would; the next save
    // unlinks it before creating its own.
    if (failBeforeRename) {
        failBeforeRename = false;
        throw RorediError(QStringLiteral("Simulated crash before replacing ") + _path);
    }
    // rename() replaces the old file in one step, so a reader sees either the old store or the new
    // one.
    if (::rename(tempName.constData(), QFile::encodeName(_path).constData()) != 0) {
        const RorediError error = fileError(QStringLiteral("Could not replace"), _path);
        ::unlink(tempName.constData());
        throw error;
    }
    // Make the rename itself durable.
    const int dirFd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // If the directory cannot be opened or synced, the save still counts as done.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

QCoro::Task<std::optional<QString>> FileStore::read(QString key) {
    const Json contents = load();
    // The key is looked up by its UTF-8 form, the same form write() stores it under.
    auto value = jsonString(contents, key.toUtf8().constData());
    co_return value;
}

QCoro::Task<void> FileStore::write(QString key, QString value) {
    Json contents = load();
    contents[toStd(key)] = toStd(value);
    save(contents);
    co_return;
}

QCoro::Task<void> FileStore::remove(QString key) {
    Json contents = load();
    // The file is rewritten only when the key was present, so removing an absent key changes
    // nothing on disk.
    if (contents.erase(toStd(key)) > 0)
        save(contents);
    co_return;
}
