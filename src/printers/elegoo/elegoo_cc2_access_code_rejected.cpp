/*
 * Names MQTT CONNACK return codes and builds the access-code refusal message from them. Code 5
 * gives "Printer rejected the access code (MQTT not authorized)", and an unlisted code such as 7
 * reads "return code 7".
 */
#include "printers/elegoo/elegoo_cc2_access_code_rejected.h"

ElegooCc2AccessCodeRejected::ElegooCc2AccessCodeRejected(int returnCode)
    : AccessCodeRejected(
          QStringLiteral("Printer rejected the access code (MQTT %1)").arg(returnCodeName(returnCode))),
      _returnCode(returnCode) {}

QString ElegooCc2AccessCodeRejected::returnCodeName(int returnCode) {
    switch (returnCode) {
    case 0:
        return QStringLiteral("connection accepted");
    case 1:
        return QStringLiteral("unacceptable protocol version");
    case 2:
        return QStringLiteral("identifier rejected");
    case 3:
        return QStringLiteral("server unavailable");
    case 4:
        return QStringLiteral("bad user name or password");
    case 5:
        return QStringLiteral("not authorized");
    default:
        return QStringLiteral("return code %1").arg(returnCode);
    }
}
