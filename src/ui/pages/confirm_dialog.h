#pragma once

#include <QString>

class QDialog;
class QWidget;

// A question with a cancel button ("Cancel" unless named) and one action button; accepted on the action. Not
// yet shown; deleted on close.
namespace ConfirmDialog {

QDialog* create(const QString& title, const QString& text, const QString& action, QWidget* parent,
                bool destructive = false, const QString& cancel = QStringLiteral("Cancel"));

} // namespace ConfirmDialog
