/*
 * Builds the customCommandList payload from the adapter's own list when that is a non-empty array,
 * otherwise from the single built-in entry, and wraps it with the serial number.
 */
#include "ostrel/ostrel_custom_commands.h"

#include "printers/printer_adapter.h"

Json OstrelCustomCommands::defaultList() {
    Json entry = Json::object();
    entry["label"] = "Bed clean reminder";
    entry["command"] = "BED_CLEAN";
    entry["helpText"] = "Prompt to clear build plate";
    return Json::array({entry});
}

Json OstrelCustomCommands::buildList(const QString& serial, const PrinterAdapter* adapter) {
    Json list = adapter ? adapter->customCommandList() : Json();
    // A null adapter, a non-array value or an empty array all fall back to defaultList().
    if (!list.is_array() || list.empty())
        list = defaultList();
    Json payload = Json::object();
    payload["serialNumber"] = toStd(serial);
    payload["commandList"] = std::move(list);
    return payload;
}
