/*
 * Builds a stand-alone window that shows a start-up error and its stack. The text sits in a scroll
 * area so long stacks stay readable, and every label can be selected so the user can copy it to
 * support.
 */
#include "ui/startup_error_window.h"

#include <QFontDatabase>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QVBoxLayout>

StartupErrorWindow::StartupErrorWindow(const QString& error, const QString& stack, QWidget* parent)
    : QWidget(parent) {
    setWindowTitle(QStringLiteral("Brevant Roredi"));
    // A fixed en-US locale, independent of the system's setting.
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    resize(1100, 720);
    setStyleSheet(QStringLiteral("background:#121212; color:#E8E8E8;"));

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(0);
    auto* heading = new QLabel(QStringLiteral("Brevant Roredi could not start"));
    heading->setTextInteractionFlags(Qt::TextSelectableByMouse);
    heading->setStyleSheet(QStringLiteral("font-size:22px; font-weight:600;"));
    column->addWidget(heading);
    column->addSpacing(12);
    auto* advice = new QLabel(
        QStringLiteral("Please send this message to Brevant support, then quit and reopen the app."));
    advice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    advice->setWordWrap(true);
    column->addWidget(advice);
    column->addSpacing(24);
    auto* details = new QLabel;
    details->setTextFormat(Qt::PlainText);
    // Error and stack are separated by a blank line. Plain text format keeps the stack's
    // characters from being read as markup.
    details->setText(error + QStringLiteral("\n\n") + stack);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(12);
    details->setFont(mono);
    details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    details->setWordWrap(true);
    column->addWidget(details);
    column->addStretch(1);

    auto* scroll = new QScrollArea;
    // A resizable widget follows the viewport's width, so word wrap follows the window instead of
    // growing sideways.
    scroll->setWidgetResizable(true);
    scroll->setWidget(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}
