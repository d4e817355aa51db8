#pragma once

#include "core/roredi_error.h"

// A request of HttpClient that got no complete answer. The message names the request and the
// cause; `kind` lets callers tell a time-out from a refused connection without reading text.
class HttpClientError : public RorediError {
public:
    enum class Kind {
        Connect,   // no connection (name not resolved, refused, unreachable)
        Closed,    // the connection ended before the answer was complete
        TimedOut,  // no complete answer within the request's time limit
        TooLarge,  // the answer's head or body exceeds its limit
        Protocol,  // the answer is not well-formed HTTP/1.x
        Cancelled, // the client was closed while the request ran
        Refused,   // the request itself cannot be sent (a line break in a header value)
    };

    HttpClientError(Kind kind, const QString& message, QString cause = {})
        : RorediError(message), _kind(kind), _cause(cause.isEmpty() ? message : std::move(cause)) {}
    Kind kind() const { return _kind; }
    // The cause alone, without the request's name ("the connection closed without an answer").
    const QString& cause() const { return _cause; }

private:
    Kind _kind;
    QString _cause;
};
