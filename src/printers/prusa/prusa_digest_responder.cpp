/*
 * Implements the client side of HTTP Digest. A small tokenizer splits WWW-Authenticate values into
 * challenges, parse picks the first Digest challenge it can answer, accept stores it, and
 * authorization builds header values from it. accept must succeed before authorization returns
 * anything. Each authorization call with qop auth raises the nonce count, and accept or reset sets
 * that count back to zero. Hashes are hex MD5 or SHA-256, as the stored challenge names.
 */
#include "printers/prusa/prusa_digest_responder.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <map>
#include <vector>

namespace {

// The scheme and parameter names are stored lowercased; values keep their case.
struct ParsedChallenge {
    QByteArray scheme;
    std::map<QByteArray, QByteArray> params;
};

// Commas and whitespace separate both challenges and parameters, so "Digest realm=a,nonce=b"
// splits the same way as with spaces.
bool isSeparator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Splits WWW-Authenticate values into challenges: a scheme followed by name=value parameters
// (values quoted or bare); a token not followed by "=" starts the next challenge.
std::vector<ParsedChallenge> parseChallenges(const QByteArray& text) {
    std::vector<ParsedChallenge> result;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        while (i < n && isSeparator(text[i]))
            ++i;
        const qsizetype start = i;
        while (i < n && !isSeparator(text[i]) && text[i] != '=')
            ++i;
        const QByteArray token = text.mid(start, i - start);
        qsizetype j = i;
        while (j < n && (text[j] == ' ' || text[j] == '\t'))
            ++j;
        // A name followed by "=" becomes a parameter of the latest challenge: `Digest realm="x",
        // nonce="n"` gives scheme "digest" with realm=x and nonce=n.
        if (j < n && text[j] == '=' && !result.empty()) {
            i = j + 1;
            while (i < n && (text[i] == ' ' || text[i] == '\t'))
                ++i;
            QByteArray value;
            if (i < n && text[i] == '"') {
                ++i;
                while (i < n && text[i] != '"') {
                    // A backslash takes the next character literally, so `\"` inside quotes yields
                    // `"` and does not end the value.
                    if (text[i] == '\\' && i + 1 < n)
                        ++i;
                    value += text[i++];
                }
                ++i;
            } else {
                const qsizetype vs = i;
                while (i < n && !isSeparator(text[i]))
                    ++i;
                value = text.mid(vs, i - vs);
            }
            // A repeated parameter name overwrites the earlier value.
            result.back().params[token.toLower()] = value;
        } else if (!token.isEmpty()) {
            result.push_back({token.toLower(), {}});
            // A token68 (as in "Negotiate abc==") belongs to its scheme; skip it.
            i = j;
        } else {
            // Reached only with an "=" before any scheme or at the end of input; stepping one
            // character keeps the loop advancing.
            ++i;
        }
    }
    return result;
}

QByteArray hashHex(const QByteArray& algorithm, const QByteArray& data) {
    // Any name other than "SHA-256" hashes with MD5; parse stores only these two.
    const auto kind = algorithm == "SHA-256" ? QCryptographicHash::Sha256 : QCryptographicHash::Md5;
    return QCryptographicHash::hash(data, kind).toHex();
}

QByteArray quoted(const QByteArray& value) {
    QByteArray escaped = value;
    // Backslashes are doubled before quotes are escaped, so the backslashes added for quotes are
    // not doubled again.
    escaped.replace('\\', "\\\\");
    escaped.replace('"', "\\\"");
    return '"' + escaped + '"';
}

} // namespace

PrusaDigestResponder::PrusaDigestResponder(QString user, QString password)
    : _user(std::move(user)), _password(std::move(password)) {}

// Unlike parse, this accepts a Digest challenge with any algorithm or qop.
bool PrusaDigestResponder::offersDigest(const QList<QByteArray>& wwwAuthenticate) {
    for (const QByteArray& value : wwwAuthenticate)
        for (const auto& c : parseChallenges(value))
            if (c.scheme == "digest")
                return true;
    return false;
}

