#pragma once

#include "core/roredi_error.h"

// Raised by work of a PrusaLinkClient that was disconnected or destroyed while it waited.
class PrusaLinkClientGone : public RorediError {
public:
    PrusaLinkClientGone() : RorediError(QStringLiteral("PrusaLink client disconnected")) {}
};
