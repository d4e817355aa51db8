#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/clock.h"
#include "core/json.h"
#include "core/printer_config.h"
#include "core/printer_type.h"
#include "printers/discovered_device.h"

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

    // The finding an info object describes (none unless it looks like PrusaLink). The serial is
    // "prusa-<host>" when the printer names none; the name its hostname, else fallbackName, else
    // "Prusa at <host>".
    static std::optional<DiscoveredDevice> deviceFromInfoJson(const Json& infoJson, const QString& host,
                                                              const QString& fallbackName = QString(),
                                                              const Json& versionJson = Json::object());
    // Asks one host for its info with the credentials (resolving the mode first when they carry
    // none; a failed resolution is raised). The secret goes only to a host that answered as
    // PrusaLink, or with a challenge of the kind the mode answers, when asked without it.
    static QCoro::Task<std::optional<DiscoveredDevice>> discoverDevice(PrusaLinkCredentials credentials,
                                                                       QString host, Duration timeout,
                                                                       QString fallbackName = QString());

    static QString rejectedText(const QString& host);
    static QString silentText(const QString& host);

private:
    // Asked without credentials: whether the host may be given the secret in this mode.
    static QCoro::Task<bool> _mayReceiveSecret(QString host, PrusaAuthMode mode, Duration timeout);
    // true: accepted with PrusaLink info; false: answered otherwise; none: no answer.
    static QCoro::Task<std::optional<bool>> _probe(QString host, PrusaAuthMode mode, QString accessCredential,
                                                   Duration timeout, QString prusaUsername);
};
