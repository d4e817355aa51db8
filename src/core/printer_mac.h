#pragma once

#include <QString>

#include "core/printer_type.h"

// The registration MAC that identifies a printer to the cloud.
class PrinterMac {
public:
    // "QX" and the last ten characters of the serial in five ":"-separated pairs, as they are.
    // Shorter serials are padded on the left with "0" to ten characters.
    static QString fromSerial(const QString& serial);
    // "QX" and the first five bytes of the MD5 of the id, in lower-case hexadecimal pairs.
    static QString fromStableId(const QString& id);
};

QString registrationMacFor(PrinterType type, const QString& id);
