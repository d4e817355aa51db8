#pragma once

#include <QDialog>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/printer_config.h"

class QLabel;
class QLineEdit;
class QPushButton;
class PrinterOnboarding;

// Opened from the printers table for a printer that is not seen at its stored address: the user
// lets the bridge search the network again, or types the address shown on the printer's screen.
// One operation runs at a time; success closes the dialog, a failure is shown under the field.
class FindPrinterDialog : public QDialog {
    Q_OBJECT
public:
    FindPrinterDialog(PrinterOnboarding& bridge, PrinterConfig printer, QWidget* parent = nullptr);

    QLineEdit* addressField() const { return _address; }
    QLabel* errorLabel() const { return _error; }
    QLabel* busyLabel() const { return _busyText; }
    QPushButton* closeButton() const { return _close; }
    QPushButton* searchButton() const { return _search; }
    QPushButton* saveButton() const { return _save; }
    // The text shown while an operation runs; none when idle.
    std::optional<QString> busyText() const { return _busy; }

    void saveAddress();
    void searchAgain();

private:
    QCoro::Task<void> runSaveAddress(QString id, QString address);
    QCoro::Task<void> runSearch(QString id);
    void begin(const QString& busyText);
    // Closes on success, else shows the failure under the field.
    void finish(const std::optional<QString>& failure);
    void apply();

    PrinterOnboarding& _bridge;
    PrinterConfig _printer;
    std::optional<QString> _busy;
    std::optional<QString> _errorText;
    QLineEdit* _address = nullptr;
    QLabel* _error = nullptr;
    QWidget* _busyRow = nullptr;
    QLabel* _busyText = nullptr;
    QPushButton* _close = nullptr;
    QPushButton* _search = nullptr;
    QPushButton* _save = nullptr;
};
