#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// A per-user protected key-value store. Keys and values are text.
class SecureStore {
public:
    virtual ~SecureStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
    // Short description for logs ("keychain", "file ...").
    virtual QString describe() const = 0;
};
