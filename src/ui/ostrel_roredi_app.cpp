/*
 * Builds the interface in a fixed order: the theme, the onboarding bridge, the shell, the bridge
 * hooked into the shell, the en-US locale, and last the shell handed to the desktop agent as its
 * window.
 */
#include "ui/ostrel_roredi_app.h"

#include "ui/app_shell.h"
#include "ui/desktop_agent.h"
#include "ui/pages/manager_onboarding.h"
#include "ui/widgets/app_theme.h"

#include <QApplication>

OstrelRorediApp::OstrelRorediApp(QApplication& app, RorediManager& manager, FdWatchdog& watchdog,
                                 DesktopAgent& agent) {
    AppTheme::apply(app);
    _onboarding = std::make_unique<ManagerOnboarding>(manager);
    _shell = std::make_unique<AppShell>(manager, watchdog, agent);
    _shell->setOnboarding(*_onboarding);
    _shell->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    agent.attachWindow(_shell.get());
}

// Defined here, where ManagerOnboarding and AppShell are complete types, so unique_ptr can delete
// them; members go in reverse order, the shell before the onboarding.
OstrelRorediApp::~OstrelRorediApp() = default;
