#pragma once

#include <QPixmap>
#include <QString>

class QHBoxLayout;
class QLabel;
class QProgressBar;

// The pieces the printer dialogs are made of. Every text is plain: names and serials that
// printers announce are never read as markup.
namespace DialogTexts {

// An icon and the dialog's title in the heading font.
QHBoxLayout* titleRow(const QPixmap& icon, const QString& title);
QLabel* muted(const QString& text);
QLabel* wrapped(const QString& text);
// The small caption above a text field.
QLabel* fieldLabel(const QString& text);
// A field's error: red, wrapped, at most four lines; hidden while empty.
QLabel* fieldError();
// A small indeterminate progress bar shown while an operation runs.
QProgressBar* spinner();

} // namespace DialogTexts
