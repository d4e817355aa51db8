#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/clock.h"
#include "core/json.h"
#include "core/printer_type.h"

// Finds out how a PrusaLink printer authenticates, without handing the secret to a host that has
// not shown itself to be PrusaLink.
//
// resolve() first asks for /api/v1/info with no credentials. Only when the answer is a PrusaLink
// info object or a 401 challenge does the secret leave this computer:
// - a challenge that offers Digest: the Digest probe only (the password is never sent as a
//   clear-text X-Api-Key header);
// - any other challenge: the API-key probe only;
// - an open PrusaLink info object: the API-key probe, then the Digest probe.
// Any other answer (a web page, 404, ...) counts as a refusal; no answer at all as silence.
class PrusaLinkAuth {
public:
    static constexpr Duration defaultTimeout = Duration(5000);

    // The mode the printer accepts. Raises RorediError "PrusaLink password or API key is empty"
    // before any traffic, PrusaCredentialRejected when the host answered but accepted no mode
    // (or is no PrusaLink), RorediError when it did not answer at all.
    static QCoro::Task<PrusaAuthMode> resolve(QString host, QString accessCredential, QString prusaUsername,
                                              Duration timeout = defaultTimeout);

    // An info object of PrusaLink: it has `printer_type`, `firmware` or a non-blank `serial`.
    static bool looksLikePrusaInfo(const Json& info);

    static QString rejectedText(const QString& host);
    static QString silentText(const QString& host);

private:
    // true: accepted with PrusaLink info; false: answered otherwise; none: no answer.
    static QCoro::Task<std::optional<bool>> _probe(QString host, PrusaAuthMode mode, QString accessCredential,
                                                   Duration timeout, QString prusaUsername);
};
