#include "printers/elegoo/elegoo_cc2_snapshot.h"

#include "printers/elegoo/elegoo_lenient.h"

using namespace ElegooLenient;

// Reads five sections of a merged status into optional fields; a missing field stays empty.
ElegooCc2Snapshot ElegooCc2Snapshot::fromStatus(const Json& merged) {
    ElegooCc2Snapshot s;
    const Json& machine = section(merged, "machine_status");
    const Json& print = section(merged, "print_status");
    const Json& extruder = section(merged, "extruder");
    const Json& bed = section(merged, "heater_bed");
    const Json& chamber = section(merged, "ztemperature_sensor");
    s.machineStatus = intAt(machine, "status");
    s.subStatus = intAt(machine, "sub_status");
    // Falls back to a top-level sub_status when machine_status carries none.
    if (!s.subStatus)
        s.subStatus = intAt(merged, "sub_status");
    s.progress = realAt(machine, "progress");
    // Lower-casing makes "Printing" match the lower-case literals used by isComplete, isPrinting
    // and the mapper.
    if (const auto state = textAt(print, "state"))
        s.state = state->toLower();
    s.currentLayer = intAt(print, "current_layer");
    s.printDuration = realAt(print, "print_duration");
    s.remainingSeconds = realAt(print, "remaining_time_sec");
    s.nozzleTemp = realAt(extruder, "temperature");
    s.nozzleTarget = realAt(extruder, "target");
    s.bedTemp = realAt(bed, "temperature");
    s.bedTarget = realAt(bed, "target");
    s.chamberTemp = realAt(chamber, "temperature");
    return s;
}

bool ElegooCc2Snapshot::isComplete() const {
    return subStatus == 2077 || state == QLatin1String("complete") || state == QLatin1String("completed") ||
           state == QLatin1String("finished");
}

bool ElegooCc2Snapshot::isPrinting() const {
    // These sub-statuses rule out a running job whatever the state says; for example, 2503 with
    // state "printing" gives false.
    if (subStatus == 2077 || subStatus == 2503 || subStatus == 2504)
        return false;
    if (machineStatus == 1 && state == QLatin1String("printing"))
        return false;
    if (state)
        return *state == QLatin1String("printing") || *state == QLatin1String("paused");
    // With no state at all, only machine status 2 counts as printing.
    return machineStatus == 2;
}
