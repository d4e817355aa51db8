/*
 * Decides which authentication mode a PrusaLink host accepts. resolve first fetches /api/v1/info
 * with no credentials and picks the modes to try from that answer. It then probes each mode with
 * the credential through _probe and returns the first accepted one. When none is accepted, the
 * failure becomes a rejection if the host answered or silence if it did not, with the text helpers
 * here giving the messages.
 */
#include "printers/prusa/prusa_link_auth.h"

#include "core/printer_config.h"
#include "core/roredi_error.h"
#include "printers/prusa/prusa_credential_rejected.h"
#include "printers/prusa/prusa_link_http.h"

namespace {

// Only a 200 whose body parses to an object that looks like PrusaLink counts; an unparsable body
// is false.
bool isPrusaInfoAnswer(const PrusaLinkHttpResponse& response) {
    if (response.statusCode != 200)
        return false;
    const Json info = parseJsonOrDiscarded(response.body.toUtf8());
    return info.is_object() && PrusaLinkAuth::looksLikePrusaInfo(info);
}

} // namespace

QString PrusaLinkAuth::rejectedText(const QString& host) {
    return QStringLiteral("PrusaLink rejected the credential at %1. Check the password/API key and username "
                          "(default: maker).")
        .arg(host);
}

QString PrusaLinkAuth::silentText(const QString& host) {
    return QStringLiteral("PrusaLink did not respond at %1. Check that the printer is on and on the same "
                          "network as this computer.")
        .arg(host);
}

bool PrusaLinkAuth::looksLikePrusaInfo(const Json& info) {
    if (!info.is_object())
        return false;
    // The mere presence of either key suffices, whatever its value; otherwise a non-blank serial
    // is needed.
    if (info.contains("printer_type") || info.contains("firmware"))
        return true;
    const auto serial = jsonFieldText(info, "serial");
    return serial && !serial->trimmed().isEmpty();
}

QCoro::Task<std::optional<bool>> PrusaLinkAuth::_probe(QString host, PrusaAuthMode mode,
                                                       QString accessCredential, Duration timeout,
                                                       QString prusaUsername) {
    PrusaLinkCredentials credentials;
    credentials.accessCredential = accessCredential;
    credentials.prusaUsername = prusaUsername;
    credentials.authMode = mode;
    PrusaLinkHttp http(host, credentials);
    try {
        const PrusaLinkHttpResponse response = co_await http.get(QStringLiteral("/api/v1/info"), timeout);
        // A 401 or any non-PrusaLink answer yields false, which resolve counts as "answered".
        co_return isPrusaInfoAnswer(response);
    } catch (const std::exception&) {
        // Any exception counts as no answer.
        co_return std::nullopt;
    }
}

QCoro::Task<PrusaAuthMode> PrusaLinkAuth::resolve(QString host, QString accessCredential,
                                                  QString prusaUsername, Duration timeout) {
    const QString credential = accessCredential.trimmed();
    if (credential.isEmpty())
        throw RorediError(QStringLiteral("PrusaLink password or API key is empty"));
    if (prusaUsername.trimmed().isEmpty())
        prusaUsername = QStringLiteral("maker");

    // Who is there? Asked without any credential.
    std::optional<PrusaLinkHttpResponse> open;
    {
        PrusaLinkHttp http(host, PrusaLinkCredentials{});
        try {
            // Only RorediError is caught here; any other exception leaves resolve.
            open = co_await http.get(QStringLiteral("/api/v1/info"), timeout);
        } catch (const RorediError&) {
        }
    }
    if (!open)
        throw RorediError(silentText(host));

    QList<PrusaAuthMode> modes;
    // A 401 limits the trial to one mode: Digest when the challenge offers it, the API key
    // otherwise.
    if (open->statusCode == 401)
        modes << (open->offersDigest() ? PrusaAuthMode::digest : PrusaAuthMode::apiKey);
    else if (isPrusaInfoAnswer(*open))
        modes << PrusaAuthMode::apiKey << PrusaAuthMode::digest;
    else
        throw PrusaCredentialRejected(rejectedText(host));

    bool answered = false;
    for (const PrusaAuthMode mode : modes) {
        // The probes use the trimmed credential.
        const std::optional<bool> accepted = co_await _probe(host, mode, credential, timeout, prusaUsername);
        if (accepted == true)
            co_return mode;
        // For example, an API-key probe answering 401 (false) and a Digest probe throwing (none)
        // end as a rejection; two nones end as silence.
        answered = answered || accepted.has_value();
    }
    if (answered)
        throw PrusaCredentialRejected(rejectedText(host));
    throw RorediError(silentText(host));
}
