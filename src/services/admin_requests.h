#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/json.h"

class AdminBackend;

// Carries out one administration request (see ControlSocket for the format) against a backend,
// in the running bridge or in the command line itself; never raises: a failure is
// {"ok": false, "error": ...}; a success is {"ok": true, "live": <whether the running bridge
// applied it>, ...}. Requests:
// - "account.set" {"email", "pin"}; "account.show" → {"email", "pinSet"} (never the PIN);
// - "printer.list" → {"printers": [{"id", "family", "model", "address", "name", and when
//   live "lan", "cloud"}]};
// - "printer.remove" {"id"}, "printer.set-code" {"id", "code"}, "printer.test" {"id"} → {"id",
//   "label", "answered", "reason"};
// - "printer.add" {"type", "address", "code", and optionally "serial", "model", "name",
//   "username"} → {"id", "label"}; "printer.set-address" {"id", "address"} → {"id", "label",
//   "address"}: both, and "printer.set-code", prove with the printer what was entered before
//   storing it and refuse with the desktop dialogs' sentences (RorediManager's onboarding);
// - "scan" {"subnet" (optional)} → {"subnet", "devices": [{"family", "model", "serial",
//   "address", "name", "added" (the id of the printer added for it, or empty)}]}.
// A printer id may be given by a unique beginning of it.
class AdminRequests {
public:
    static QCoro::Task<Json> handle(AdminBackend& backend, Json request);
    // The request without its secrets, for a log line.
    static QString describe(const Json& request);
};
