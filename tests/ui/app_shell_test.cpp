/*
 * Drives the main window end to end through the shared UI fixture, and checks the model-picker
 * dialog on its own. ShellFixture::build wires a DesktopAgent and an AppShell onto the fixture's
 * manager and makes the window active so key clicks reach it. Each shell test then follows
 * keyboard shortcuts, sidebar clicks and runtime snapshots into the selected page, the modal
 * dialogs and the printer table. The helpers find widgets by visibility and text rather than
 * through accessors, so the tests see what a user would see.
 */
#include "ui/ui_fixture.h"

#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTest>

#include <utility>

#include "ui/app_shell.h"
#include "ui/desktop_agent.h"
#include "ui/pages/model_dialog.h"
#include "ui/pages/printers_page.h"
#include "ui/widgets/cloud_status_pill.h"
#include "ui/widgets/printer_row.h"
#include "ui/widgets/printer_table.h"
#include "ui/widgets/sidebar_nav.h"

namespace {

// Returns the first QDialog child that is currently visible, or nullptr when none is showing; it
// finds only dialogs parented somewhere under `parent`.
QDialog* openDialog(QWidget* parent) {
    for (QDialog* d : parent->findChildren<QDialog*>())
        if (d->isVisible())
            return d;
    return nullptr;
}

// Matches the exact label and requires the button to be visible within `parent`, so hidden buttons
// carrying the same text are passed over; returns nullptr when nothing matches.
QPushButton* button(QWidget* parent, const QString& text) {
    for (QPushButton* b : parent->findChildren<QPushButton*>())
        if (b->text() == text && b->isVisibleTo(parent))
            return b;
    return nullptr;
}

struct ShellFixture : UiFixture {
    std::unique_ptr<DesktopAgent> agent;
    std::unique_ptr<AppShell> shell;

    // initialize() must run first because the agent and shell below are built on `manager`. The
    // launch-at-login store writes under the fixture's data directory instead of the real
    // autostart folder, and the window must be active before QTest key clicks are delivered to it.
    void build() {
        initialize();
        agent = std::make_unique<DesktopAgent>();
        agent->setLaunchAtLoginStore(
            std::make_unique<LaunchAtLogin>(QStringLiteral("Brevant Roredi"), QStringLiteral("/opt/roredi"),
                                            data.path() + QStringLiteral("/autostart")));
        shell = std::make_unique<AppShell>(*manager, manager->fdWatchdog(), *agent);
        shell->resize(1100, 720);
        shell->show();
        QApplication::setActiveWindow(shell.get());
        EXPECT_TRUE(QTest::qWaitForWindowActive(shell.get()));
    }
    // Releases the shell before the agent it was constructed with, and both before the base
    // fixture's own teardown runs.
    ~ShellFixture() override {
        shell.reset();
        agent.reset();
    }
};

} // namespace

