/*
 * Applies the dark look: a style sheet for all widgets plus a palette for the colours Qt takes
 * from the palette instead. Most hex values in the sheet match the AppTheme constants, for example
 * #121212 for background, #1E1E1E for surface and #4DA3FF for accent. Object-name selectors such
 * as card, muted, pageTitle and textButton style widgets that the pages tag with setObjectName.
 */
#include "ui/widgets/app_theme.h"

#include <QApplication>
#include <QLocale>
#include <QPalette>
#include <QStyleFactory>

namespace AppTheme {

// The raw string literal holds the whole sheet; a selector added here applies to every widget in
// the application that matches it.
QString styleSheet() {
    return QStringLiteral(R"(
QWidget { background: #121212; color: #E8E8E8; font-size: 13px; }
QDialog { background: #1A1A1A; border: 1px solid #3A3A3A; }
QDialog QLabel { background: transparent; }
QToolTip { background: #1E1E1E; color: #E8E8E8; border: 1px solid #2A2A2A; padding: 4px; }
QLineEdit, QPlainTextEdit, QComboBox {
    background: #1E1E1E; border: 1px solid #2A2A2A; border-radius: 6px; padding: 6px 8px;
    selection-background-color: #4DA3FF;
}
QLineEdit:focus, QComboBox:focus { border-color: #4DA3FF; }
QComboBox QAbstractItemView {
    background: #1E1E1E; color: #E8E8E8; border: 1px solid #2A2A2A;
    selection-background-color: #4DA3FF; selection-color: #0B1A2A;
}
QLineEdit:disabled { color: #9A9A9A; }
QPushButton {
    background: #4DA3FF; color: #0B1A2A; border: none; border-radius: 6px; padding: 7px 14px;
    font-weight: 600;
}
QPushButton:hover { background: #6AB3FF; }
QPushButton:disabled { background: #2A2A2A; color: #6A6A6A; }
QPushButton[flat="true"], QPushButton#textButton {
    background: transparent; color: #4DA3FF; border: 1px solid #2A2A2A;
}
QPushButton#destructive { background: #E85D5D; color: #1A0B0B; }
QFrame#card { background: #1A1A1A; border: 1px solid #2A2A2A; border-radius: 10px; }
QFrame#card QLabel, QFrame#card QCheckBox { background: transparent; }
QFrame#divider { background: #2A2A2A; }
QLabel#muted { color: #9A9A9A; }
QLabel#pageTitle { font-size: 20px; font-weight: 600; }
QScrollArea { border: none; }
QScrollBar:vertical { background: #121212; width: 10px; }
QScrollBar::handle:vertical { background: #2A2A2A; border-radius: 5px; min-height: 24px; }
QScrollBar:horizontal { background: #121212; height: 10px; }
QScrollBar::handle:horizontal { background: #2A2A2A; border-radius: 5px; min-width: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QCheckBox::indicator {
    width: 34px; height: 18px; border-radius: 10px; background: #2A2A2A; border: 1px solid #4A4A4A;
}
QCheckBox::indicator:checked { background: #4DA3FF; border-color: #4DA3FF; }
)");
}

void apply(QApplication& app) {
    // Fusion is Qt's built-in platform-neutral style, so the style sheet and palette are drawn on
    // the same base on every platform.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, surface);
    p.setColor(QPalette::AlternateBase, background);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, mutedText);
    p.setColor(QPalette::Button, surface);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, accent);
    // Selected text is painted in the background colour, which makes it dark on the accent
    // highlight.
    p.setColor(QPalette::HighlightedText, background);
    p.setColor(QPalette::ToolTipBase, surface);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Link, accent);
    app.setPalette(p);
    // The style sheet is applied after the palette; its rules override the palette where both set
    // a colour.
    app.setStyleSheet(styleSheet());
    // Makes en-US the default locale for any later QLocale, whatever the system's settings.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

} // namespace AppTheme
