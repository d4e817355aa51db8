#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

// A text field for a PIN, access code, password or API key: masked until the user presses the
// reveal button.
class SecretField : public QWidget {
    Q_OBJECT
public:
    explicit SecretField(const QString& placeholder = QString(), QWidget* parent = nullptr);

    QLineEdit* edit() const { return _edit; }
    QToolButton* revealButton() const { return _reveal; }
    QString text() const;
    void setText(const QString& text);
    bool isRevealed() const;
    void setRevealed(bool revealed);

private:
    QLineEdit* _edit = nullptr;
    QToolButton* _reveal = nullptr;
};
