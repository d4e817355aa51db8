#pragma once

#include <QString>

#include <optional>

// The finished job whose build plate the user confirmed clear, kept in the file `plate_cleared`
// of the printer's folder so that a restart does not report the same plate again.
class PlateClearedMemory {
public:
    // Reads the file in `directory`; a missing or unreadable file leaves no key.
    void load(const QString& directory);
    // Remembers `key` (nothing for none or empty) and writes it atomically; the text of a failed
    // write, else nothing.
    std::optional<QString> remember(const std::optional<QString>& key);
    // Whether the plate of the finished job `finishedJobKey` was confirmed clear.
    bool clearedFor(const std::optional<QString>& finishedJobKey) const;
    const std::optional<QString>& key() const { return _key; }

    static QString fileName() { return QStringLiteral("plate_cleared"); }

private:
    QString _file;
    std::optional<QString> _key;
};
