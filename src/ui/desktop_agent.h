#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>

#include "platform/launch_at_login.h"

class QWidget;

// The window's desktop integration: window options, the tray icon (a click shows or hides the
// window), hiding on close, and launch at login.
class DesktopAgent : public QObject {
    Q_OBJECT
public:
    explicit DesktopAgent(QObject* parent = nullptr);
    ~DesktopAgent() override;

    // The tray icon with its tool tip; without a system tray the program runs without one.
    void initialize();
    // Gives the window its size, place, minimum and title, and hides it on close instead of
    // ending the program (only while a tray icon can bring it back).
    void attachWindow(QWidget* window);
    // Shows the window and gives it the focus.
    void show();

    bool launchAtLogin() const;
    // Raises RorediError when the system refuses the change.
    void setLaunchAtLogin(bool enabled);
    // Where the setting lives; tests point it at a folder of their own.
    void setLaunchAtLoginStore(std::unique_ptr<LaunchAtLogin> store) { _login = std::move(store); }

    QSystemTrayIcon* trayIcon() const { return _tray.get(); }
    QWidget* window() const { return _window; }

    // The primary button on the tray icon: hide a visible window, else show it with focus.
    void onTrayIconMouseDown();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);

    QPointer<QWidget> _window;
    std::unique_ptr<QSystemTrayIcon> _tray;
    std::unique_ptr<LaunchAtLogin> _login;
};
