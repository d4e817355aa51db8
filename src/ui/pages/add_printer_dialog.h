#pragma once

#include <QDialog>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "ui/pages/add_printer_state.h"
#include "ui/pages/printer_onboarding.h"

class PrinterOnboarding;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QWidget;
class SecretField;

// The wizard that adds one printer at a time: choose a brand, find the printer (a LAN scan or a
// typed address), give its LAN credential, confirm its model, and register it. All network work
// goes through the bridge; nothing is stored here. The steps' contents are built by
// AddPrinterSteps from the state; the text fields live as long as the dialog and move between
// steps, so typing never loses focus.
class AddPrinterDialog : public QDialog {
    Q_OBJECT
public:
    explicit AddPrinterDialog(PrinterOnboarding& bridge, QWidget* parent = nullptr);
    ~AddPrinterDialog() override;

    const AddPrinterState& state() const { return _state; }
    PrinterOnboarding& bridge() const { return _bridge; }
    QLineEdit* ipField() const { return _ip; }
    QLineEdit* serialField() const { return _serial; }
    SecretField* credentialField() const { return _credential; }
    QLineEdit* usernameField() const { return _username; }
    QLabel* stepCaption() const { return _caption; }
    QLabel* stepTitle() const { return _stepTitle; }
    QLabel* notice() const { return _notice; }
    QPushButton* cancelButton() const { return _cancel; }
    QPushButton* backButton() const { return _back; }
    QPushButton* nextButton() const { return _next; }
    QPushButton* registerButton() const { return _register; }
    QPushButton* registerAnotherButton() const { return _registerAnother; }
    QWidget* body() const { return _body; }

    // The wizard's actions (buttons of the steps and of the frame).
    void chooseBrand(PrinterType brand);
    void next();
    void back();
    void scan();
    void cancelScan();
    void checkIp();
    void selectDevice(const QString& deviceKey);
    void lookupSerial();
    void useSavedCredential();
    void pickModel(const QString& model);
    void pickKlipperModel(const QString& model);
    void registerPrinter(bool addAnother);
    void setHelpExpanded(bool expanded) { _helpExpanded = expanded; }
    bool helpExpanded() const { return _helpExpanded; }

    // Asks before discarding what the user did; closing in any way cancels a running scan.
    void reject() override;
    void done(int result) override;

protected:
    // Enter submits the field it was typed in (or presses the focused button), never the dialog's
    // default button.
    void keyPressEvent(QKeyEvent* event) override;

public:
    // While a scan shows progress, the bar and the text the steps built (updated without a redraw).
    void setScanProgressWidgets(QProgressBar* bar, QLabel* text);

private:
    QCoro::Task<void> runScan(std::optional<PrinterType> brand, std::optional<QString> secret, QString user);
    QCoro::Task<void> runCheckIp(QString ip, std::optional<PrinterType> brand, std::optional<QString> secret,
                                 QString user);
    QCoro::Task<void> runLookup(QString secret, QString key, QString user);
    QCoro::Task<void> runRegister(AddPrinterRequest request, QString title, bool addAnother);
    QCoro::Task<void> checkSavedCredential(bool offerReuse);
    void applyDeviceSelection(const DiscoveredDevice& device);
    void offerReuse(const SavedLanCredential& saved);
    void reuse(const SavedLanCredential& saved, const QString& verb);
    void onBridgeChanged();
    void onFieldEdited();
    void readBridge();
    QString bodySignature() const;
    // Rebuilds the step's contents and the frame.
    void render();
    // Buttons, captions and the live parts that follow typing and progress.
    void refreshFrame();
    void showNotice(const QString& text);

    PrinterOnboarding& _bridge;
    AddPrinterState _state;
    bool _helpExpanded = false;
    bool _closing = false;
    QString _renderedSignature;
    QLabel* _caption = nullptr;
    QLabel* _stepTitle = nullptr;
    QWidget* _segments = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _body = nullptr;
    QLineEdit* _ip = nullptr;
    QLineEdit* _serial = nullptr;
    SecretField* _credential = nullptr;
    QLineEdit* _username = nullptr;
    QPointer<QProgressBar> _scanBar;
    QPointer<QLabel> _scanText;
    QLabel* _notice = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _back = nullptr;
    QPushButton* _next = nullptr;
    QPushButton* _registerAnother = nullptr;
    QPushButton* _register = nullptr;
    Timer _noticeTimer;
    // Counts saved-credential look-ups, so that only the latest one is applied.
    quint64 _savedLookups = 0;
};

// Builds the contents of the wizard's current step.
namespace AddPrinterSteps {
QWidget* build(AddPrinterDialog& dialog);
}
