#pragma once

#include <QDialog>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/printer_config.h"

class QLabel;
class QPushButton;
class QWidget;
class PrinterOnboarding;
class SecretField;

// Opened from the printers table for a printer that refused its stored LAN credential (an access
// code, or a Klipper printer's Moonraker API key): the user types the current one, which the
// bridge checks with the printer before storing it. The field is masked until revealed.
class AccessCodeDialog : public QDialog {
    Q_OBJECT
public:
    AccessCodeDialog(PrinterOnboarding& bridge, PrinterConfig printer, QWidget* parent = nullptr);

    SecretField* codeField() const { return _code; }
    QLabel* explanation() const { return _explanation; }
    QLabel* fieldCaption() const { return _caption; }
    QLabel* errorLabel() const { return _error; }
    QPushButton* cancelButton() const { return _cancel; }
    QPushButton* saveButton() const { return _save; }
    bool isSaving() const { return _saving; }

    void save();

private:
    QCoro::Task<void> runSave(QString id, QString code);
    void apply();

    PrinterOnboarding& _bridge;
    PrinterConfig _printer;
    bool _saving = false;
    std::optional<QString> _errorText;
    QLabel* _explanation = nullptr;
    QLabel* _caption = nullptr;
    SecretField* _code = nullptr;
    QLabel* _error = nullptr;
    QWidget* _busyRow = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _save = nullptr;
};
