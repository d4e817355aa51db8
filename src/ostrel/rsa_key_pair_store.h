#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "core/lifetime.h"
#include "core/serial_queue.h"

typedef struct evp_pkey_st EVP_PKEY;

// The RSA identity of one printer towards Ostrel Cloud: a 2048-bit key pair (e = 65537) kept as
// PKCS#1 PEM files, created on first use, signing the cloud's challenges with
// RSASSA-PKCS1-v1_5 / SHA-256. private.pem is written with mode 0600.
class RsaKeyPairStore {
public:
    RsaKeyPairStore(QString publicKeyFile, QString privateKeyFile);

    // Creates a fresh pair unless both files exist (their contents are not examined).
    QCoro::Task<void> ensureKeys();
    // The exact text of public.pem, after ensureKeys.
    QCoro::Task<QString> publicKeyPem();
    // Base64 (344 characters) of the signature over the UTF-8 bytes of `challenge`.
    QCoro::Task<QString> signChallenge(QString challenge);
    // Forgets the cached key and deletes both files; the folder stays.
    QCoro::Task<void> deleteKeys();

    const QString& publicKeyFile() const { return _publicKeyFile; }
    const QString& privateKeyFile() const { return _privateKeyFile; }

    // PEM text as stored: header, Base64 of `der` in lines of 64, footer, joined by "\n", with no
    // line feed after the footer. `label` is e.g. "RSA PRIVATE KEY".
    static QByteArray pemText(const QByteArray& der, const char* label);

private:
    QCoro::Task<std::shared_ptr<EVP_PKEY>> _loadPrivateKey();

    QString _publicKeyFile;
    QString _privateKeyFile;
    std::shared_ptr<EVP_PKEY> _cachedPrivateKey;
    SerialQueue _generation; // one check-and-create at a time
    Lifetime _lifetime;
};
