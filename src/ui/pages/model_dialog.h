#pragma once

#include <QDialog>

#include "core/printer_config.h"

class QComboBox;

// "Printer model": the Ostrel Cloud model saved with a printer's serial.
class ModelDialog : public QDialog {
    Q_OBJECT
public:
    ModelDialog(const PrinterConfig& printer, QWidget* parent = nullptr);

    QString choice() const;
    QComboBox* comboBox() const { return _combo; }

    // The models offered for a printer's family (and Elegoo protocol), default first.
    static QStringList choicesFor(const PrinterConfig& printer);
    // The record's display model when it has a model in the list, else the family's default.
    static QString preselectedFor(const PrinterConfig& printer);

private:
    QComboBox* _combo = nullptr;
};
