#pragma once

#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class RorediManager;
class SecretField;

// The Ostrel Cloud account (e-mail and PIN) that registers printers. Saving restarts every
// printer's bridge; changing a stored account with printers asks first.
class CredentialsPage : public QWidget {
    Q_OBJECT
public:
    CredentialsPage(RorediManager& manager, std::function<void()> onAddPrinter, QWidget* parent = nullptr);

    QLineEdit* emailField() const { return _email; }
    SecretField* pinField() const { return _pin; }
    QPushButton* saveButton() const { return _save; }
    QFrame* savedPanel() const { return _savedPanel; }
    QLabel* messageBar() const { return _message; }
    bool isSaving() const { return _saving; }

    // The save button's action: asks when needed, then saves.
    void submit();

private:
    bool hasStoredCredentials() const;
    bool canSave() const;
    bool isDirty() const;
    void updateButton();
    void edited();
    QCoro::Task<void> save();

    RorediManager& _manager;
    std::function<void()> _onAddPrinter;
    QLineEdit* _email = nullptr;
    SecretField* _pin = nullptr;
    QPushButton* _save = nullptr;
    QFrame* _savedPanel = nullptr;
    QLabel* _savedNext = nullptr;
    QPushButton* _savedAdd = nullptr;
    QLabel* _message = nullptr;
    QString _savedEmail;
    QString _savedPin;
    bool _saving = false;
    bool _justSaved = false;
};
