/*
 * Parses WWW-Authenticate challenges into parameter maps with lower-case names, picks one
 * challenge to answer and builds Authorization values from it. accept prefers the first Digest MD5
 * challenge that carries a nonce and offers either no qop or "auth"; otherwise it falls back to
 * the first Basic challenge. It stores the scheme and parameters that authorization reads later.
 * With qop, each Digest answer increments the nonce count.
 */
#include "net/rtsp_challenge_responder.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <optional>

namespace {

QByteArray md5Hex(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

} // namespace

QMap<QByteArray, QByteArray> RtspChallengeResponder::parseChallenge(const QByteArray& challenge) {
    QMap<QByteArray, QByteArray> params;
    const QByteArray text = challenge.trimmed();
    qsizetype at = text.indexOf(' ');
    // The scheme token is stored under the empty key in lower case, e.g. "Digest" becomes
    // "digest".
    params.insert(QByteArray(), (at < 0 ? text : text.left(at)).toLower());
    if (at < 0)
        return params;
    // Each pass skips separators and reads one name=value pair, stopping when no '=' remains. A
    // quoted value that contains commas stays whole, because it is read up to its closing quote.
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == ','))
            ++at;
        const qsizetype eq = text.indexOf('=', at);
        if (eq < 0)
            break;
        const QByteArray name = text.mid(at, eq - at).trimmed().toLower();
        at = eq + 1;
        QByteArray value;
        if (at < text.size() && text[at] == '"') {
            ++at;
            while (at < text.size() && text[at] != '"') {
                // A backslash escapes the next byte, so \" adds a quote to the value instead of
                // ending it.
                if (text[at] == '\\' && at + 1 < text.size())
                    ++at;
                value += text[at++];
            }
            ++at; // closing quote
        } else {
            // An unquoted value ends at the next comma, e.g. "algorithm=MD5, qop=auth" gives
            // "MD5".
            const qsizetype end = text.indexOf(',', at);
            value = text.mid(at, end < 0 ? -1 : end - at).trimmed();
            at = end < 0 ? text.size() : end;
        }
        params.insert(name, value);
    }
    return params;
}

bool RtspChallengeResponder::accept(const QList<QByteArray>& challenges) {
    std::optional<QMap<QByteArray, QByteArray>> basic;
    for (const QByteArray& challenge : challenges) {
        QMap<QByteArray, QByteArray> params = parseChallenge(challenge);
        const QByteArray scheme = params.value(QByteArray());
        if (scheme == "digest" && params.contains("nonce")) {
            // A missing algorithm counts as MD5; any other algorithm, such as SHA-256, skips this
            // challenge.
            const QByteArray algorithm = params.value("algorithm", "MD5").toUpper();
            if (algorithm != "MD5")
                continue;
            _scheme = Scheme::Digest;
            _qopAuth = false;
            for (const QByteArray& qop : params.value("qop").split(','))
                _qopAuth = _qopAuth || qop.trimmed().toLower() == "auth";
            // A qop parameter without "auth" cannot be answered, so the next challenge is tried.
            if (params.contains("qop") && !_qopAuth)
                continue; // only auth-int offered
            _params = std::move(params);
            _nonceCount = 0;
            return true;
        }
        // Only the first Basic challenge is kept, and it is used only when no Digest challenge
        // qualifies.
        if (scheme == "basic" && !basic)
            basic = std::move(params);
    }
    if (!basic)
        return false;
    _scheme = Scheme::Basic;
    _params = std::move(*basic);
    return true;
}

QByteArray RtspChallengeResponder::authorization(const QByteArray& method, const QByteArray& uri) {
    if (_scheme == Scheme::Basic)
        return "Basic " + (_user + ':' + _password).toBase64();
    if (_scheme != Scheme::Digest)
        return {};
    const QByteArray realm = _params.value("realm");
    const QByteArray nonce = _params.value("nonce");
    // HA1 is MD5(user:realm:password) and HA2 is MD5(method:uri), both as lower-case hex.
    const QByteArray ha1 = md5Hex(_user + ':' + realm + ':' + _password);
    const QByteArray ha2 = md5Hex(method + ':' + uri);
    QByteArray value = "Digest username=\"" + _user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                       "\", uri=\"" + uri + "\"";
    if (_qopAuth) {
        // nc is the use count in eight hex digits: "00000001" on the first call, "0000000a" on the
        // tenth.
        const QByteArray nc = QByteArray::number(++_nonceCount, 16).rightJustified(8, '0');
        const QByteArray cnonce = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        value += ", response=\"" + md5Hex(ha1 + ':' + nonce + ':' + nc + ':' + cnonce + ":auth:" + ha2) +
                 "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
    } else {
        value += ", response=\"" + md5Hex(ha1 + ':' + nonce + ':' + ha2) + "\"";
    }
    if (_params.contains("opaque"))
        value += ", opaque=\"" + _params.value("opaque") + "\"";
    // The algorithm is echoed as received and without quotes.
    if (_params.contains("algorithm"))
        value += ", algorithm=" + _params.value("algorithm");
    return value;
}
