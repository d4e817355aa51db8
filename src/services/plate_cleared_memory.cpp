/*
 * Stores one job key in a small file. load() reads it from a folder, remember() replaces it and
 * rewrites the file atomically through QSaveFile, and clearedFor() compares a finished job's key
 * with it. Calling remember() before load() keeps the key in memory only, because the file path is
 * still empty.
 */
#include "services/plate_cleared_memory.h"

#include <QFile>
#include <QSaveFile>

void PlateClearedMemory::load(const QString& directory) {
    _file = directory + QLatin1Char('/') + fileName();
    _key.reset();
    QFile file(_file);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QString key = QString::fromUtf8(file.readAll()).trimmed();
    if (!key.isEmpty())
        _key = key;
}

std::optional<QString> PlateClearedMemory::remember(const std::optional<QString>& key) {
    if (!key || key->isEmpty())
        return std::nullopt;
    _key = key;
    if (_file.isEmpty())
        return std::nullopt;
    QSaveFile file(_file);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(key->toUtf8()) < 0 || !file.commit())
        return file.errorString();
    return std::nullopt;
}

bool PlateClearedMemory::clearedFor(const std::optional<QString>& finishedJobKey) const {
    return finishedJobKey && _key && *finishedJobKey == *_key;
}
