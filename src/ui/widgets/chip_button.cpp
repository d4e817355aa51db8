/*
 * Draws a push button as an outlined chip whose text and border share one colour. The constructor
 * sets the tooltip and pointing cursor, keeps keyboard focus off the button and applies the first
 * style; later colour changes restyle it only when the colour differs.
 */
#include "ui/widgets/chip_button.h"

ChipButton::ChipButton(const QString& text, const QColor& colour, const QString& toolTip, QWidget* parent)
    : QPushButton(text, parent) {
    setToolTip(toolTip);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setColour(colour);
}

void ChipButton::setColour(const QColor& colour) {
    // The empty style sheet check stops the first call from returning early when the requested
    // colour equals the default _colour.
    if (colour == _colour && !styleSheet().isEmpty())
        return;
    _colour = colour;
    const QString c = colour.name();
    setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1;"
                                 " border-radius: 7px; padding: 1px 8px; font-size: 11px; font-weight: 600; }"
                                 "QPushButton:hover { background: #222222; }")
                      .arg(c));
}
