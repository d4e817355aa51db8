/*
 * Pairs a line edit with a checkable tool button so a secret stays masked until the button is
 * toggled. The button's toggled signal drives setRevealed(), which is also the public way to
 * change the state. It sets the echo mode, the button's label and its tooltip together, so a click
 * and a programmatic call end in the same state.
 */
#include "ui/widgets/secret_field.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

SecretField::SecretField(const QString& placeholder, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    _edit = new QLineEdit;
    _edit->setPlaceholderText(placeholder);
    _edit->setEchoMode(QLineEdit::Password);
    // These hints ask input methods not to show, remember or predict what is typed.
    _edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    row->addWidget(_edit, 1);
    _reveal = new QToolButton;
    _reveal->setCheckable(true);
    _reveal->setCursor(Qt::PointingHandCursor);
    _reveal->setStyleSheet(
        QStringLiteral("QToolButton { background: #1E1E1E; color: #9A9A9A; border: 1px solid "
                       "#2A2A2A; border-radius: 6px; padding: 6px 10px; }"
                       "QToolButton:checked { color: #4DA3FF; }"));
    connect(_reveal, &QToolButton::toggled, this, &SecretField::setRevealed);
    row->addWidget(_reveal);
    // Gives the button its first label; the button starts unchecked, so the guard at the end
    // leaves it alone.
    setRevealed(false);
}

QString SecretField::text() const {
    return _edit->text();
}

void SecretField::setText(const QString& text) {
    _edit->setText(text);
}

bool SecretField::isRevealed() const {
    // Reads the state from the echo mode, not the button, so setting the echo mode directly on
    // edit() changes what this reports.
    return _edit->echoMode() == QLineEdit::Normal;
}

void SecretField::setRevealed(bool revealed) {
    _edit->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
    _reveal->setText(revealed ? QStringLiteral("Hide") : QStringLiteral("Show"));
    _reveal->setToolTip(revealed ? QStringLiteral("Hide") : QStringLiteral("Show"));
    // Guards against a loop: setChecked emits toggled, which calls back here, but on that second
    // call the states already match.
    if (_reveal->isChecked() != revealed)
        _reveal->setChecked(revealed);
}
