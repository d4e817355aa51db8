/*
 * Masks secrets in log text and JSON. addSecret collects known secret values, and redact(QString)
 * removes PEM private key blocks and then every collected value. redact(Json) walks objects and
 * arrays, masking whole values under keys that look secret and redacting every other string.
 */
#include "core/secret_redactor.h"

#include <QRegularExpression>

#include <algorithm>

void SecretRedactor::addSecret(const QString& value) {
    const QString secret = value.trimmed();
    if (secret.isEmpty() || _secrets.contains(secret))
        return;
    _secrets.append(secret);
    // Sorted longest first, so a secret that contains another is masked whole before the shorter
    // one can split it.
    std::stable_sort(_secrets.begin(), _secrets.end(),
                     [](const QString& a, const QString& b) { return a.size() > b.size(); });
}

QString SecretRedactor::redact(QString text) const {
    // Non-greedy and dot-matches-newline, so each BEGIN…END block is replaced on its own, even
    // across lines.
    static const QRegularExpression pem(
        QStringLiteral("-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----"),
        QRegularExpression::DotMatchesEverythingOption);
    text.replace(pem, QStringLiteral("[private key removed]"));
    for (const QString& secret : _secrets)
        text.replace(secret, QString::fromLatin1(mask));
    return text;
}

bool SecretRedactor::isSecretKey(const QString& key) {
    QString k = key.toLower();
    // Separators are dropped, so "access_code", "Access-Code" and "ACCESSCODE" all end in
    // "accesscode".
    k.remove(QLatin1Char('_'));
    k.remove(QLatin1Char('-'));
    static const QStringList endings{
        QStringLiteral("pin"),    QStringLiteral("accesscode"), QStringLiteral("accesscredential"),
        QStringLiteral("apikey"), QStringLiteral("password"),   QStringLiteral("passwd"),
        QStringLiteral("secret"), QStringLiteral("privatekey"), QStringLiteral("token")};
    return std::any_of(endings.begin(), endings.end(), [&](const QString& e) { return k.endsWith(e); });
}

Json SecretRedactor::redact(const Json& value) const {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            const QString key = QString::fromStdString(it.key());
            // A null under a secret key is kept, so "not set" stays visible; any other value, even
            // a number or an object, becomes the mask.
            out[it.key()] = isSecretKey(key) && !it.value().is_null() ? Json(mask) : redact(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value)
            out.push_back(redact(item));
        return out;
    }
    if (value.is_string())
        return redact(QString::fromStdString(value.get<std::string>())).toStdString();
    return value;
}
