#pragma once

#include "printers/access_code_rejected.h"

// The Centauri Carbon 2 refused the MQTT login (return code 5, not authorised, or 4, bad user name
// or password): the stored access code is wrong.
class ElegooCc2AccessCodeRejected : public AccessCodeRejected {
public:
    explicit ElegooCc2AccessCodeRejected(int returnCode);
    int returnCode() const { return _returnCode; }

    static bool isRefusal(int returnCode) { return returnCode == 4 || returnCode == 5; }
    // The MQTT name of a CONNACK return code.
    static QString returnCodeName(int returnCode);

private:
    int _returnCode;
};
