#pragma once

#include "core/roredi_error.h"

// The Centauri Carbon 2 accepted the login but did not register the bridge as a client (too many
// clients, another refusal, or no answer); the message says which.
class ElegooCc2RegistrationError : public RorediError {
public:
    using RorediError::RorediError;
};
