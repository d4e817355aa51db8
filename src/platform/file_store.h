#pragma once

#include "platform/secure_store.h"

#include "core/json.h"

// The protected store kept in one file readable only by this user, for machines without a
// keychain service. The file is one JSON object mapping each key to its text. Every write goes
// to a temporary file in the same directory that is flushed to disk and renamed over the old
// file, so a crash or a full disk never leaves a half-written store behind.
class FileStore : public SecureStore {
public:
    explicit FileStore(QString path);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QString describe() const override { return QStringLiteral("file ") + _path; }

    const QString& path() const { return _path; }

    // Tests: make the next write stop after the temporary file is complete, before the rename,
    // as a crash at that point would.
    static void failNextWriteBeforeRename(bool enabled);

private:
    Json load() const;
    void save(const Json& contents);

    QString _path;
};
