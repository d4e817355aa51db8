// Metadata comments of print files the cloud sends.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include "printers/gcode_filaments.h"
#include "printers/gcode_info.h"

// Invalid UTF-8 becomes replacement characters, while the raw byte count is passed as the size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    (void)GcodeInfo::parse(text, qint64(size));
    (void)GcodeFilaments::parseLines(text.split(QLatin1Char('\n')));
    return 0;
}
