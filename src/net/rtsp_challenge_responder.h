#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

// Answers an RTSP server's authentication challenge for one user: Digest (MD5, with or without
// qop "auth") when the server offers it, else Basic. Fed the WWW-Authenticate fields of a 401
// response, it then gives the Authorization value of every later request.
class RtspChallengeResponder {
public:
    RtspChallengeResponder(QByteArray user, QByteArray password)
        : _user(std::move(user)), _password(std::move(password)) {}

    // Takes the challenge to answer from the fields of a 401 response; false when none of them
    // names a scheme this class can answer.
    bool accept(const QList<QByteArray>& challenges);
    bool ready() const { return _scheme != Scheme::None; }
    // The Authorization value for a request with `method` and request URL `uri`.
    QByteArray authorization(const QByteArray& method, const QByteArray& uri);

    // The parameters of one challenge ("Digest realm=\"x\", nonce=\"y\"" → realm, nonce), names
    // in lower case; the scheme is under the empty name.
    static QMap<QByteArray, QByteArray> parseChallenge(const QByteArray& challenge);

private:
    enum class Scheme { None, Basic, Digest };
    QByteArray _user;
    QByteArray _password;
    Scheme _scheme = Scheme::None;
    QMap<QByteArray, QByteArray> _params;
    bool _qopAuth = false;
    int _nonceCount = 0;
};
