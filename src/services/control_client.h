#pragma once

#include <QString>

#include <optional>

#include "core/json.h"

// The command line's side of the control socket: one request, one answer, blocking (the command
// line does nothing else meanwhile).
class ControlClient {
public:
    // The answer of the bridge listening at `path`, or nothing when no bridge listens there.
    // Raises when the bridge took the request but gave no answer within `timeoutMs`.
    static std::optional<Json> request(const QString& path, const Json& request, int timeoutMs);
};
