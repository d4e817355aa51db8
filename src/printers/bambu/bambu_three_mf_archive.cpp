/*
 * Opens a 3MF (ZIP) archive with QuaZip and checks every entry name and the declared uncompressed
 * sizes before any content is read. It keeps only the path and the normalised names. read()
 * reopens the archive on each call and streams one entry into memory under a size cap. readText()
 * tries candidate names against the stored list and decodes the first one that reads.
 */
#include "printers/bambu/bambu_three_mf_archive.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

namespace {

QString normalizedName(const QString& name) {
    // Backslashes become "/" both in the stored names and in read()'s comparison, so
    // "Metadata\plate_1.gcode" matches "Metadata/plate_1.gcode".
    QString out = name;
    out.replace(u'\\', u'/');
    return out;
}

bool escapes(const QString& name) {
    if (name.startsWith(u'/'))
        return true;
    static const QRegularExpression kDrive(QStringLiteral("^[A-Za-z]:"));
    if (kDrive.match(name).hasMatch())
        return true;
    // Only a whole ".." component is refused: "a/../b" is refused, "a..b" is not.
    for (const QString& part : name.split(u'/')) {
        if (part == u"..")
            return true;
    }
    return false;
}

} // namespace

std::optional<BambuThreeMfArchive> BambuThreeMfArchive::open(const QString& path, qint64 maxTotalSize,
                                                             qint64 maxEntryRead) {
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return std::nullopt;
    BambuThreeMfArchive archive;
    archive._path = path;
    archive._maxEntryRead = maxEntryRead;
    const QString file = QFileInfo(path).fileName();
    qint64 total = 0;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        // An unreadable entry header makes the file "not an archive" (none) rather than a refusal.
        if (!zip.getCurrentFileInfo(&info))
            return std::nullopt;
        const QString name = normalizedName(info.name);
        if (escapes(name))
            throw BambuThreeMfRefused(
                QStringLiteral("Refused print file %1: entry \"%2\" points outside the project")
                    .arg(file, name));
        const auto size = static_cast<qint64>(info.uncompressedSize);
        // Comparing against max − total keeps the sum from overflowing. With 2 GiB allowed, 1.5
        // GiB so far and a 600 MiB entry, the archive is refused.
        if (size < 0 || size > maxTotalSize - total)
            throw BambuThreeMfRefused(
                QStringLiteral("Refused print file %1: its contents unpack to more than %2 MiB")
                    .arg(file)
                    .arg(maxTotalSize >> 20));
        total += size;
        archive._names.append(name);
    }
    // A zip error at this point means the listing stopped on a failure rather than at the last
    // entry.
    if (zip.getZipError() != 0)
        return std::nullopt;
    return archive;
}

std::optional<QByteArray> BambuThreeMfArchive::read(const QString& name) const {
    QuaZip zip(_path);
    if (!zip.open(QuaZip::mdUnzip))
        return std::nullopt;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        // The first entry whose normalised name equals `name` exactly is read.
        if (normalizedName(zip.getCurrentFileName()) != name)
            continue;
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly))
            return std::nullopt;
        QByteArray data;
        char buffer[64 * 1024];
        for (;;) {
            const qint64 n = entry.read(buffer, sizeof buffer);
            if (n < 0)
                return std::nullopt;
            if (n == 0)
                break;
            // The cap is checked before appending, so data never exceeds _maxEntryRead; an
            // oversized entry throws rather than being truncated.
            if (data.size() + n > _maxEntryRead)
                throw BambuThreeMfRefused(
                    QStringLiteral("Refused print file %1: entry \"%2\" is larger than %3 MiB")
                        .arg(QFileInfo(_path).fileName(), name)
                        .arg(_maxEntryRead >> 20));
            data.append(buffer, n);
        }
        if (entry.getZipError() != 0)
            return std::nullopt;
        return data;
    }
    return std::nullopt;
}

std::optional<QString> BambuThreeMfArchive::readText(std::initializer_list<const char*> candidates) const {
    for (const char* candidate : candidates) {
        const QString name = QString::fromLatin1(candidate);
        // Names absent from the listing are skipped without reopening the archive. A present but
        // unreadable candidate falls through to the next one.
        if (!contains(name))
            continue;
        if (auto data = read(name))
            return QString::fromUtf8(*data);
    }
    return std::nullopt;
}
