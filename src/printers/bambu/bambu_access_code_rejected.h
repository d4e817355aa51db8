#pragma once

#include "printers/access_code_rejected.h"

// The printer refused the LAN access code at login. Carries the MQTT CONNACK return code (5: not
// authorised, 4: bad user name or password). Its text is its type name. A session catches it as
// the shared AccessCodeRejected.
class BambuAccessCodeRejected : public AccessCodeRejected {
public:
    explicit BambuAccessCodeRejected(int connackCode)
        : AccessCodeRejected(QStringLiteral("BambuAccessCodeRejected")), _code(connackCode) {}
    int connackCode() const { return _code; }
    // Whether a CONNACK code means the printer refused the credentials.
    static bool isRefusal(int connackCode) { return connackCode == 4 || connackCode == 5; }

private:
    int _code;
};
