/*
 * Shows the configured printers and routes each row action to the dialog or manager call it needs.
 * The constructor builds a header with an add button, a network banner, a two-page stack (empty
 * state at index 0, the table at index 1) and a cloud-credentials notice, then wires the table's
 * request signals to the private slots. Manager changed() signals pass through onManagerChanged,
 * which limits refresh() to one run per refreshInterval. Each row slot looks up the printer by id
 * in the manager's current list and does nothing when the id is no longer there.
 */
#include "ui/pages/printers_page.h"

#include "core/task_runner.h"
#include "services/roredi_manager.h"
#include "ui/pages/access_code_dialog.h"
#include "ui/pages/find_printer_dialog.h"
#include "ui/pages/model_dialog.h"
#include "ui/pages/printer_notice_dialogs.h"
#include "ui/widgets/local_network_banner.h"
#include "ui/widgets/printer_table.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Builds the page shown when no printer is configured. With a stretch of 1 above and 2 below, a
// third of the spare height sits above the content and two thirds below, so it sits above centre.
// The click connection uses w as its context, so it ends when the widget is destroyed.
QWidget* emptyState(const std::function<void()>& onAdd) {
    auto* w = new QWidget;
    auto* column = new QVBoxLayout(w);
    column->addStretch(1);
    auto* title = new QLabel(QStringLiteral("No printers configured yet."));
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto* add = new QPushButton(QStringLiteral("Add Printer"));
    QObject::connect(add, &QPushButton::clicked, w, onAdd);
    column->addWidget(add, 0, Qt::AlignHCenter);
    auto* hint = new QLabel(QStringLiteral("Discover Bambu, Prusa, and Elegoo devices on your network."));
    hint->setObjectName(QStringLiteral("muted"));
    column->addWidget(hint, 0, Qt::AlignHCenter);
    column->addStretch(2);
    return w;
}

} // namespace

PrintersPage::PrintersPage(RorediManager& manager, std::function<void()> onAddPrinter,
                           std::function<void()> onOpenCredentials, QWidget* parent)
    : QWidget(parent), _manager(manager), _onAddPrinter(std::move(onAddPrinter)),
      _onOpenCredentials(std::move(onOpenCredentials)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);

    auto* top = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Printers"));
    title->setObjectName(QStringLiteral("pageTitle"));
    top->addWidget(title);
    top->addStretch(1);
    auto* add = new QPushButton(QStringLiteral("Add Printer"));
    add->setObjectName(QStringLiteral("addPrinter"));
    add->setToolTip(QStringLiteral("Ctrl+N"));
    // The header button and the empty-state button both call the same _onAddPrinter callback.
    connect(add, &QPushButton::clicked, this, [this] { _onAddPrinter(); });
    auto* shortcut = new QLabel(QStringLiteral("Ctrl+N"));
    shortcut->setObjectName(QStringLiteral("muted"));
    top->addWidget(shortcut);
    top->addWidget(add);
    column->addLayout(top);

    _banner = new LocalNetworkBanner(manager);
    column->addWidget(_banner);

    // Widget order matters: refresh() picks the page by index, 0 for the empty state and 1 for the
    // table.
    _body = new QStackedWidget;
    _table = new PrinterTable;
    _body->addWidget(emptyState([this] { _onAddPrinter(); }));
    _body->addWidget(_table);
    column->addWidget(_body, 1);

    auto* notice = new QFrame;
    notice->setObjectName(QStringLiteral("card"));
    notice->setStyleSheet(QStringLiteral("QFrame#card { border-color: #E85D5D; }"));
    auto* noticeRow = new QHBoxLayout(notice);
    auto* noticeText = new QLabel(QStringLiteral(
        "Ostrel Cloud credentials are not configured. Printers will stay LAN-only and will not appear "
        "on Ostrel Cloud until you enter your account email and PIN under Credentials."));
    noticeText->setWordWrap(true);
    noticeText->setStyleSheet(QStringLiteral("color: #E85D5D;"));
    noticeRow->addWidget(noticeText, 1);
    auto* open = new QPushButton(QStringLiteral("Open Credentials"));
    connect(open, &QPushButton::clicked, this, [this] { _onOpenCredentials(); });
    noticeRow->addWidget(open, 0, Qt::AlignVCenter);
    _credentialsNotice = notice;
    column->addWidget(notice);

    // Table requests carry only a printer id; each slot resolves it against the manager when the
    // request arrives.
    connect(_table, &PrinterTable::modelRequested, this, &PrintersPage::editModel);
    connect(_table, &PrinterTable::findRequested, this, &PrintersPage::findPrinter);
    connect(_table, &PrinterTable::accessCodeRequested, this, &PrintersPage::updateAccessCode);
    connect(_table, &PrinterTable::unbindRequested, this, &PrintersPage::confirmUnbind);
    connect(_table, &PrinterTable::reregisterRequested, this, &PrintersPage::confirmReregister);
    connect(_table, &PrinterTable::devModeRequested, this, &PrintersPage::explainDeveloperMode);
    connect(_table, &PrinterTable::cameraRequested, this, &PrintersPage::showCamera);
    // Manager changes go through the throttle in onManagerChanged, not straight to refresh().
    connect(&manager, &RorediManager::changed, this, &PrintersPage::onManagerChanged);
    // Fills the table once now, so the page is not blank until the first changed() signal.
    refresh();
}

