#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include "ostrel/rsa_key_pair_store.h"
#include "support/coro_test.h"

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// The DER inside a PEM text, checking the exact layout on the way.
QByteArray pemBody(const QByteArray& pem, const QByteArray& label) {
    const QList<QByteArray> lines = pem.split('\n');
    EXPECT_FALSE(pem.endsWith('\n'));
    EXPECT_EQ(lines.first(), "-----BEGIN " + label + "-----");
    EXPECT_EQ(lines.last(), "-----END " + label + "-----");
    QByteArray base64;
    for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
        if (i + 2 < lines.size())
            EXPECT_EQ(lines[i].size(), 64) << "line " << i;
        else
            EXPECT_LE(lines[i].size(), 64);
        base64 += lines[i];
    }
    return QByteArray::fromBase64(base64);
}

std::shared_ptr<EVP_PKEY> publicKeyOf(const QString& publicPem) {
    const QByteArray der = pemBody(readAll(publicPem), "RSA PUBLIC KEY");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    return std::shared_ptr<EVP_PKEY>(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(der.size())),
                                     EVP_PKEY_free);
}

bool verifies(EVP_PKEY* key, const QByteArray& data, const QString& signatureBase64) {
    const QByteArray signature = QByteArray::fromBase64(signatureBase64.toLatin1());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.constData()),
                         size_t(signature.size()), reinterpret_cast<const unsigned char*>(data.constData()),
                         size_t(data.size())) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

class RsaKeyPairStoreTest : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.path() + "/keys/printer-1/" + name; }
    RsaKeyPairStore store() const { return RsaKeyPairStore(path("public.pem"), path("private.pem")); }

    QTemporaryDir dir;
};

TEST_F(RsaKeyPairStoreTest, CreatesAPkcs1PairWithPrivateFilesAndTheRightParameters) {
    auto keys = store();
    runTask(keys.ensureKeys());
    ASSERT_TRUE(QFileInfo::exists(path("private.pem")));
    EXPECT_EQ(modeOf(path("private.pem")), 0600);
    EXPECT_EQ(modeOf(dir.path() + "/keys/printer-1"), 0700);
    EXPECT_EQ(runTask(keys.publicKeyPem()).toUtf8(), readAll(path("public.pem")));

    // private.pem: PKCS#1 RSAPrivateKey, version 0, readable by OpenSSL as RSA.
    const QByteArray privateDer = pemBody(readAll(path("private.pem")), "RSA PRIVATE KEY");
    ASSERT_GT(privateDer.size(), 600);
    EXPECT_EQ(QByteArray(privateDer.constData() + 4, 3), QByteArray("\x02\x01\x00", 3)); // INTEGER 0
    const unsigned char* p = reinterpret_cast<const unsigned char*>(privateDer.constData());
    std::shared_ptr<EVP_PKEY> priv(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(privateDer.size())),
                                   EVP_PKEY_free);
    ASSERT_TRUE(priv);

    auto pub = publicKeyOf(path("public.pem"));
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), priv.get()), 1);

    // A second ensureKeys leaves the pair alone.
    const QByteArray before = readAll(path("private.pem"));
    runTask(keys.ensureKeys());
    EXPECT_EQ(readAll(path("private.pem")), before);
}

TEST_F(RsaKeyPairStoreTest, SignaturesVerifyOverTheUtf8BytesOfTheChallenge) {
    auto keys = store();
    for (const QString& challenge : {QString("3f9a0c1d2e"), QString("défi-✓-挑战"), QString()}) {
        const QString signature = runTask(keys.signChallenge(challenge));
        EXPECT_EQ(signature.size(), 344);
        auto pub = publicKeyOf(path("public.pem"));
        EXPECT_TRUE(verifies(pub.get(), challenge.toUtf8(), signature)) << challenge.toStdString();
        EXPECT_FALSE(verifies(pub.get(), challenge.toUtf8() + "x", signature));
    }
    // A store that reads the pair back from disk signs identically (PKCS#1 v1.5 is deterministic).
    auto reloaded = store();
    EXPECT_EQ(runTask(reloaded.signChallenge("abc")), runTask(keys.signChallenge("abc")));
}

TEST_F(RsaKeyPairStoreTest, AHalfPairIsReplacedAndDeletedKeysAreNotUsedAgain) {
    auto keys = store();
    runTask(keys.ensureKeys());
    const QByteArray firstPublic = readAll(path("public.pem"));
    QFile::remove(path("private.pem"));
    runTask(keys.ensureKeys());
    EXPECT_NE(readAll(path("public.pem")), firstPublic);

    const QByteArray secondPublic = readAll(path("public.pem"));
    runTask(keys.signChallenge("warm the cache"));
    runTask(keys.deleteKeys());
    EXPECT_FALSE(QFileInfo::exists(path("public.pem")));
    EXPECT_FALSE(QFileInfo::exists(path("private.pem")));
    EXPECT_TRUE(QFileInfo::exists(dir.path() + "/keys/printer-1"));
    const QString signature = runTask(keys.signChallenge("after delete"));
    ASSERT_NE(readAll(path("public.pem")), secondPublic);
    EXPECT_TRUE(verifies(publicKeyOf(path("public.pem")).get(), "after delete", signature));
}

TEST_F(RsaKeyPairStoreTest, ConcurrentFirstUsesMakeOnePair) {
    auto keys = store();
    QString a, b;
    bool doneA = false, doneB = false;
    auto sign = [](RsaKeyPairStore* k, QString challenge, QString* out, bool* done) -> QCoro::Task<void> {
        *out = co_await k->signChallenge(challenge);
        *done = true;
    };
    auto t1 = sign(&keys, "one", &a, &doneA);
    auto t2 = sign(&keys, "two", &b, &doneB);
    ASSERT_TRUE(waitUntil([&] { return doneA && doneB; }, 30000));
    auto pub = publicKeyOf(path("public.pem"));
    EXPECT_TRUE(verifies(pub.get(), "one", a));
    EXPECT_TRUE(verifies(pub.get(), "two", b));
}

TEST_F(RsaKeyPairStoreTest, AnUnreadablePrivateKeyFailsTheSignature) {
    auto keys = store();
    runTask(keys.ensureKeys());
    QFile f(path("private.pem"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----");
    f.close();
    auto fresh = store();
    EXPECT_THROW(runTask(fresh.signChallenge("x")), RorediError);
}

} // namespace
