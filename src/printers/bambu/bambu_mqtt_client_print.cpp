/*
 * Builds the "project_file" print command from the caller's mapping, plate and file parameters,
 * logs it twice (a summary and the full JSON) and publishes it. It then starts a detached watch
 * that polls the client's merged snapshot and Developer Mode verdict every half second. The watch
 * compares each printError and gcodeState against their values at the moment the command was sent,
 * and logs the first sign of refusal or acceptance, or a warning when neither appears. The watch
 * only reads state that report handling fills in, and it stops as soon as the client's lifetime
 * ends.
 */
#include "core/app_logger.h"
#include "core/task_runner.h"
#include "printers/bambu/bambu_ams_print.h"
#include "printers/bambu/bambu_dual_nozzle.h"
#include "printers/bambu/bambu_mqtt_client.h"
#include "printers/bambu/bambu_project_file_command.h"

namespace {

// 240 checks of 500 ms each give the 120 s watch window named in the timeout warning.
constexpr Duration kWatchInterval(500);
constexpr int kWatchChecks = 240;

// Renders e.g. {16,1} as "[16,1]" for the log line; an empty list gives "[]".
QString intListText(const QList<int>& list) {
    QStringList parts;
    for (int v : list)
        parts << QString::number(v);
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

} // namespace

void BambuMqttClient::startPrint(const QList<int>& amsMapping, const Json& amsMapping2,
                                 const QString& fileName, const std::optional<QList<int>>& nozzleMapping,
                                 int plateId, const QString& fallbackName, bool useAms) {
    BambuProjectFileCommand::Params params;
    params.amsMapping = amsMapping;
    params.amsMapping2 = amsMapping2;
    params.fileName = fileName;
    params.nozzleMapping = nozzleMapping;
    params.plateId = plateId;
    params.fallbackName = fallbackName;
    params.useAms = useAms;
    params.projectId =
        BambuProjectFileCommand::projectIdAt(std::chrono::milliseconds(appClock().now().toMSecsSinceEpoch()));
    // Stored before publishing, so lastProjectId already names this command when the first report
    // that answers it arrives.
    _lastProjectId = params.projectId;
    const Json command = BambuProjectFileCommand::build(params);
    // The log reads url, ams_mapping and ams_mapping2 back from the built command, so it shows
    // exactly what is sent rather than the raw parameters.
    const Json& print = command["print"];

    const bool dual = BambuDualNozzle::isDualNozzleModel(_model);
    // An absent mapping and an empty mapping are logged the same way, as "(none)".
    const QString nozzles =
        nozzleMapping && !nozzleMapping->isEmpty() ? intListText(*nozzleMapping) : QStringLiteral("(none)");
    appLog().cloudPrint(
        QStringLiteral("%1 project_file dual=%2 use_ams=%3 plate=%4 url=%5 ams_mapping=%6 ams_mapping2=%7 "
                       "nozzle_mapping=%8 file=%9")
            .arg(label(), dual ? QStringLiteral("true") : QStringLiteral("false"),
                 useAms ? QStringLiteral("true") : QStringLiteral("false"), QString::number(plateId),
                 toQ(print["url"].get<std::string>()), dumpJsonText(print["ams_mapping"]),
                 dumpJsonText(print["ams_mapping2"]), nozzles, fileName));
    appLog().cloudPrint(QStringLiteral("%1 project_file json=%2").arg(label(), dumpJsonText(command)));
    publish(command);
    // spawn runs the watch detached, so startPrint returns right after publishing and never waits
    // for the printer.
    spawn(_watchPrintStart(fileName), label() + QStringLiteral(": print start watch"));
}

QCoro::Task<void> BambuMqttClient::_watchPrintStart(QString fileName) {
    // The guard is tied to the client lifetime, not the session, so the watch survives a reconnect
    // but ends on disconnect() or destruction.
    auto alive = _lifetime.guard();
    std::optional<int> startError;
    std::optional<QString> startState;
    // Baseline taken before any answer: an error or state already present when the command is sent
    // is not counted as the printer's reaction. With no snapshot, both stay empty, so any nonzero
    // error or real state counts.
    if (_lastSnapshot) {
        startError = _lastSnapshot->printError;
        startState = _lastSnapshot->gcodeState.toUpper();
    }
    for (int check = 1; check <= kWatchChecks; ++check) {
        co_await appClock().sleep(kWatchInterval);
        if (!alive)
            co_return;
        // Compared with false so that an unknown verdict (empty optional) keeps waiting; only a
        // definite "off" ends the watch.
        if (_devMode.developerMode == false) {
            appLog().error(
                QStringLiteral("%1 printer refused project_file file=%2 — Developer Mode is OFF (%3). "
                               "Enable it on the printer (Settings → Network → LAN Only Mode → "
                               "Developer Mode), restart, and re-enter the new access code.")
                    .arg(label(), fileName, _devMode.reason));
            co_return;
        }
        if (!_lastSnapshot)
            continue;
        // A new error first: a refusing printer also leaves IDLE (for FAILED), which is no start.
        const std::optional<int> error = _lastSnapshot->printError;
        // Needs a nonzero error that differs from the baseline: baseline 0 with a new nonzero
        // error ends the watch as a rejection, while an old error still present is ignored.
        if (error && *error != 0 && error != startError) {
            appLog().error(
                QStringLiteral("%1 printer rejected project_file print_error=%2 (0x%3) file=%4 — check "
                               "AMS/external mapping, plate id, and LAN Mode")
                    .arg(label())
                    .arg(*error)
                    .arg(QString::number(static_cast<quint32>(*error), 16), fileName));
            co_return;
        }
        const QString state = _lastSnapshot->gcodeState.toUpper();
        // Any new state other than empty, IDLE or UNKNOWN counts as acceptance; the elapsed time
        // is check × 0.5, e.g. check 7 logs "3.5s".
        if (state != startState && !state.isEmpty() && state != QLatin1String("IDLE") &&
            state != QLatin1String("UNKNOWN")) {
            appLog().cloudPrint(QStringLiteral("%1 print accepted → gcode_state=%2 file=%3 (after %4s)")
                                    .arg(label(), state, fileName, QString::number(0.5 * check, 'f', 1)));
            co_return;
        }
    }
    // Reached only after all 240 checks passed with no refusal, no new error and no state change.
    appLog().warn(
        QStringLiteral("%1 not started 120s after project_file file=%2 — no print_error reported, so the "
                       "command may still be pending; check AMS/plate mapping and LAN Mode if it never "
                       "starts (see prior project_file json)")
            .arg(label(), fileName));
}
