/*
 * Derives what a table row shows for one printer from its record, its runtime state and its search
 * status: colour, status text, which chips appear and serial forms. printerRowsOf builds one entry
 * per printer of the manager and sorts them. PrinterCounts tallies the entries by the same colour,
 * so the summary agrees with the dots.
 */
#include "ui/widgets/printer_row_data.h"

#include "printers/discovered_device.h"
#include "ui/widgets/app_theme.h"

#include <QLocale>

#include <algorithm>

QColor PrinterRowData::statusColor() const {
    // The checks run in order: being off the LAN comes before a cloud error, which comes before
    // online. A printer on the LAN with a cloud error is red even when its state is online.
    if (!runtime.lanConnected)
        return AppTheme::grey;
    if (runtime.cloudError)
        return AppTheme::red;
    if (runtime.cloudConnected && runtime.state == RorediConnectionState::online)
        return AppTheme::green;
    return AppTheme::amber;
}

QString PrinterRowData::statusText() const {
    if (!runtime.lanConnected) {
        if (search == PrinterSearchStatus::searching)
            return QStringLiteral("Searching network\u2026");
        if (search == PrinterSearchStatus::notFound)
            return QStringLiteral("Not found");
        return QStringLiteral("Offline");
    }
    // Unlike statusColor, online is checked before the cloud error here.
    if (runtime.cloudConnected && runtime.state == RorediConnectionState::online)
        return QStringLiteral("Online");
    return runtime.cloudError.value_or(QStringLiteral("LAN only"));
}

bool PrinterRowData::showsFindChip() const {
    return !runtime.lanConnected && search == PrinterSearchStatus::notFound;
}

bool PrinterRowData::showsDevModeChip() const {
    return runtime.lanConnected && runtime.developerMode == false;
}

bool PrinterRowData::showsCameraChip() const {
    // The none and probing kinds show no chip.
    return runtime.cameraHealth && runtime.cameraHealth->kind != CameraIssueKind::none &&
           runtime.cameraHealth->kind != CameraIssueKind::probing;
}

std::optional<QString> PrinterRowData::cloudSerial() const {
    // An empty cloud serial counts as none.
    if (config.cloudSerial && !config.cloudSerial->isEmpty())
        return config.cloudSerial;
    return std::nullopt;
}

QString PrinterRowData::shownLanSerial() const {
    return displaySerial(config.type, config.lanSerial);
}

QString PrinterRowData::lastOnlineText() const {
    if (!runtime.reportedAt)
        return QStringLiteral("\u2014");
    // A fixed US English locale keeps month names and AM/PM the same whatever the system locale
    // is; for example, a local time of 14:05 gives "2:05 PM".
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    const QDateTime local = runtime.reportedAt->toLocalTime();
    return locale.toString(local.date(), QStringLiteral("MMM d, yyyy")) + QLatin1Char(' ') +
           locale.toString(local.time(), QStringLiteral("h:mm AP"));
}

QList<PrinterRowData> printerRowsOf(const RorediManager& manager) {
    QList<PrinterRowData> rows;
    for (const PrinterConfig& config : manager.printers())
        rows.append(
            PrinterRowData{config, manager.runtimeFor(config.id), manager.searchStatusFor(config.id)});
    // stable_sort keeps the manager's order for serials that match when letter case is ignored.
    std::stable_sort(rows.begin(), rows.end(), [](const PrinterRowData& a, const PrinterRowData& b) {
        return a.config.lanSerial.compare(b.config.lanSerial, Qt::CaseInsensitive) < 0;
    });
    return rows;
}

PrinterCounts PrinterCounts::of(const QList<PrinterRowData>& rows) {
    PrinterCounts counts;
    for (const PrinterRowData& row : rows) {
        const QColor colour = row.statusColor();
        // Red and amber both fall into attention, because only grey and green are tested.
        if (colour == AppTheme::grey)
            ++counts.offline;
        else if (colour == AppTheme::green)
            ++counts.online;
        else
            ++counts.attention;
    }
    return counts;
}
