/*
 * Keeps one RSA key pair on disk and signs challenges with it. ensureKeys runs through the
 * _generation queue: when either file is missing, it generates a 2048-bit pair on the thread pool,
 * writes both PEM files atomically and caches the private key. publicKeyPem returns the public
 * file's text after ensureKeys. signChallenge takes the private key from the cache, or parses it
 * from the private file, and signs with SHA-256 and PKCS#1 v1.5 padding. The Lifetime guard is
 * checked after each await, so a coroutine that resumes after the store is gone returns or raises
 * instead of touching members.
 */
#include "ostrel/rsa_key_pair_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/roredi_error.h"

namespace {

// The same labels are used when writing the PEM files and when parsing the private one, so both
// directions must agree.
constexpr const char* privateLabel = "RSA PRIVATE KEY";
constexpr const char* publicLabel = "RSA PUBLIC KEY";

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// The deleter is EVP_PKEY_free, so the key is released when the last holder lets go, whether that
// is the cache or a signing call.
KeyPtr wrapKey(EVP_PKEY* key) {
    return KeyPtr(key, EVP_PKEY_free);
}

// ERR_get_error takes the earliest queued error, and the whole queue is then cleared so that a
// later message cannot pick up stale entries. When the queue was empty, only `what` is returned.
QString openSslError(const QString& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return what + QStringLiteral(": ") + QString::fromLatin1(text);
}

// A non-empty error means the other fields may be incomplete and must not be written.
struct GeneratedPair {
    KeyPtr key;
    QByteArray privatePem;
    QByteArray publicPem;
    QString error;
};

// CPU-heavy and free of shared state: runs on the thread pool. OpenSSL's own CSPRNG supplies
// the randomness.
GeneratedPair generatePair() {
    GeneratedPair pair;
    EVP_PKEY* raw = EVP_RSA_gen(2048); // public exponent 65537
    if (!raw) {
        pair.error = openSslError(QStringLiteral("RSA key generation failed"));
        return pair;
    }
    pair.key = wrapKey(raw);
    unsigned char* der = nullptr;
    // Because der is null, i2d allocates the buffer itself; a length of 0 or less means failure.
    int length = i2d_PrivateKey(raw, &der); // PKCS#1 RSAPrivateKey
    if (length <= 0) {
        pair.error = openSslError(QStringLiteral("Could not encode the private key"));
        return pair;
    }
    pair.privatePem =
        RsaKeyPairStore::pemText(QByteArray(reinterpret_cast<char*>(der), length), privateLabel);
    // The private DER is wiped before it is freed; the public DER below is simply freed.
    OPENSSL_clear_free(der, static_cast<size_t>(length));
    der = nullptr;
    length = i2d_PublicKey(raw, &der); // PKCS#1 RSAPublicKey
    if (length <= 0) {
        pair.error = openSslError(QStringLiteral("Could not encode the public key"));
        return pair;
    }
    pair.publicPem = RsaKeyPairStore::pemText(QByteArray(reinterpret_cast<char*>(der), length), publicLabel);
    OPENSSL_free(der);
    return pair;
}

// Writes through a temporary file in the same folder and renames it over `path`, so a crash
// never leaves half a key; `mode` applies from the first byte.
void writeFileAtomically(const QString& path, const QByteArray& bytes, mode_t mode) {
    const QString temp = path + QStringLiteral(".tmp");
    const QByteArray tempName = QFile::encodeName(temp);
    ::unlink(tempName.constData());
    // A leftover .tmp from an earlier crash is unlinked first so that O_EXCL does not fail. The
    // path is path + ".tmp", for example "private.pem.tmp", in the same folder so that the rename
    // stays on one filesystem. fchmod sets the exact mode, because the mode passed to open is
    // reduced by the umask.
    const int fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        throw RorediError(
            QStringLiteral("Could not write %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno))));
    ::fchmod(fd, mode);
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n =
            ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        // A write interrupted by a signal is retried. Any other failure, and also a write of 0
        // bytes, closes and removes the temporary file so the loop cannot spin forever.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const QString reason = QString::fromLocal8Bit(strerror(errno));
            ::close(fd);
            ::unlink(tempName.constData());
            throw RorediError(QStringLiteral("Could not write %1: %2").arg(path, reason));
        }
        written += n;
    }
    ::fsync(fd);
    ::close(fd);
    // The bytes are fsynced before this rename, so the final name only ever points at flushed
    // contents. A failed rename removes the temporary file and leaves the old file in place.
    if (::rename(tempName.constData(), QFile::encodeName(path).constData()) != 0) {
        const QString reason = QString::fromLocal8Bit(strerror(errno));
        ::unlink(tempName.constData());
        throw RorediError(QStringLiteral("Could not write %1: %2").arg(path, reason));
    }
}

// The whole file is read into memory; an error is raised only when the file cannot be opened.
QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw RorediError(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

// A file that does not exist is not an error, so deleting twice is harmless.
void removeFile(const QString& path) {
    if (QFileInfo::exists(path) && !QFile::remove(path))
        throw RorediError(QStringLiteral("Could not delete ") + path);
}

// Takes a file path and creates its parent folder with mode 0700 when missing; a folder that
// already exists keeps its mode.
void ensureFolder(const QString& file) {
    const QString folder = QFileInfo(file).absolutePath();
    if (QFileInfo::exists(folder))
        return;
    if (!QDir().mkpath(folder))
        throw RorediError(QStringLiteral("Could not create the folder ") + folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
}

// Only the exact header and footer are accepted after trimming. The header is 31 bytes and the
// footer 29, so the body is the middle size − 60 bytes. Line breaks are stripped, and decoding
// aborts on any character that is not Base64.
KeyPtr parsePrivateKey(const QByteArray& text, const QString& path) {
    const QByteArray header = QByteArray("-----BEGIN ") + privateLabel + "-----";
    const QByteArray footer = QByteArray("-----END ") + privateLabel + "-----";
    const QByteArray trimmed = text.trimmed();
    if (!trimmed.startsWith(header) || !trimmed.endsWith(footer))
        throw RorediError(QStringLiteral("The private key in %1 is not a PKCS#1 PEM key").arg(path));
    QByteArray body = trimmed.mid(header.size(), trimmed.size() - header.size() - footer.size());
    body.replace('\n', QByteArray()).replace('\r', QByteArray());
    auto result = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        throw RorediError(QStringLiteral("The private key in %1 is not valid Base64").arg(path));
    QByteArray der = std::move(result.decoded);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    // The decoded DER is wiped whether parsing succeeded or not.
    OPENSSL_cleanse(der.data(), static_cast<size_t>(der.size()));
    if (!key)
        throw RorediError(openSslError(QStringLiteral("The private key in %1 cannot be read").arg(path)));
    return wrapKey(key);
}

// EVP_DigestSign is called twice: the first call, with a null buffer, reports the maximum length;
// the second writes the signature, and the truncate keeps only the bytes actually written. pctx
// belongs to ctx and is not freed separately.
QByteArray sign(EVP_PKEY* key, const QByteArray& data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
        throw RorediError(openSslError(QStringLiteral("Could not start the challenge signature")));
    size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes, static_cast<size_t>(data.size())) != 1)
        throw RorediError(openSslError(QStringLiteral("Could not sign the challenge")));
    QByteArray signature(static_cast<qsizetype>(length), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                       static_cast<size_t>(data.size())) != 1)
        throw RorediError(openSslError(QStringLiteral("Could not sign the challenge")));
    signature.truncate(static_cast<qsizetype>(length));
    return signature;
}

} // namespace

