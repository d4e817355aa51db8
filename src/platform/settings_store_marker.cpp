/*
 * Records and reads back which settings store a data directory uses, as one word in a file. read
 * maps a missing file to no record, and any unreadable or unknown content to RorediError. write
 * replaces the file through QSaveFile, so a reader sees either the old word or the new one.
 */
#include "platform/settings_store_marker.h"

#include "core/roredi_error.h"

#include <QFile>
#include <QSaveFile>

SettingsStoreMarker::SettingsStoreMarker(const QString& dataDirectory)
    : _path(dataDirectory + QStringLiteral("/settings_store")) {}

QString SettingsStoreMarker::name(SettingsStoreKind kind) {
    switch (kind) {
    case SettingsStoreKind::keychain:
        return QStringLiteral("keychain");
    case SettingsStoreKind::file:
        return QStringLiteral("file");
    }
    // Reached only for a value outside the enum; read never matches the empty text this returns.
    return QString();
}

std::optional<SettingsStoreKind> SettingsStoreMarker::read() const {
    QFile file(_path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw RorediError(QStringLiteral("Could not read %1: %2").arg(_path, file.errorString()));
    // Trimming accepts the newline that write appends and any stray spaces in a hand-edited file.
    const QString word = QString::fromUtf8(file.readAll()).trimmed();
    for (SettingsStoreKind kind : {SettingsStoreKind::keychain, SettingsStoreKind::file})
        if (word == name(kind))
            return kind;
    throw RorediError(
        QStringLiteral("%1 names an unknown settings store \"%2\" (expected \"keychain\" or \"file\")")
            .arg(_path, word.left(40)));
}

void SettingsStoreMarker::write(SettingsStoreKind kind) const {
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly))
        throw RorediError(QStringLiteral("Could not create %1: %2").arg(_path, file.errorString()));
    file.write(name(kind).toUtf8() + '\n');
    if (!file.commit())
        throw RorediError(QStringLiteral("Could not write %1: %2").arg(_path, file.errorString()));
}
