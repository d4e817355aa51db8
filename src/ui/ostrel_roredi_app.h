#pragma once

#include <QObject>

#include <memory>

class AppShell;
class DesktopAgent;
class FdWatchdog;
class ManagerOnboarding;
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
    // Outlives the shell: the dialogs hold it.
    std::unique_ptr<ManagerOnboarding> _onboarding;
    std::unique_ptr<AppShell> _shell;
};