// Ctrl+N pressed from the Tools page first jumps to Printers, then, with no stored account, shows
// the login-required dialog instead of calling the add-printer hook; its button leads on to the
// Credentials page, and the sidebar highlight follows each switch.
TEST_F(ShellFixture, CtrlNWithoutAccountAsksForCredentialsFirst) {
    build();
    shell->selectPage(AppShell::toolsPage);
    bool opened = false;
    // Replaces the real add-printer dialog with a flag, so the test can see whether the shortcut
    // reached it.
    shell->setAddPrinterDialog([&](QWidget*) { opened = true; });
    QTest::keyClick(shell.get(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(shell->selectedPage(), AppShell::printersPage);
    EXPECT_EQ(shell->sidebar()->selected(), AppShell::printersPage);
    QDialog* dialog = openDialog(shell.get());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Ostrel Cloud login required"));
    EXPECT_FALSE(opened);
    button(dialog, QStringLiteral("Open Credentials"))->click();
    EXPECT_EQ(shell->selectedPage(), AppShell::credentialsPage);
    EXPECT_EQ(shell->sidebar()->selected(), AppShell::credentialsPage);
}

// Credentials are seeded before build() so the manager starts with an account; Ctrl+N then goes
// straight to the hook and no modal dialog is shown.
TEST_F(ShellFixture, WithAnAccountCtrlNOpensTheAddPrinterDialog) {
    seed({}, Credentials{QStringLiteral("me@example.com"), QStringLiteral("2468"), QString()});
    build();
    bool opened = false;
    shell->setAddPrinterDialog([&](QWidget*) { opened = true; });
    QTest::keyClick(shell.get(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_TRUE(opened);
    EXPECT_EQ(openDialog(shell.get()), nullptr);
}

// Checks the start page, the sidebar's fixed entry order and a mouse click on an entry; the cloud
// pill starts grey and disconnected, and its summary stays equal to the manager's text after
// credentials are saved.
TEST_F(ShellFixture, StartsOnPrintersAndFollowsTheManager) {
    build();
    EXPECT_EQ(shell->selectedPage(), AppShell::printersPage);
    EXPECT_EQ(SidebarNav::entries(), (QStringList{QStringLiteral("Credentials"), QStringLiteral("Printers"),
                                                  QStringLiteral("Tools"), QStringLiteral("About / FAQ")}));
    QTest::mouseClick(shell->sidebar()->entry(AppShell::aboutPage), Qt::LeftButton);
    EXPECT_EQ(shell->selectedPage(), AppShell::aboutPage);

    EXPECT_FALSE(shell->cloudPill()->isConnected());
    EXPECT_EQ(shell->cloudPill()->dotColour(), QColor(0x9A, 0x9A, 0x9A));
    EXPECT_EQ(shell->cloudPill()->summary(), manager->cloudStatusSummary());
    runTask(manager->saveCredentials(
        Credentials{QStringLiteral("me@example.com"), QStringLiteral("2468"), QString()}));
    EXPECT_EQ(shell->cloudPill()->summary(), manager->cloudStatusSummary()) << "follows changed()";
    EXPECT_TRUE(shell->cloudPill()->summary().contains(QStringLiteral("no printers added yet")));
}

TEST_F(ShellFixture, PrintersPageFollowsRuntimeChangesInPlace) {
    // Two printers are seeded with empty credentials, so both exist but have no account.
    seed({printer(QStringLiteral("a"), QStringLiteral("01S00C000000001")),
          printer(QStringLiteral("b"), QStringLiteral("01S00C000000002"))},
         Credentials{});
    build();
    auto* page = static_cast<PrintersPage*>(shell->page(AppShell::printersPage));
    // Waits until the manager has created one adapter for each seeded printer, so a row exists for
    // "a" and its adapter can be fed.
    ASSERT_TRUE(waitUntil([&] { return adapters.size() == 2; }));
    PrinterRow* rowA = page->table()->rowFor(QStringLiteral("a"));
    ASSERT_NE(rowA, nullptr);
    PrinterRuntimeState state;
    state.state = RorediConnectionState::lanOnly;
    state.developerMode = false;
    // A LAN-only snapshot with developer mode off should surface as the "Enable Dev Mode" chip on
    // a's row.
    adapters[QStringLiteral("a")]->sendSnapshot(state);
    ASSERT_TRUE(waitUntil([&] { return manager->runtimeFor(QStringLiteral("a")).lanConnected; }));
    ASSERT_TRUE(waitUntil([&] { return manager->runtimeFor(QStringLiteral("a")).developerMode == false; }));
    // Changes that follow a redraw closely are drawn together once the interval is over.
    advanceWithEvents(manual, PrintersPage::refreshInterval);
    // The same row object must still be there, so the table updated the row in place rather than
    // rebuilding it.
    EXPECT_EQ(page->table()->rowFor(QStringLiteral("a")), rowA);
    bool devModeChip = false;
    for (QPushButton* b : rowA->findChildren<QPushButton*>())
        devModeChip |= b->text() == QStringLiteral("Enable Dev Mode") && b->isVisibleTo(rowA);
    EXPECT_TRUE(devModeChip);
    // Without an account both printers wait for credentials.
    EXPECT_EQ(page->table()->summaryText(), QStringLiteral("0 online, 2 need attention, 0 offline"));
    // Without an account the red notice offers the Credentials page.
    button(page, QStringLiteral("Open Credentials"))->click();
    EXPECT_EQ(shell->selectedPage(), AppShell::credentialsPage);
}

// Shows the fallback to the family default: the stored Qidi model is not one of the choices, so
// "Qidi Q1 Pro" is preselected. The Elegoo choices depend on the protocol, with Moonraker listing
// a Neptune first and the default listing only the two Centauri models.
TEST(ModelDialog, PreselectsTheStoredModelOrTheFamilyDefault) {
    PrinterConfig qidi;
    qidi.type = PrinterType::qidi;
    qidi.model = QStringLiteral("Some Other Printer");
    EXPECT_EQ(ModelDialog::preselectedFor(qidi), QStringLiteral("Qidi Q1 Pro"));
    PrinterConfig neptune;
    neptune.type = PrinterType::elegoo;
    neptune.elegooProtocol = ElegooProtocol::moonraker;
    EXPECT_EQ(ModelDialog::choicesFor(neptune).first(), QStringLiteral("Elegoo Neptune 4"));
    PrinterConfig carbon;
    carbon.type = PrinterType::elegoo;
    EXPECT_EQ(ModelDialog::choicesFor(carbon), (QStringList{QStringLiteral("Elegoo Centauri Carbon"),
                                                            QStringLiteral("Elegoo Centauri Carbon 2")}));
    PrinterConfig none;
    none.type = PrinterType::prusa;
    ModelDialog dialog(none);
    EXPECT_EQ(dialog.choice(), QStringLiteral("Prusa MK4"));
}

// The button row reads "Cancel" (a text button) then "Save", like every other dialog, and each
// button closes the dialog with its own result.
TEST(ModelDialog, CancelThenSave) {
    PrinterConfig printer;
    printer.type = PrinterType::bambu;
    // Each pass builds a fresh dialog, because clicking either button closes it with that button's
    // result.
    for (const auto& [label, result] : {std::pair{QStringLiteral("Cancel"), int(QDialog::Rejected)},
                                        std::pair{QStringLiteral("Save"), int(QDialog::Accepted)}}) {
        ModelDialog dialog(printer);
        dialog.show();
        // Forces the layout to run so the buttons have real positions before their x coordinates
        // are compared.
        dialog.layout()->activate();
        QStringList shown;
        QPushButton* target = nullptr;
        for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
            shown.append(b->text());
            if (b->text() == label)
                target = b;
        }
        ASSERT_EQ(shown, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Save")}));
        // findChildren returns the buttons in creation order, so the first one must be the
        // text-styled Cancel and must sit to the left of Save.
        EXPECT_EQ(dialog.findChildren<QPushButton*>().first()->objectName(), QStringLiteral("textButton"));
        EXPECT_LT(dialog.findChildren<QPushButton*>()[0]->x(), dialog.findChildren<QPushButton*>()[1]->x());
        ASSERT_NE(target, nullptr);
        target->click();
        EXPECT_EQ(dialog.result(), result) << label.toStdString();
    }
}
