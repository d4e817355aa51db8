#include "printers/elegoo/elegoo_printer_snapshot.h"

#include <cmath>

#include "printers/elegoo/elegoo_lenient.h"

using namespace ElegooLenient;

ElegooPrinterSnapshot ElegooPrinterSnapshot::fromStatus(const Json& status) {
    ElegooPrinterSnapshot s;
    if (const Json* list = field(status, "CurrentStatus"); list && list->is_array()) {
        for (const Json& v : *list) {
            if (!v.is_number())
                continue;
            const double d = v.get<double>();
            if (std::isfinite(d) && std::fabs(d) < 2.1e9)
                s.currentStatus.append(static_cast<int>(std::trunc(d)));
        }
    }
    const Json& info = section(status, "PrintInfo");
    s.printStatus = intAt(info, "Status");
    s.errorNumber = intAt(info, "ErrorNumber");
    s.nozzleTemp = realAt(status, "TempOfNozzle");
    s.nozzleTarget = realAt(status, "TempTargetNozzle");
    s.bedTemp = realAt(status, "TempOfHotbed");
    s.bedTarget = realAt(status, "TempTargetHotbed");
    s.boxTemp = realAt(status, "TempOfBox");
    s.boxTarget = realAt(status, "TempTargetBox");
    s.currentLayer = intAt(info, "CurrentLayer");
    s.totalLayer = intAt(info, "TotalLayer");
    s.currentTicks = realAt(info, "CurrentTicks");
    s.totalTicks = integerAt(info, "TotalTicks");
    s.progress = intAt(info, "Progress");
    s.filename = textAt(info, "Filename");
    s.taskId = textAt(info, "TaskId");
    s.printSpeedPct = intAt(info, "PrintSpeedPct");
    return s;
}
