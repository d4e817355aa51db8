/*
 * Shows a dialog for one printer whose stored LAN credential was refused, and sends the newly
 * typed value to the bridge. The title, caption and explanation use API key wording for Klipper
 * printers and access code wording for all others. save marks the dialog busy and starts runSave,
 * which awaits the bridge's updateAccessCode. The dialog closes on success; on failure it stays
 * open and shows the error. apply is the one place that copies _saving and _errorText into the
 * widgets, so each change to either is followed by a call to it.
 */
#include "ui/pages/access_code_dialog.h"

#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "ui/pages/printer_onboarding.h"
#include "ui/widgets/clickable_label.h"
#include "ui/widgets/dialog_texts.h"
#include "ui/widgets/secret_field.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Klipper here means a Qidi, a Snapmaker, or an Elegoo only when its protocol is Moonraker; an
// Elegoo on any other protocol falls through to the access code wording.
bool isKlipper(const PrinterConfig& p) {
    return p.type == PrinterType::qidi || p.type == PrinterType::snapmaker ||
           (p.type == PrinterType::elegoo && p.elegooProtocol == ElegooProtocol::moonraker);
}

// The checks run in order: Klipper first, with the printer's address put into the web page hint,
// then Elegoo on cc2, and every other printer gets the generic access code text.
QString explanationFor(const PrinterConfig& p) {
    if (isKlipper(p))
        return QStringLiteral("The printer's Moonraker API now requires a key. Copy the API key from the "
                              "printer's web page (http://%1) settings.")
            .arg(p.ipAddress);
    if (p.type == PrinterType::elegoo && p.elegooProtocol == ElegooProtocol::cc2)
        return QStringLiteral("The printer refused the saved access code. Read the current code on the "
                              "printer's LAN Only Mode screen.");
    return QStringLiteral("The printer refused the saved access code. It changes whenever Developer Mode or "
                          "LAN Only Mode is toggled. Read the current code on the printer (Settings \u2192 "
                          "Network / WLAN).");
}

} // namespace

AccessCodeDialog::AccessCodeDialog(PrinterOnboarding& bridge, PrinterConfig printer, QWidget* parent)
    : QDialog(parent), _bridge(bridge), _printer(std::move(printer)) {
    // The dialog deletes itself once closed, so runSave may resume after the object is gone; it
    // checks a QPointer for that.
    setAttribute(Qt::WA_DeleteOnClose);
    const bool klipper = isKlipper(_printer);
    setWindowTitle(klipper ? QStringLiteral("API key required") : QStringLiteral("Access code rejected"));
    setMaximumWidth(420);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(10);

    column->addLayout(DialogTexts::titleRow(QPixmap(), windowTitle()));
    // A cloud serial is used only when present and non-empty; otherwise the LAN serial names the
    // printer, e.g. an empty cloud serial shows the LAN serial.
    const QString label =
        _printer.cloudSerial && !_printer.cloudSerial->isEmpty() ? *_printer.cloudSerial : _printer.lanSerial;
    column->addWidget(DialogTexts::muted(label + QStringLiteral(" \u00B7 ") + _printer.ipAddress));
    _explanation = DialogTexts::wrapped(explanationFor(_printer));
    column->addWidget(_explanation);

    _caption = DialogTexts::fieldLabel(klipper ? QStringLiteral("API key") : QStringLiteral("Access code"));
    column->addWidget(_caption);
    _code = new SecretField;
    // Enter does nothing while a save is running; save repeats this check, so a button click
    // during a save is ignored too.
    connect(_code->edit(), &QLineEdit::returnPressed, this, [this] {
        if (!_saving)
            save();
    });
    column->addWidget(_code);
    _error = DialogTexts::fieldError();
    column->addWidget(_error);

    _busyRow = new QWidget;
    auto* busyRow = new QHBoxLayout(_busyRow);
    busyRow->setContentsMargins(0, 0, 0, 0);
    busyRow->addWidget(DialogTexts::spinner());
    busyRow->addWidget(plainLabel(QStringLiteral("Checking with the printer\u2026")), 1);
    column->addWidget(_busyRow);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(QStringLiteral("Cancel"));
    _cancel->setObjectName(QStringLiteral("textButton"));
    _save = new QPushButton(QStringLiteral("Save"));
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_save, &QPushButton::clicked, this, &AccessCodeDialog::save);
    buttons->addWidget(_cancel);
    buttons->addWidget(_save);
    column->addSpacing(4);
    column->addLayout(buttons);
    _code->edit()->setFocus();
    // With _saving false and no error text, this first call leaves every control enabled and hides
    // both the busy row and the error label.
    apply();
}

void AccessCodeDialog::save() {
    if (_saving)
        return;
    _saving = true;
    // The earlier error is cleared before the attempt, so apply hides it while the printer is
    // being checked.
    _errorText.reset();
    apply();
    // The id and the typed text are passed by value, so the task keeps the values from this moment
    // even though the dialog's members may change later.
    spawn(runSave(_printer.id, _code->text()), QStringLiteral("update the access code"));
}

QCoro::Task<void> AccessCodeDialog::runSave(QString id, QString code) {
    // The QPointer becomes null if the dialog is deleted while the bridge call is pending, e.g.
    // after the dialog closes.
    QPointer<AccessCodeDialog> self(this);
    PrinterOnboarding* bridge = &_bridge;
    std::optional<QString> failure;
    // An exception from the bridge is turned into display text; any other result counts as
    // success.
    try {
        co_await bridge->updateAccessCode(id, code);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    // Nothing below may touch members unless the dialog still exists.
    if (!self)
        co_return;
    _saving = false;
    if (!failure) {
        // accept closes the dialog, and WA_DeleteOnClose then deletes it, so the task returns
        // right away.
        accept();
        co_return;
    }
    _errorText = failure;
    apply();
}

// Every control except the busy row is disabled while saving; the error label shows only when
// _errorText holds a value.
void AccessCodeDialog::apply() {
    _code->setEnabled(!_saving);
    _cancel->setEnabled(!_saving);
    _save->setEnabled(!_saving);
    _busyRow->setVisible(_saving);
    _error->setText(_errorText.value_or(QString()));
    _error->setVisible(_errorText.has_value());
}