// Coalesces bursts of changes. If a redraw is already scheduled, the new change rides on it. If
// none has happened yet, wait is 0 and the redraw is immediate. Otherwise the wait is the time
// left in the interval: last redraw at 1000 ms, now 1100 ms, interval 250 ms gives 1000 + 250 -
// 1100 = 150, so one redraw is scheduled 150 ms from now.
void PrintersPage::onManagerChanged() {
    if (_pendingRefresh && _pendingRefresh->isActive())
        return;
    const qint64 now = appClock().monotonicMs();
    const qint64 wait = _lastRefreshMs ? *_lastRefreshMs + refreshInterval.count() - now : 0;
    if (wait <= 0) {
        refresh();
        return;
    }
    _pendingRefresh = appClock().singleShot(std::chrono::milliseconds(wait), [this] { refresh(); });
}

void PrintersPage::refresh() {
    // The time is stamped before anything else, so the throttle measures from the start of this
    // redraw.
    _lastRefreshMs = appClock().monotonicMs();
    // A direct call, from the constructor or from outside, replaces any scheduled redraw, so that
    // timer cannot cause a second, redundant one.
    if (_pendingRefresh && _pendingRefresh->isActive())
        _pendingRefresh->cancel();
    const QList<PrinterRowData> rows = printerRowsOf(_manager);
    _table->setRows(rows);
    // An empty list shows the empty state; any row shows the table.
    _body->setCurrentIndex(rows.isEmpty() ? 0 : 1);
    _banner->refresh();
    // The notice is hidden only while the manager reports cloud credentials.
    _credentialsNotice->setVisible(!_manager.hasCloudCredentials());
}

// Names a printer in the dialogs by its cloud serial when that is set and non-empty, else by its
// LAN serial. An unknown id gives an empty string.
QString PrintersPage::labelOf(const QString& id) const {
    for (const PrinterConfig& p : _manager.printers())
        if (p.id == id)
            return p.cloudSerial && !p.cloudSerial->isEmpty() ? *p.cloudSerial : p.lanSerial;
    return QString();
}

// Returns a copy of the matching configuration, so the dialogs do not depend on the manager's list
// staying unchanged while they are open.
std::optional<PrinterConfig> PrintersPage::printerFor(const QString& id) const {
    for (const PrinterConfig& p : _manager.printers())
        if (p.id == id)
            return p;
    return std::nullopt;
}

void PrintersPage::findPrinter(const QString& id) {
    const std::optional<PrinterConfig> printer = printerFor(id);
    // Nothing opens for an unknown id, or until setOnboarding has supplied a bridge.
    if (!printer || !_onboarding)
        return;
    (new FindPrinterDialog(*_onboarding, *printer, this))->open();
}

void PrintersPage::updateAccessCode(const QString& id) {
    const std::optional<PrinterConfig> printer = printerFor(id);
    if (!printer || !_onboarding)
        return;
    // Modal: a click outside does not close it.
    (new AccessCodeDialog(*_onboarding, *printer, this))->open();
}

void PrintersPage::editModel(const QString& id) {
    for (const PrinterConfig& p : _manager.printers()) {
        if (p.id != id)
            continue;
        auto* dialog = new ModelDialog(p, this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // The chosen model is read from the dialog when it is accepted. The save runs as a
        // background task under spawn, with a description of the action.
        connect(dialog, &QDialog::accepted, this, [this, dialog, id] {
            spawn(_manager.updatePrinterModel(id, dialog->choice()),
                  QStringLiteral("save the printer model"));
        });
        dialog->open();
        return;
    }
}

void PrintersPage::confirmUnbind(const QString& id) {
    QDialog* dialog = PrinterNoticeDialogs::unbind(this);
    // The id is captured by value, so the lambda still has it after this slot returns and the user
    // confirms later.
    connect(dialog, &QDialog::accepted, this,
            [this, id] { spawn(_manager.unbindPrinter(id), QStringLiteral("unbind the printer")); });
    dialog->open();
}

void PrintersPage::confirmReregister(const QString& id) {
    QDialog* dialog = PrinterNoticeDialogs::reregister(labelOf(id), this);
    connect(dialog, &QDialog::accepted, this,
            [this, id] { spawn(_manager.reregisterPrinter(id), QStringLiteral("re-register the printer")); });
    dialog->open();
}

void PrintersPage::explainDeveloperMode(const QString& id) {
    PrinterNoticeDialogs::developerMode(labelOf(id), this)->open();
}

void PrintersPage::showCamera(const QString& id) {
    for (const PrinterConfig& p : _manager.printers()) {
        if (p.id != id)
            continue;
        const PrinterRuntimeState state = _manager.runtimeFor(id);
        // The dialog opens only when the runtime state has camera health to show; otherwise the
        // request is dropped.
        if (state.cameraHealth)
            PrinterNoticeDialogs::camera(labelOf(id), p.ipAddress, *state.cameraHealth, this)->open();
        return;
    }
}