RsaKeyPairStore::RsaKeyPairStore(QString publicKeyFile, QString privateKeyFile)
    : _publicKeyFile(std::move(publicKeyFile)), _privateKeyFile(std::move(privateKeyFile)) {}

// Output matches what parsePrivateKey accepts. For example, 360 Base64 characters become five
// lines of 64 and one line of 40 between the header and the footer.
QByteArray RsaKeyPairStore::pemText(const QByteArray& der, const char* label) {
    const QByteArray base64 = der.toBase64();
    QByteArray text = QByteArray("-----BEGIN ") + label + "-----";
    for (qsizetype i = 0; i < base64.size(); i += 64)
        text += '\n' + base64.mid(i, 64);
    text += QByteArray("\n-----END ") + label + "-----";
    return text;
}

// Holding a slot of _generation makes a second concurrent caller wait, then find both files and
// return without generating again. The check only tests whether the files exist, so a single
// missing file causes both files to be replaced.
QCoro::Task<void> RsaKeyPairStore::ensureKeys() {
    auto alive = _lifetime.guard();
    auto slot = co_await _generation.acquire();
    if (!alive)
        co_return;
    if (QFileInfo::exists(_privateKeyFile) && QFileInfo::exists(_publicKeyFile))
        co_return;
    ensureFolder(_privateKeyFile);
    ensureFolder(_publicKeyFile);
    // The future is a named local: a temporary inside a co_await expression is not safe with
    // this compiler.
    QFuture<GeneratedPair> generation = QtConcurrent::run(generatePair);
    // Awaiting the future keeps the event loop running while the key is generated on another
    // thread.
    const GeneratedPair pair = co_await generation;
    if (!alive)
        co_return;
    if (!pair.error.isEmpty())
        throw RorediError(pair.error);
    // The private file is written before the public one, so a failure between the two writes still
    // leaves the public file missing, and the next ensureKeys creates a new pair.
    writeFileAtomically(_privateKeyFile, pair.privatePem, 0600);
    writeFileAtomically(_publicKeyFile, pair.publicPem, 0644);
    // Caching spares the next signature from parsing the file that was just written.
    _cachedPrivateKey = pair.key;
}

