// The slice description inside a cloud job's 3MF (XML) and its project settings (JSON). The input
// is the XML, a NUL byte, then the JSON.
#include <QByteArray>
#include <QStringList>

#include "core/app_logger.h"
#include "core/json.h"
#include "printers/bambu/bambu_slice_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Dropped input is logged; writing every line to the console would be most of the run.
    static const bool quiet = (appLog().setConsoleEnabled(false), true);
    (void)quiet;
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype split = input.indexOf('\0');
    const QString xml = QString::fromUtf8(split < 0 ? input : input.left(split));
    Json settings = split < 0 ? Json::object() : parseJsonOrDiscarded(input.mid(split + 1));
    if (settings.is_discarded())
        settings = Json::object();
    const QStringList entries = {QStringLiteral("Metadata/plate_1.gcode"),
                                 QStringLiteral("Metadata/slice_info.config")};
    const auto info = BambuSliceInfo::fromTexts(xml, settings, entries);
    (void)info.filamentIds();
    (void)info.plateId();
    (void)info.slotExtruders();
    (void)info.nozzleExtruderIds();
    (void)info.singleNozzleExtruder();
    return 0;
}
