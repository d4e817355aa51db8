#pragma once

#include "core/roredi_error.h"

// Base of the drivers' "the printer refused the access code" errors, so the session can flag
// the printer's state without knowing every family.
class AccessCodeRejected : public RorediError {
public:
    using RorediError::RorediError;
};
