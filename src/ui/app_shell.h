#pragma once

#include <QWidget>

#include <functional>

class CloudStatusPill;
class DesktopAgent;
class FdWatchdog;
class PrinterOnboarding;
class QStackedWidget;
class RorediManager;
class SidebarNav;

// The frame of the window: the header with logo, version and cloud status, the sidebar with the
// four pages, and the selected page. Ctrl+N anywhere opens the add-printer flow.
class AppShell : public QWidget {
    Q_OBJECT
public:
    enum Page { credentialsPage = 0, printersPage = 1, toolsPage = 2, aboutPage = 3 };

    AppShell(RorediManager& manager, FdWatchdog& watchdog, DesktopAgent& agent, QWidget* parent = nullptr);

    int selectedPage() const;
    void selectPage(int index);
    QWidget* page(int index) const;
    CloudStatusPill* cloudPill() const { return _pill; }
    SidebarNav* sidebar() const { return _sidebar; }

    // Shows the Printers page, then the add-printer dialog with a complete account, else the
    // "Ostrel Cloud login required" dialog.
    void startAddPrinter();
    // Opens the add-printer dialog over the window.
    void setAddPrinterDialog(std::function<void(QWidget*)> open) { _openAddPrinter = std::move(open); }
    // The bridge behind the printer dialogs and "Discover Printers"; also makes the add-printer
    // dialog the one Ctrl+N opens.
    void setOnboarding(PrinterOnboarding& bridge);

private:
    void refresh();

    RorediManager& _manager;
    CloudStatusPill* _pill = nullptr;
    SidebarNav* _sidebar = nullptr;
    QStackedWidget* _pages = nullptr;
    std::function<void(QWidget*)> _openAddPrinter;
};
