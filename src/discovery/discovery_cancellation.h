#pragma once

#include <memory>

#include "core/roredi_error.h"

// Ends a discovery run at once: every finder lets it through its own error handling.
class DiscoveryCancelledException : public RorediError {
public:
    DiscoveryCancelledException() : RorediError(QStringLiteral("Discovery cancelled")) {}
};

// The token of one discovery run. A new run cancels the previous run's token; long loops test it
// before each step. Shared between the caller and the finders it starts, so a finder that is still
// winding down never outlives it.
class DiscoveryCancellation {
public:
    void cancel() { _cancelled = true; }
    bool isCancelled() const { return _cancelled; }
    void throwIfCancelled() const {
        if (_cancelled)
            throw DiscoveryCancelledException();
    }

private:
    bool _cancelled = false;
};

using DiscoveryToken = std::shared_ptr<DiscoveryCancellation>;

// Tests a token that may be absent.
inline void throwIfCancelled(const DiscoveryToken& token) {
    if (token)
        token->throwIfCancelled();
}
