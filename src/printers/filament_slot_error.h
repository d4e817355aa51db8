#pragma once

#include "core/roredi_error.h"

// A print cannot start because the printer's loaded filaments do not serve the job. The message
// is shown to the user and reported to the cloud.
class FilamentSlotError : public RorediError {
public:
    using RorediError::RorediError;
};
