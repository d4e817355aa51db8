#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

#include "core/roredi_error.h"

// A refused 3MF: an entry name that leaves the archive's folder or an absurd uncompressed size.
class BambuThreeMfRefused : public RorediError {
public:
    using RorediError::RorediError;
};

// The entries of a 3MF project (a ZIP archive) read in memory; nothing is extracted to disk.
// Entry names have "\" turned into "/".
class BambuThreeMfArchive {
public:
    // Sum of the declared uncompressed sizes above which an archive is refused.
    static constexpr qint64 kMaxTotalSize = qint64(2) << 30;
    // The most bytes read from one entry.
    static constexpr qint64 kMaxEntryRead = qint64(64) << 20;

    // None when the file is not a readable ZIP archive. Raises BambuThreeMfRefused when an entry
    // name is absolute, has a drive letter or a ".." part, or the declared sizes exceed
    // maxTotalSize.
    static std::optional<BambuThreeMfArchive> open(const QString& path, qint64 maxTotalSize = kMaxTotalSize,
                                                   qint64 maxEntryRead = kMaxEntryRead);

    const QStringList& entryNames() const { return _names; }
    bool contains(const QString& name) const { return _names.contains(name); }
    // The bytes of the first entry named `name` (exact match); none when missing or unreadable.
    // Raises BambuThreeMfRefused when the entry holds more than maxEntryRead bytes.
    std::optional<QByteArray> read(const QString& name) const;
    // The text of the first candidate present, decoded as UTF-8 (malformed bytes replaced).
    std::optional<QString> readText(std::initializer_list<const char*> candidates) const;

private:
    QString _path;
    QStringList _names;
    qint64 _maxEntryRead = kMaxEntryRead;
};
