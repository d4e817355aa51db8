#pragma once

#include <QString>

#include <optional>

// The stores that can hold the settings.
enum class SettingsStoreKind { keychain, file };

// The record of which store holds the settings: the file `settings_store` in the data directory,
// holding one word, "keychain" or "file". It is written when the store is first chosen and read at
// every start, so the settings never move to another store on their own.
class SettingsStoreMarker {
public:
    explicit SettingsStoreMarker(const QString& dataDirectory);

    const QString& path() const { return _path; }

    // Absent when no store has been recorded yet. Raises when the file cannot be read or names no
    // known store.
    std::optional<SettingsStoreKind> read() const;
    // Replaces the record atomically (a complete temporary file renamed over the old one). The data
    // directory must exist.
    void write(SettingsStoreKind kind) const;

    static QString name(SettingsStoreKind kind);

private:
    QString _path;
};
