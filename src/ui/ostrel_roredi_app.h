#pragma once

#include <QObject>

#include <memory>

class AppShell;
class DesktopAgent;
class FdWatchdog;
class QApplication;
class RorediManager;

// The interface's root: the dark theme and en-US locale on the application, and the shell as the
// window that the desktop agent manages.
class OstrelRorediApp : public QObject {
    Q_OBJECT
public:
    OstrelRorediApp(QApplication& app, RorediManager& manager, FdWatchdog& watchdog, DesktopAgent& agent);
    ~OstrelRorediApp() override;

    AppShell* shell() const { return _shell.get(); }

private:
    std::unique_ptr<AppShell> _shell;
};
