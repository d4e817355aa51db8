/*
 * Factory functions for the small widgets that dialogs are built from. Each returns a new widget
 * or layout with no parent, for the caller to place. Every text goes through plainLabel, so it
 * shows as plain text. muted and fieldError build on wrapped, which builds on plainLabel.
 */
#include "ui/widgets/dialog_texts.h"

#include "ui/widgets/clickable_label.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>

namespace DialogTexts {

QHBoxLayout* titleRow(const QPixmap& icon, const QString& title) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    // With a null pixmap the row holds only the title.
    if (!icon.isNull()) {
        auto* picture = new QLabel;
        picture->setPixmap(icon);
        row->addWidget(picture);
    }
    auto* heading = plainLabel(title);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    heading->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    // Stretch 1 gives the title all the width the icon leaves.
    row->addWidget(heading, 1);
    return row;
}

QLabel* muted(const QString& text) {
    QLabel* label = wrapped(text);
    label->setStyleSheet(QStringLiteral("color: #9A9A9A;"));
    return label;
}

QLabel* wrapped(const QString& text) {
    QLabel* label = plainLabel(text);
    label->setWordWrap(true);
    return label;
}

QLabel* fieldLabel(const QString& text) {
    QLabel* label = plainLabel(text);
    label->setStyleSheet(QStringLiteral("color: #9A9A9A; font-size: 12px;"));
    return label;
}

QLabel* fieldError() {
    QLabel* label = wrapped(QString());
    label->setObjectName(QStringLiteral("fieldError"));
    label->setStyleSheet(QStringLiteral("color: #E85D5D; font-size: 12px;"));
    // The height is capped at four lines of the label's font plus 4 px, so a long error cannot
    // keep growing the dialog.
    label->setMaximumHeight(QFontMetrics(label->font()).lineSpacing() * 4 + 4);
    // The label starts hidden, and the caller shows it once it has an error to show.
    label->hide();
    return label;
}

QProgressBar* spinner() {
    auto* bar = new QProgressBar;
    // A range of 0 to 0 makes the bar indeterminate: it animates without showing a progress value.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(36, 6);
    return bar;
}

} // namespace DialogTexts
