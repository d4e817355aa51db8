/*
 * Dialog for a printer not seen at its stored address. It offers a network search or a typed
 * address, and each runs as a coroutine through the bridge. saveAddress and searchAgain call
 * begin, which sets the busy text and disables the inputs through apply, then spawn a task. The
 * task hands its outcome to finish, which accepts the dialog on success, or clears busy and shows
 * the failure. _busy also works as the lock that keeps to one operation at a time, and apply alone
 * maps _busy and _errorText onto the widgets.
 */
#include "ui/pages/find_printer_dialog.h"

#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "ui/pages/printer_onboarding.h"
#include "ui/widgets/brand_art.h"
#include "ui/widgets/clickable_label.h"
#include "ui/widgets/dialog_texts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

FindPrinterDialog::FindPrinterDialog(PrinterOnboarding& bridge, PrinterConfig printer, QWidget* parent)
    : QDialog(parent), _bridge(bridge), _printer(std::move(printer)) {
    // The dialog is deleted on close, so the running tasks check a QPointer before touching it.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Can't find this printer"));
    setMaximumWidth(420);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(10);

    column->addLayout(DialogTexts::titleRow(BrandArt::searchIcon(QSize(20, 20)), windowTitle()));
    // A cloud serial is used only when present and non-empty; an empty cloudSerial falls back to
    // lanSerial.
    const QString label =
        _printer.cloudSerial && !_printer.cloudSerial->isEmpty() ? *_printer.cloudSerial : _printer.lanSerial;
    column->addWidget(
        DialogTexts::muted(label + QStringLiteral(" \u00B7 last seen at ") + _printer.ipAddress));
    column->addWidget(DialogTexts::wrapped(QStringLiteral(
        "Make sure the printer is turned on and connected to the same network as this computer. Roredi "
        "keeps looking and reconnects on its own once it finds it.")));
    column->addWidget(DialogTexts::wrapped(QStringLiteral(
        "Still stuck? Enter the IP address shown on the printer's screen (usually under Settings \u2192 "
        "Network):")));

    column->addWidget(DialogTexts::fieldLabel(QStringLiteral("Printer IP address")));
    _address = new QLineEdit;
    _address->setPlaceholderText(QStringLiteral("e.g. 192.168.1.50"));
    // This is only an input hint. The text is passed to the bridge as typed, with no check here.
    _address->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    connect(_address, &QLineEdit::returnPressed, this, [this] {
        // Enter is ignored while an operation runs. saveAddress also checks _busy itself.
        if (!_busy)
            saveAddress();
    });
    column->addWidget(_address);
    _error = DialogTexts::fieldError();
    column->addWidget(_error);

    _busyRow = new QWidget;
    auto* busyRow = new QHBoxLayout(_busyRow);
    busyRow->setContentsMargins(0, 0, 0, 0);
    busyRow->addWidget(DialogTexts::spinner());
    _busyText = plainLabel(QString());
    _busyText->setWordWrap(true);
    busyRow->addWidget(_busyText, 1);
    column->addWidget(_busyRow);

    auto* tip = DialogTexts::muted(QStringLiteral(
        "Tip: ask whoever manages your network to reserve a fixed IP address for each printer, so it "
        "never moves."));
    tip->setStyleSheet(tip->styleSheet() + QStringLiteral(" font-size: 11px;"));
    column->addWidget(tip);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _close = new QPushButton(QStringLiteral("Close"));
    _close->setObjectName(QStringLiteral("textButton"));
    _search = new QPushButton(QStringLiteral("Search again"));
    _search->setObjectName(QStringLiteral("textButton"));
    _save = new QPushButton(QStringLiteral("Save address"));
    connect(_close, &QPushButton::clicked, this, &QDialog::reject);
    connect(_search, &QPushButton::clicked, this, &FindPrinterDialog::searchAgain);
    connect(_save, &QPushButton::clicked, this, &FindPrinterDialog::saveAddress);
    buttons->addWidget(_close);
    buttons->addWidget(_search);
    buttons->addWidget(_save);
    column->addSpacing(4);
    column->addLayout(buttons);
    // The first apply, with neither busy nor error set, hides the busy row and the error label.
    apply();
}

void FindPrinterDialog::saveAddress() {
    if (_busy)
        return;
    begin(QStringLiteral("Checking with the printer\u2026"));
    // The id and the field text are taken now as coroutine arguments, so later edits to the field
    // do not reach the running task.
    spawn(runSaveAddress(_printer.id, _address->text()), QStringLiteral("set the printer address"));
}

void FindPrinterDialog::searchAgain() {
    if (_busy)
        return;
    begin(QStringLiteral("Searching the network \u2014 this takes up to a minute\u2026"));
    spawn(runSearch(_printer.id), QStringLiteral("search for the printer"));
}

QCoro::Task<void> FindPrinterDialog::runSaveAddress(QString id, QString address) {
    // The dialog may be closed and deleted during the await, so finish is called only if self
    // still exists.
    QPointer<FindPrinterDialog> self(this);
    PrinterOnboarding* bridge = &_bridge;
    std::optional<QString> failure;
    try {
        co_await bridge->setPrinterAddress(id, address);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (self)
        finish(failure);
}

QCoro::Task<void> FindPrinterDialog::runSearch(QString id) {
    QPointer<FindPrinterDialog> self(this);
    PrinterOnboarding* bridge = &_bridge;
    std::optional<QString> failure;
    try {
        const bool found = co_await bridge->searchForPrinter(id);
        // A search that completes without finding the printer returns false. It is turned into
        // failure text, so it shows like an exception but keeps the dialog open.
        if (!found)
            failure = QStringLiteral("Still not found. Check the printer is on, or enter its address below.");
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (self)
        finish(failure);
}

void FindPrinterDialog::begin(const QString& busyText) {
    _busy = busyText;
    // Starting a new operation clears the previous failure message.
    _errorText.reset();
    apply();
}

void FindPrinterDialog::finish(const std::optional<QString>& failure) {
    // A nullopt failure means success: busy is cleared before accept, so busyText() reports idle.
    if (!failure) {
        _busy.reset();
        accept();
        return;
    }
    _busy.reset();
    _errorText = failure;
    apply();
}

void FindPrinterDialog::apply() {
    const bool busy = _busy.has_value();
    _address->setEnabled(!busy);
    // Close is disabled with the others, so the Close button cannot dismiss the dialog during an
    // operation.
    for (QPushButton* b : {_close, _search, _save})
        b->setEnabled(!busy);
    _busyRow->setVisible(busy);
    _busyText->setText(_busy.value_or(QString()));
    _error->setText(_errorText.value_or(QString()));
    _error->setVisible(_errorText.has_value());
}
