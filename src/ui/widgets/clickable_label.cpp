/*
 * Makes labels that show their text as plain text: a clickable one that emits clicked on a
 * primary-button release inside its bounds, and two helpers that build a plain QLabel or a
 * SharedSizeLabel.
 */
#include "ui/widgets/clickable_label.h"

#include <QMouseEvent>

// The base gets an empty text and the real text is set after the format, so the text is only ever
// set under PlainText.
ClickableLabel::ClickableLabel(const QString& text, QWidget* parent) : SharedSizeLabel(QString(), parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setCursor(Qt::PointingHandCursor);
}

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event) {
    // A press dragged off the label and released outside it does not count as a click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
    SharedSizeLabel::mouseReleaseEvent(event);
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel* sharedPlainLabel(const QString& text, QWidget* parent) {
    auto* label = new SharedSizeLabel(QString(), parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}
