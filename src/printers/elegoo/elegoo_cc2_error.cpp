/*
 * Maps the printer's numeric error codes to short phrases that keep the code in brackets; any
 * unlisted code becomes "printer error" followed by the number, so every input gets a text.
 */
#include "printers/elegoo/elegoo_cc2_error.h"

namespace ElegooCc2Error {

QString describe(qint64 errorCode) {
    switch (errorCode) {
    case 1009:
        return QStringLiteral("the printer is busy (1009)");
    case 1021:
        return QStringLiteral("the printer could not find the uploaded file (1021)");
    case 1026:
        return QStringLiteral("the printer has no bed-leveling data (1026)");
    case 1000:
        return QStringLiteral("the printer rejected the access code (1000)");
    case 1003:
        return QStringLiteral("the printer rejected the request parameters (1003)");
    case 1010:
        return QStringLiteral("the printer is not printing (1010)");
    default:
        return QStringLiteral("printer error %1").arg(errorCode);
    }
}

} // namespace ElegooCc2Error
