/*
 * Shows the user-visible log in a read-only text box under a version label, rebuilding the whole
 * text from AppLogger's entries each time they change.
 */
#include "ui/main_window.h"

#include "core/app_config.h"
#include "core/app_logger.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QVBoxLayout>

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Brevant Roredi"));
    resize(1100, 720);
    setMinimumSize(900, 600);
    // Centres on the current screen by offsetting the window's own centre; skipped when no screen
    // is known.
    if (auto* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Brevant Roredi v") + AppConfig::version()));
    _log = new QPlainTextEdit;
    _log->setReadOnly(true);
    layout->addWidget(_log);
    connect(&AppLogger::instance(), &AppLogger::uiEntriesChanged, this, &MainWindow::refresh);
    refresh();
}

void MainWindow::refresh() {
    // Replaces the full text on every change, joining entries with newlines.
    _log->setPlainText(AppLogger::instance().uiEntries().join(QLatin1Char('\n')));
}
