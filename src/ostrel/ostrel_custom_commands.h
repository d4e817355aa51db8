#pragma once

#include <QString>

#include "core/json.h"

class PrinterAdapter;

// The customCommandList payload the cloud shows as the printer's extra commands.
class OstrelCustomCommands {
public:
    // {"serialNumber": serial, "commandList": [...]}: the driver's list, or the default list when
    // the driver offers none (or there is no driver).
    static Json buildList(const QString& serial, const PrinterAdapter* adapter);
    // One entry: "Bed clean reminder" / "BED_CLEAN" / "Prompt to clear build plate".
    static Json defaultList();
};
