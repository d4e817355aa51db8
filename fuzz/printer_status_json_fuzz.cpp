// Status documents from PrusaLink, Moonraker (with the QIDI Box and Snapmaker U1 readers) and
// Elegoo SDCP / Carbon 2 printers: parsed, read into each family's snapshot and mapped for the
// cloud. The first byte picks the family.
#include <QByteArray>
#include <QDateTime>

#include "core/app_logger.h"
#include "core/json.h"
#include "core/manual_clock.h"
#include "printers/elegoo/elegoo_cc2_snapshot.h"
#include "printers/elegoo/elegoo_cc2_status_mapper.h"
#include "printers/elegoo/elegoo_printer_snapshot.h"
#include "printers/elegoo/elegoo_status_mapper.h"
#include "printers/gcode_info.h"
#include "printers/moonraker/moonraker_snapshot.h"
#include "printers/moonraker/moonraker_status_mapper.h"
#include "printers/moonraker/qidi_box.h"
#include "printers/moonraker/snapmaker_u1.h"
#include "printers/prusa/prusa_printer_snapshot.h"
#include "printers/prusa/prusa_status_mapper.h"

namespace {

const QString serial = QStringLiteral("SERIAL");
const std::optional<QString> jobId = QStringLiteral("job-1");

void prusa(const Json& document) {
    const auto snapshot = PrusaPrinterSnapshot::fromStatus(document.value("printer", Json::object()),
                                                           document.value("job", Json::object()));
    (void)PrusaStatusMapper::toOstrelStatus(serial, snapshot, jobId, {});
    (void)PrusaStatusMapper::toStatusUpdate(serial, snapshot, jobId, {});
    (void)PrusaStatusMapper::toRuntime(snapshot, true);
}

void moonraker(const Json& document) {
    const auto snapshot =
        MoonrakerSnapshot::fromStatus(document, QStringLiteral("heater_generic chamber"), 3600, 1200);
    (void)MoonrakerStatusMapper::toOstrelStatus(serial, snapshot, jobId);
    (void)MoonrakerStatusMapper::toStatusUpdate(serial, snapshot, jobId);
    (void)MoonrakerStatusMapper::toRuntime(snapshot, false, true, std::nullopt);
    (void)QidiBox::fromStatus(document, std::nullopt);
    (void)SnapmakerU1::toolsFromStatus(document);
}

void elegoo(const Json& document) {
    const GcodeInfo gcode;
    const auto snapshot = ElegooPrinterSnapshot::fromStatus(document);
    (void)ElegooStatusMapper::toOstrelStatus(serial, snapshot, jobId, gcode);
    (void)ElegooStatusMapper::toStatusUpdate(serial, snapshot, jobId, gcode);
    (void)ElegooStatusMapper::toRuntime(snapshot, gcode, true, std::nullopt);
}

void carbon2(const Json& document) {
    const GcodeInfo gcode;
    const auto snapshot = ElegooCc2Snapshot::fromStatus(document);
    (void)ElegooCc2StatusMapper::toOstrelStatus(serial, snapshot, jobId, gcode);
    (void)ElegooCc2StatusMapper::toStatusUpdate(serial, snapshot, jobId, gcode);
    (void)ElegooCc2StatusMapper::toRuntime(snapshot, false, gcode, true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Dropped input is logged; writing every line to the console would be most of the run.
    static const bool quiet = (appLog().setConsoleEnabled(false), true);
    (void)quiet;
    // Elapsed times are read from the clock: keep it still so runs repeat.
    static ManualClock clock(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
    static ManualClock::Scope installed(clock);
    if (size == 0)
        return 0;
    const Json document =
        parseJsonOrDiscarded(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));
    if (!document.is_object())
        return 0;
    switch (data[0] % 4) {
    case 0:
        prusa(document);
        break;
    case 1:
        moonraker(document);
        break;
    case 2:
        elegoo(document);
        break;
    default:
        carbon2(document);
    }
    return 0;
}
