#pragma once

#include "printers/access_code_rejected.h"

// PrusaLink answered but refused the stored password or API key, so the session can flag the
// printer's access code as rejected.
class PrusaCredentialRejected : public AccessCodeRejected {
public:
    using AccessCodeRejected::AccessCodeRejected;
};
