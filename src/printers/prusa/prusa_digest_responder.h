#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The client side of HTTP Digest access authentication (RFC 7616; MD5 or SHA-256, with or
// without qop "auth") for one PrusaLink printer. It answers Digest challenges only: a host that
// asks for any other scheme (Basic would carry the password in the clear) gets nothing.
//
// Qt's authenticator cannot serve here: in its authenticationRequired signal the challenge's
// scheme is not visible, and it answers a Basic challenge with the password as readily as a
// Digest one.
class PrusaDigestResponder {
public:
    struct Challenge {
        QByteArray realm;
        QByteArray nonce;
        QByteArray opaque;
        QByteArray algorithm; // "MD5" or "SHA-256"
        bool qopAuth = false;
        bool stale = false;
    };

    PrusaDigestResponder(QString user, QString password);

    // The first Digest challenge among WWW-Authenticate values that this responder can answer.
    static std::optional<Challenge> parse(const QList<QByteArray>& wwwAuthenticate);
    // Whether any of the values offers Digest (of any algorithm).
    static bool offersDigest(const QList<QByteArray>& wwwAuthenticate);

    // Takes the challenge of a 401 answer; false when it offers no Digest this responder can answer.
    bool accept(const QList<QByteArray>& wwwAuthenticate);
    bool hasChallenge() const { return _challenge.has_value(); }
    // The Authorization header value for one request (counts the nonce's uses); empty without a
    // challenge.
    QByteArray authorization(const QByteArray& method, const QByteArray& uri);
    void reset();

    // For tests: a fixed client nonce instead of a random one.
    void setClientNonceForTest(const QByteArray& cnonce) { _fixedCnonce = cnonce; }

private:
    QString _user;
    QString _password;
    std::optional<Challenge> _challenge;
    quint32 _nonceCount = 0;
    QByteArray _fixedCnonce;
};
