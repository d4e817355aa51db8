#pragma once

#include <QString>
#include <QStringList>

#include "core/json.h"

// Takes secrets out of text meant for other people (support archives, the clipboard): every
// occurrence of a known secret value, and every PEM private key block.
class SecretRedactor {
public:
    static constexpr const char* mask = "[removed]";

    void addSecret(const QString& value);
    QString redact(QString text) const;
    // Also drops the values of keys that name a secret (pin, accessCode, apiKey, password, …).
    Json redact(const Json& value) const;
    static bool isSecretKey(const QString& key);

private:
    QStringList _secrets; // longest first, so a secret inside another is not half-replaced
};
