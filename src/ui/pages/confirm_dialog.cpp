/*
 * Builds a confirmation dialog with a bold heading repeating the window title, a wrapped
 * plain-text body and a right-aligned row holding a cancel button and an action button. Cancel
 * rejects and the action accepts, so callers connect to accepted or rejected and then show the
 * dialog themselves.
 */
#include "ui/pages/confirm_dialog.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ConfirmDialog {

QDialog* create(const QString& title, const QString& text, const QString& action, QWidget* parent,
                bool destructive, const QString& cancelLabel) {
    auto* dialog = new QDialog(parent);
    // The dialog frees itself once closed, so callers must not keep the returned pointer past the
    // close.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(10);
    auto* heading = new QLabel(title);
    heading->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    column->addWidget(heading);
    auto* body = new QLabel;
    // Plain text keeps markup characters in the body from being read as rich text.
    body->setTextFormat(Qt::PlainText);
    body->setText(text);
    body->setWordWrap(true);
    body->setMinimumWidth(400);
    column->addWidget(body);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(cancelLabel);
    cancel->setObjectName(QStringLiteral("textButton"));
    auto* confirm = new QPushButton(action);
    // The object names give style sheets something to select on; only a destructive action gets
    // the "destructive" name.
    if (destructive)
        confirm->setObjectName(QStringLiteral("destructive"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    column->addLayout(buttons);
    return dialog;
}

} // namespace ConfirmDialog
