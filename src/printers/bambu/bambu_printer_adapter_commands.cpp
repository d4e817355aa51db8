/*
 * Turns job control and custom commands into MQTT publishes. Each task completes right after the
 * publish, without waiting for the printer's answer. customCommandList() offers the fixed commands
 * and then one "AMS_LOAD_i" entry for each AMS tray counted in the last snapshot.
 * handleCustomCommand() maps the same strings back to client calls, reading the tray count again
 * to bound the load target.
 */
#include "printers/bambu/bambu_ams_load_command.h"
#include "printers/bambu/bambu_printer_adapter.h"
#include "printers/ostrel_jog.h"

namespace {

// Caps the load entries in the list even when more trays are reported.
constexpr int kMaxLoadRows = 16;

struct FixedCommand {
    const char* label;
    const char* command;
    const char* helpText;
};

// Each command string here has a matching branch in handleCustomCommand.
constexpr FixedCommand kFixedCommands[] = {
    {"Unload filament", "AMS_UNLOAD", "Unload currently loaded filament"},
    {"AMS resume", "AMS_RESUME", "Resume AMS operation"},
    {"AMS reset", "AMS_RESET", "Reset AMS state"},
    {"Bed clean reminder", "BED_CLEAN", "Prompt to clear build plate"},
    {"Chamber light on", "CHAMBER_LIGHT_ON", "Turn chamber light on"},
    {"Chamber light off", "CHAMBER_LIGHT_OFF", "Turn chamber light off"},
};

Json commandEntry(const QString& label, const QString& command, const QString& helpText) {
    Json entry = Json::object();
    entry["label"] = toStd(label);
    entry["command"] = toStd(command);
    entry["helpText"] = toStd(helpText);
    return entry;
}

} // namespace

// The pause is published first. Only the type "filament" adds an unload, and any other type or
// none only pauses.
QCoro::Task<void> BambuPrinterAdapter::pause(std::optional<QString> type) {
    _mqtt->pause();
    if (type && *type == QLatin1String("filament"))
        _mqtt->amsUnloadFilament();
    co_return;
}

QCoro::Task<void> BambuPrinterAdapter::resume() {
    _mqtt->resume();
    co_return;
}

QCoro::Task<void> BambuPrinterAdapter::cancel() {
    _mqtt->stop();
    co_return;
}

QCoro::Task<void> BambuPrinterAdapter::sendGcode(QString gcode) {
    _mqtt->gcodeLine(gcode);
    co_return;
}

QCoro::Task<void> BambuPrinterAdapter::jogPrinter(Json jog) {
    auto alive = _lifetime.guard();
    // The guard is captured so that gcode the jog produces after the adapter has ended is dropped
    // instead of going through a destroyed client.
    GcodeSender send = [this, alive](QString gcode) -> QCoro::Task<void> {
        if (alive)
            _mqtt->gcodeLine(gcode);
        co_return;
    };
    co_await applyOstrelJog(std::move(send), std::move(jog));
}

QCoro::Task<void> BambuPrinterAdapter::enableTimelapse(bool enable) {
    _mqtt->enableTimelapse(enable);
    co_return;
}

QCoro::Task<void> BambuPrinterAdapter::dismissTerminalState() {
    _mqtt->dismissTerminalState();
    co_return;
}

// Counts the trays of the last snapshot that lack the "__external" flag the snapshot parser puts
// on the external spool. Without a snapshot the count is 0.
int BambuPrinterAdapter::_amsTrayCount() const {
    const auto& snapshot = _mqtt->lastSnapshot();
    if (!snapshot)
        return 0;
    int count = 0;
    for (const Json& tray : snapshot->amsTrays)
        if (!tray.value("__external", false))
            ++count;
    return count;
}

Json BambuPrinterAdapter::customCommandList() const {
    Json list = Json::array();
    for (const FixedCommand& c : kFixedCommands)
        list.push_back(commandEntry(QString::fromUtf8(c.label), QString::fromUtf8(c.command),
                                    QString::fromUtf8(c.helpText)));
    const int rows = std::min(_amsTrayCount(), kMaxLoadRows);
    for (int i = 0; i < rows; ++i)
        list.push_back(commandEntry(QStringLiteral("Load AMS tray %1").arg(i),
                                    QStringLiteral("AMS_LOAD_%1").arg(i),
                                    QStringLiteral("Load filament from AMS tray %1").arg(i)));
    return list;
}

// For example, 5 trays give (5 + 3) / 4 = 2 units, 8 trays give 2 and 0 trays give 0.
std::optional<int> BambuPrinterAdapter::parseAmsLoadCommand(const QString& command, int amsTrays) {
    // Units of four trays; a partly reported unit still counts as one.
    return BambuAmsLoadCommand::parse(command, (amsTrays + 3) / 4);
}

// BED_CLEAN is sent as a terminal-state dismissal. A string that matches nothing and does not
// parse as an in-range AMS load publishes nothing.
QCoro::Task<void> BambuPrinterAdapter::handleCustomCommand(QString command) {
    if (command == QLatin1String("AMS_UNLOAD"))
        _mqtt->amsUnloadFilament();
    else if (command == QLatin1String("AMS_RESUME"))
        _mqtt->amsControl(QStringLiteral("resume"));
    else if (command == QLatin1String("AMS_RESET"))
        _mqtt->amsControl(QStringLiteral("reset"));
    else if (command == QLatin1String("BED_CLEAN"))
        _mqtt->dismissTerminalState();
    else if (command == QLatin1String("CHAMBER_LIGHT_ON"))
        _mqtt->setChamberLight(true);
    else if (command == QLatin1String("CHAMBER_LIGHT_OFF"))
        _mqtt->setChamberLight(false);
    else if (auto target = parseAmsLoadCommand(command, _amsTrayCount()))
        _mqtt->amsLoadFilament(*target);
    co_return;
}
