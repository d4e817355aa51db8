/*
 * Builds the window frame from top to bottom: the header with logo, version and cloud pill, the
 * resource banner, then the sidebar beside a stack of four pages. The pages are added in the order
 * of the Page enum, so a Page value is also a stack index. Sidebar clicks, the banner and page
 * callbacks all go through selectPage, which keeps the stack and the sidebar selection in step.
 * The pill refreshes on every manager change. startAddPrinter opens the add-printer dialog only
 * after setOnboarding or setAddPrinterDialog has installed an opener.
 */
#include "ui/app_shell.h"

#include "core/app_config.h"
#include "services/roredi_manager.h"
#include "ui/pages/about_page.h"
#include "ui/pages/add_printer_dialog.h"
#include "ui/pages/credentials_page.h"
#include "ui/pages/printer_notice_dialogs.h"
#include "ui/pages/printers_page.h"
#include "ui/pages/tools_page.h"
#include "ui/widgets/brand_art.h"
#include "ui/widgets/cloud_status_pill.h"
#include "ui/widgets/resource_banner.h"
#include "ui/widgets/sidebar_nav.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

AppShell::AppShell(RorediManager& manager, FdWatchdog& watchdog, DesktopAgent& agent, QWidget* parent)
    : QWidget(parent), _manager(manager) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QFrame;
    header->setObjectName(QStringLiteral("header"));
    header->setStyleSheet(
        QStringLiteral("QFrame#header { background: #181818; border-bottom: 1px solid #2A2A2A; }"
                       "QFrame#header QLabel { background: transparent; }"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 10, 16, 10);
    headerRow->setSpacing(10);
    auto* logo = new QLabel;
    logo->setPixmap(BrandArt::logo(QSize(96, 24)));
    headerRow->addWidget(logo);
    auto* version = new QLabel(QStringLiteral("v") + AppConfig::version());
    version->setObjectName(QStringLiteral("muted"));
    headerRow->addWidget(version);
    headerRow->addStretch(1);
    _pill = new CloudStatusPill;
    headerRow->addWidget(_pill);
    column->addWidget(header);

    // The banner's action jumps to the Tools page.
    column->addWidget(new ResourceBanner(watchdog, [this] { selectPage(toolsPage); }));

    auto* body = new QHBoxLayout;
    body->setSpacing(0);
    _sidebar = new SidebarNav(printersPage, [this](int index) { selectPage(index); });
    body->addWidget(_sidebar);
    auto* divider = new QFrame;
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFixedWidth(1);
    body->addWidget(divider);
    _pages = new QStackedWidget;
    // The order of these adds must stay credentials, printers, tools, about to match indices 0 to
    // 3 of Page; page() and the casts in setOnboarding rely on it.
    _pages->addWidget(new CredentialsPage(manager, [this] { startAddPrinter(); }));
    _pages->addWidget(new PrintersPage(
        manager, [this] { startAddPrinter(); }, [this] { selectPage(credentialsPage); }));
    _pages->addWidget(new ToolsPage(manager, agent));
    _pages->addWidget(new AboutPage);
    _pages->setCurrentIndex(printersPage);
    body->addWidget(_pages, 1);
    column->addLayout(body, 1);

    auto* addShortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+N")), this);
    // With WindowShortcut, Ctrl+N fires whenever the shell's window is active, whichever page has
    // the focus.
    addShortcut->setContext(Qt::WindowShortcut);
    connect(addShortcut, &QShortcut::activated, this, &AppShell::startAddPrinter);
    connect(&manager, &RorediManager::changed, this, &AppShell::refresh);
    // Sets the pill once at start, before the first change signal arrives.
    refresh();
}

int AppShell::selectedPage() const {
    return _pages->currentIndex();
}

QWidget* AppShell::page(int index) const {
    return _pages->widget(index);
}

// Both the stack and the sidebar are set, so a jump made from code, such as the banner's, also
// moves the sidebar highlight.
void AppShell::selectPage(int index) {
    _pages->setCurrentIndex(index);
    _sidebar->setSelected(index);
}

void AppShell::refresh() {
    _pill->setStatus(_manager.connected(), _manager.cloudStatusSummary());
}

void AppShell::setOnboarding(PrinterOnboarding& bridge) {
    // The static_casts depend on the page order set in the constructor.
    static_cast<PrintersPage*>(page(printersPage))->setOnboarding(&bridge);
    static_cast<ToolsPage*>(page(toolsPage))->setOnboarding(bridge);
    PrinterOnboarding* b = &bridge;
    // The opener captures a pointer to the bridge, so the bridge must outlive the shell; each call
    // opens a new dialog parented to the given widget.
    setAddPrinterDialog([b](QWidget* parent) { (new AddPrinterDialog(*b, parent))->open(); });
}

void AppShell::startAddPrinter() {
    selectPage(printersPage);
    // With cloud credentials the dialog opens only if an opener has been set; otherwise nothing
    // happens beyond the page switch.
    if (_manager.hasCloudCredentials()) {
        if (_openAddPrinter)
            _openAddPrinter(this);
        return;
    }
    // Without credentials, accepting the notice leads to the Credentials page.
    QDialog* dialog = PrinterNoticeDialogs::loginRequired(this);
    connect(dialog, &QDialog::accepted, this, [this] { selectPage(credentialsPage); });
    dialog->open();
}