std::optional<PrusaDigestResponder::Challenge>
PrusaDigestResponder::parse(const QList<QByteArray>& wwwAuthenticate) {
    for (const QByteArray& value : wwwAuthenticate) {
        for (const auto& c : parseChallenges(value)) {
            if (c.scheme != "digest")
                continue;
            // A missing parameter reads as an empty array.
            const auto param = [&](const char* name) {
                const auto it = c.params.find(name);
                return it == c.params.end() ? QByteArray() : it->second;
            };
            Challenge challenge;
            challenge.realm = param("realm");
            challenge.nonce = param("nonce");
            challenge.opaque = param("opaque");
            // An absent algorithm means MD5; any other unknown variant moves on to the next
            // challenge.
            const QByteArray algorithm = param("algorithm").toUpper();
            if (algorithm.isEmpty() || algorithm == "MD5")
                challenge.algorithm = "MD5";
            else if (algorithm == "SHA-256")
                challenge.algorithm = "SHA-256";
            else
                continue; // a variant this responder does not speak
            // A list such as "auth-int, auth" still sets qopAuth, because each entry is trimmed
            // and lowercased.
            const QList<QByteArray> qops = param("qop").split(',');
            for (const QByteArray& qop : qops)
                challenge.qopAuth = challenge.qopAuth || qop.trimmed().toLower() == "auth";
            if (!param("qop").isEmpty() && !challenge.qopAuth)
                continue; // auth-int only
            challenge.stale = param("stale").toLower() == "true";
            // Without a nonce no response can be computed, so later challenges are tried instead.
            if (challenge.nonce.isEmpty())
                continue;
            return challenge;
        }
    }
    return std::nullopt;
}

bool PrusaDigestResponder::accept(const QList<QByteArray>& wwwAuthenticate) {
    auto challenge = parse(wwwAuthenticate);
    if (!challenge)
        return false;
    // A new challenge restarts the count, so the first request with the new nonce sends
    // nc=00000001.
    _challenge = std::move(challenge);
    _nonceCount = 0;
    return true;
}

void PrusaDigestResponder::reset() {
    _challenge.reset();
    _nonceCount = 0;
}

QByteArray PrusaDigestResponder::authorization(const QByteArray& method, const QByteArray& uri) {
    if (!_challenge)
        return {};
    const Challenge& c = *_challenge;
    const QByteArray user = _user.toUtf8();
    // HA1 = H(user:realm:password) and HA2 = H(method:uri), both with the challenge's algorithm.
    const QByteArray ha1 = hashHex(c.algorithm, user + ':' + c.realm + ':' + _password.toUtf8());
    const QByteArray ha2 = hashHex(c.algorithm, method + ':' + uri);
    QByteArray header = "Digest username=" + quoted(user) + ", realm=" + quoted(c.realm) +
                        ", nonce=" + quoted(c.nonce) + ", uri=" + quoted(uri) + ", algorithm=" + c.algorithm;
    if (c.qopAuth) {
        // The count is written as 8 lowercase hex digits: the third request under one nonce sends
        // 00000003, the sixteenth 00000010.
        const QByteArray nc = QByteArray::number(++_nonceCount, 16).rightJustified(8, '0');
        QByteArray cnonce = _fixedCnonce;
        // Without a test value, a random 64-bit number is used, in hex padded to 16 digits.
        if (cnonce.isEmpty())
            cnonce = QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
        // With qop auth, response = H(HA1:nonce:nc:cnonce:auth:HA2).
        const QByteArray response =
            hashHex(c.algorithm, ha1 + ':' + c.nonce + ':' + nc + ':' + cnonce + ":auth:" + ha2);
        header += ", response=" + quoted(response) + ", qop=auth, nc=" + nc + ", cnonce=" + quoted(cnonce);
    } else {
        // Without qop, response = H(HA1:nonce:HA2), and nc and cnonce are not sent.
        header += ", response=" + quoted(hashHex(c.algorithm, ha1 + ':' + c.nonce + ':' + ha2));
    }
    // opaque is echoed back only when the server sent one.
    if (!c.opaque.isEmpty())
        header += ", opaque=" + quoted(c.opaque);
    return header;
}
