/*
 * Ties the application window to the desktop. initialize creates the tray icon only where a system
 * tray exists. attachWindow then sizes, titles and centres the window and filters its events;
 * while a tray icon exists, closing the window hides it and Qt no longer quits when the last
 * window closes. Tray clicks toggle visibility through onTrayIconMouseDown, and the
 * launch-at-login setting is passed through to LaunchAtLogin.
 */
#include "ui/desktop_agent.h"

#include "core/app_config.h"
#include "core/app_logger.h"
#include "ui/widgets/brand_art.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QWidget>

DesktopAgent::DesktopAgent(QObject* parent)
    : QObject(parent), _login(std::make_unique<LaunchAtLogin>(QStringLiteral("Brevant Roredi"),
                                                              QCoreApplication::applicationFilePath())) {}

// The window may outlive the agent, so its filter is removed; QPointer turns _window null if the
// window was destroyed first.
DesktopAgent::~DesktopAgent() {
    if (_window)
        _window->removeEventFilter(this);
}

void DesktopAgent::initialize() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        appLog().debug(QStringLiteral("No system tray: running without a tray icon"));
        return;
    }
    _tray = std::make_unique<QSystemTrayIcon>(BrandArt::trayIcon());
    _tray->setToolTip(QStringLiteral("Brevant Roredi v") + AppConfig::version());
    connect(_tray.get(), &QSystemTrayIcon::activated, this, &DesktopAgent::onTrayActivated);
    _tray->show();
}

void DesktopAgent::attachWindow(QWidget* window) {
    // Removing the filter from any previous window first keeps one watched window at a time;
    // nullptr only detaches.
    if (_window)
        _window->removeEventFilter(this);
    _window = window;
    if (!window)
        return;
    // Clears the full-screen, maximized and minimized states so the 1100 by 720 size and the
    // centring take effect.
    window->setWindowState(window->windowState() &
                           ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
    window->setWindowTitle(QStringLiteral("Brevant Roredi"));
    window->setMinimumSize(900, 600);
    window->resize(1100, 720);
    if (QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centres on the window's screen, else the primary one; an available area centred at (960,
        // 540) puts a 1100 by 720 window's top-left corner at (410, 180).
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    window->installEventFilter(this);
    // Must follow initialize: attaching before the tray exists leaves quit-on-last-window-closed
    // unchanged.
    if (_tray)
        QApplication::setQuitOnLastWindowClosed(false);
}

void DesktopAgent::show() {
    if (!_window)
        return;
    _window->show();
    _window->raise();
    _window->activateWindow();
}

void DesktopAgent::onTrayIconMouseDown() {
    if (!_window)
        return;
    if (_window->isVisible())
        _window->hide();
    else
        show();
}

void DesktopAgent::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // Only a plain click toggles; double clicks and context-menu requests do nothing here.
    if (reason == QSystemTrayIcon::Trigger)
        onTrayIconMouseDown();
}

bool DesktopAgent::eventFilter(QObject* watched, QEvent* event) {
    // Without a tray icon nothing could bring a hidden window back: closing then ends the program.
    if (watched == _window && event->type() == QEvent::Close && _tray) {
        event->ignore();
        _window->hide();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

bool DesktopAgent::launchAtLogin() const {
    return _login->isEnabled();
}

void DesktopAgent::setLaunchAtLogin(bool enabled) {
    _login->setEnabled(enabled);
}
