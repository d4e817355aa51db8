/*
 * Dialog that offers the Ostrel Cloud model list for a printer's family in a combo box. choicesFor
 * picks the list from the printer type, and for Elegoo also from its protocol. preselectedFor
 * picks the record's display model when that is in the list, and otherwise the first entry. The
 * constructor fills the combo and preselects it, and choice reads the current text back after the
 * caller runs the dialog. Cancel rejects and Save accepts; saving the choice is left to the
 * caller.
 */
#include "ui/pages/model_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

QStringList ModelDialog::choicesFor(const PrinterConfig& printer) {
    switch (printer.type) {
    case PrinterType::bambu:
        return {QStringLiteral("Bambu A1 Mini"), QStringLiteral("Bambu A1"),
                QStringLiteral("Bambu P1P"),     QStringLiteral("Bambu P1S"),
                QStringLiteral("Bambu P2S"),     QStringLiteral("Bambu X1"),
                QStringLiteral("Bambu X1C"),     QStringLiteral("Bambu X1 Enterprise"),
                QStringLiteral("Bambu X2D"),     QStringLiteral("Bambu H2D"),
                QStringLiteral("Bambu H2D Pro"), QStringLiteral("Bambu H2C"),
                QStringLiteral("Bambu H2S")};
    case PrinterType::prusa:
        return {QStringLiteral("Prusa MK4"),  QStringLiteral("Prusa MK4S"),    QStringLiteral("Prusa Mk3"),
                QStringLiteral("Prusa Mk3S"), QStringLiteral("Prusa Mk2"),     QStringLiteral("Prusa Mini"),
                QStringLiteral("Prusa XL"),   QStringLiteral("Prusa CORE One")};
    case PrinterType::elegoo:
        // For Elegoo, the moonraker protocol gives the Neptune list and any other protocol gives
        // the Centauri list.
        if (printer.elegooProtocol == ElegooProtocol::moonraker)
            return {QStringLiteral("Elegoo Neptune 4"), QStringLiteral("Elegoo Neptune 4 Pro"),
                    QStringLiteral("Elegoo Neptune 4 Plus"), QStringLiteral("Elegoo Neptune 4 Max")};
        return {QStringLiteral("Elegoo Centauri Carbon"), QStringLiteral("Elegoo Centauri Carbon 2")};
    case PrinterType::qidi:
        return {QStringLiteral("Qidi Q1 Pro"),  QStringLiteral("Qidi Q2"),
                QStringLiteral("Qidi Q2C"),     QStringLiteral("Qidi Plus 4"),
                QStringLiteral("Qidi Max 4"),   QStringLiteral("Qidi X-Plus 3"),
                QStringLiteral("Qidi X-Max 3"), QStringLiteral("Qidi X-Smart 3")};
    case PrinterType::snapmaker:
        return {QStringLiteral("Snapmaker U1")};
    }
    // Reached only for a type the switch does not return for: the list is empty, so the combo is
    // empty and choice() returns an empty string.
    return {};
}

QString ModelDialog::preselectedFor(const PrinterConfig& printer) {
    const QStringList choices = choicesFor(printer);
    // Both conditions are needed: model must be set, and displayModel() must match an entry
    // exactly. For example, a Bambu record with no model preselects "Bambu A1 Mini".
    if (printer.model && choices.contains(printer.displayModel()))
        return printer.displayModel();
    // value(0) returns an empty QString for an empty list, where indexing would be out of range.
    return choices.value(0);
}

ModelDialog::ModelDialog(const PrinterConfig& printer, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Printer model"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(10);
    setMinimumWidth(360);
    auto* title = new QLabel(QStringLiteral("Printer model"));
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    column->addWidget(title);
    column->addWidget(new QLabel(QStringLiteral("Ostrel Cloud model")));
    _combo = new QComboBox;
    _combo->addItems(choicesFor(printer));
    // The preselected text always comes from the same list, so on a non-empty list it matches an
    // item and selects it.
    _combo->setCurrentText(preselectedFor(printer));
    column->addWidget(_combo);
    auto* explanation =
        new QLabel(QStringLiteral("Saved with this printer\u2019s serial for camera and slicing."));
    explanation->setObjectName(QStringLiteral("muted"));
    explanation->setWordWrap(true);
    column->addWidget(explanation);
    // The same button row as the other dialogs: "Cancel" as a text button, then "Save".
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("textButton"));
    auto* save = new QPushButton(QStringLiteral("Save"));
    // As the default button, Save is triggered by Enter, which accepts the dialog.
    save->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    column->addLayout(buttons);
}

QString ModelDialog::choice() const {
    return _combo->currentText();
}