// The file is read on every call, so the result is exactly what is on disk.
QCoro::Task<QString> RsaKeyPairStore::publicKeyPem() {
    auto alive = _lifetime.guard();
    co_await ensureKeys();
    if (!alive)
        throw RorediError(QStringLiteral("The key store was closed"));
    co_return QString::fromUtf8(readFile(_publicKeyFile));
}

QCoro::Task<std::shared_ptr<EVP_PKEY>> RsaKeyPairStore::_loadPrivateKey() {
    // When the key is cached, it is returned without any await.
    if (_cachedPrivateKey)
        co_return std::shared_ptr<EVP_PKEY>(_cachedPrivateKey); // a copy: co_return of an lvalue moves it
    auto alive = _lifetime.guard();
    co_await ensureKeys();
    if (!alive)
        throw RorediError(QStringLiteral("The key store was closed"));
    // ensureKeys may have filled the cache itself; otherwise the key is parsed from disk, and the
    // PEM text is zeroed afterwards.
    if (!_cachedPrivateKey) {
        QByteArray text = readFile(_privateKeyFile);
        _cachedPrivateKey = parsePrivateKey(text, _privateKeyFile);
        text.fill('\0');
    }
    co_return std::shared_ptr<EVP_PKEY>(_cachedPrivateKey);
}

QCoro::Task<QString> RsaKeyPairStore::signChallenge(QString challenge) {
    const auto key = co_await _loadPrivateKey();
    // A 2048-bit key gives a 256-byte signature, which is 344 Base64 characters.
    co_return QString::fromLatin1(sign(key.get(), challenge.toUtf8()).toBase64());
}

QCoro::Task<void> RsaKeyPairStore::deleteKeys() {
    // The cache is cleared first; the public file is removed before the private one, so an error
    // on the first removal leaves the private file in place.
    _cachedPrivateKey.reset();
    removeFile(_publicKeyFile);
    removeFile(_privateKeyFile);
    co_return;
}
