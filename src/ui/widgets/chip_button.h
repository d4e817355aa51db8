#pragma once

#include <QColor>
#include <QPushButton>

// A small rounded button in a status colour, offering the fix a printer's state calls for.
class ChipButton : public QPushButton {
    Q_OBJECT
public:
    ChipButton(const QString& text, const QColor& colour, const QString& toolTip, QWidget* parent = nullptr);
    void setColour(const QColor& colour);
    QColor colour() const { return _colour; }

private:
    QColor _colour;
};
