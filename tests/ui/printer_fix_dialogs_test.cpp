#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "core/manual_clock.h"
#include "ui/fake_onboarding.h"
#include "ui/pages/access_code_dialog.h"
#include "ui/pages/discover_printers_panel.h"
#include "ui/pages/find_printer_dialog.h"
#include "ui/qstring_printer.h"
#include "ui/widgets/secret_field.h"

namespace {

PrinterConfig printer(PrinterType type, std::optional<ElegooProtocol> protocol = std::nullopt) {
    PrinterConfig c;
    c.id = QStringLiteral("p1");
    c.type = type;
    c.elegooProtocol = protocol;
    c.lanSerial = QStringLiteral("01S00C000000101");
    c.ipAddress = QStringLiteral("127.0.0.20");
    return c;
}

void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Waits (in real time: the fake holds on a short timer) until `done`.
bool waitFor(const std::function<bool()>& done) {
    return QTest::qWaitFor(done, 2000);
}

struct FixDialogFixture : testing::Test {
    ManualClock manual;
    ManualClock::Scope clockScope{manual};
    FakeOnboarding bridge;
};

} // namespace

TEST_F(FixDialogFixture, SearchAgainThatFindsNothingKeepsTheDialogOpenWithAHint) {
    QPointer<FindPrinterDialog> dialog = new FindPrinterDialog(bridge, printer(PrinterType::bambu));
    dialog->show();
    bridge.holdMend = true;
    dialog->searchButton()->click();
    settle();
    // While it runs every button and the field are disabled and the busy text shows.
    EXPECT_EQ(dialog->busyText(),
              QStringLiteral("Searching the network \u2014 this takes up to a minute\u2026"));
    EXPECT_TRUE(dialog->busyLabel()->isVisibleTo(dialog));
    for (QWidget* w :
         {static_cast<QWidget*>(dialog->addressField()), static_cast<QWidget*>(dialog->closeButton()),
          static_cast<QWidget*>(dialog->searchButton()), static_cast<QWidget*>(dialog->saveButton())})
        EXPECT_FALSE(w->isEnabled());
    bridge.holdMend = false;
    ASSERT_TRUE(waitFor([&] { return !dialog->busyText(); }));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->errorLabel()->text(),
              QStringLiteral("Still not found. Check the printer is on, or enter its address below."));
    EXPECT_TRUE(dialog->saveButton()->isEnabled());
    EXPECT_EQ(bridge.calls, QStringList{QStringLiteral("searchForPrinter:p1")});

    bridge.searchFinds = true;
    dialog->searchButton()->click();
    ASSERT_TRUE(waitFor([&] { return dialog.isNull() || !dialog->isVisible(); }));
    delete dialog.data();
}

TEST_F(FixDialogFixture, SaveAddressShowsTheRefusalAndKeepsTheTypedAddress) {
    auto* dialog = new FindPrinterDialog(bridge, printer(PrinterType::bambu));
    QPointer<FindPrinterDialog> alive(dialog);
    dialog->show();
    bridge.mendRefusal =
        QStringLiteral("Nothing answered at 127.0.0.21. Check the address on the printer's screen, "
                       "and that the printer is turned on.");
    QTest::keyClicks(dialog->addressField(), QStringLiteral("127.0.0.21"));
    QTest::keyClick(dialog->addressField(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return dialog->errorLabel()->isVisibleTo(dialog); }));
    EXPECT_EQ(dialog->errorLabel()->text(), *bridge.mendRefusal);
    EXPECT_EQ(dialog->errorLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog->addressField()->text(), QStringLiteral("127.0.0.21"));
    EXPECT_EQ(bridge.calls, QStringList{QStringLiteral("setPrinterAddress:p1:127.0.0.21")});
    bridge.mendRefusal.reset();
    dialog->saveButton()->click();
    ASSERT_TRUE(waitFor([&] { return alive.isNull() || !alive->isVisible(); }));
    delete alive.data();
}

TEST_F(FixDialogFixture, AccessCodeDialogTextsFollowThePrinterKind) {
    struct Case {
        PrinterConfig config;
        QString title;
        QString caption;
        QString explanation;
    };
    const QList<Case> cases{
        {printer(PrinterType::qidi), QStringLiteral("API key required"), QStringLiteral("API key"),
         QStringLiteral(
             "The printer's Moonraker API now requires a key. Copy the API key from the printer's web page "
             "(http://127.0.0.20) settings.")},
        {printer(PrinterType::elegoo, ElegooProtocol::moonraker), QStringLiteral("API key required"),
         QStringLiteral("API key"),
         QStringLiteral(
             "The printer's Moonraker API now requires a key. Copy the API key from the printer's web page "
             "(http://127.0.0.20) settings.")},
        {printer(PrinterType::elegoo, ElegooProtocol::cc2), QStringLiteral("Access code rejected"),
         QStringLiteral("Access code"),
         QStringLiteral(
             "The printer refused the saved access code. Read the current code on the printer's LAN Only "
             "Mode screen.")},
        {printer(PrinterType::bambu), QStringLiteral("Access code rejected"), QStringLiteral("Access code"),
         QStringLiteral(
             "The printer refused the saved access code. It changes whenever Developer Mode or LAN Only "
             "Mode is toggled. Read the current code on the printer (Settings \u2192 Network / WLAN).")},
    };
    for (const Case& c : cases) {
        AccessCodeDialog dialog(bridge, c.config);
        dialog.setAttribute(Qt::WA_DeleteOnClose, false);
        EXPECT_EQ(dialog.windowTitle(), c.title);
        EXPECT_EQ(dialog.fieldCaption()->text(), c.caption);
        EXPECT_EQ(dialog.explanation()->text(), c.explanation);
        // The code is masked until the user reveals it.
        EXPECT_EQ(dialog.codeField()->edit()->echoMode(), QLineEdit::Password);
        EXPECT_FALSE(dialog.codeField()->isRevealed());
    }
}

TEST_F(FixDialogFixture, RefusedAccessCodeIsShownUnderTheFieldAndAnAcceptedOneCloses) {
    PrinterConfig config = printer(PrinterType::bambu);
    config.cloudSerial = QStringLiteral("<i>BMBU01</i>");
    auto* dialog = new AccessCodeDialog(bridge, config);
    QPointer<AccessCodeDialog> alive(dialog);
    dialog->show();
    bool shownPlain = false;
    for (QLabel* l : dialog->findChildren<QLabel*>())
        if (l->text().startsWith(QStringLiteral("<i>BMBU01</i> \u00B7 127.0.0.20")))
            shownPlain = l->textFormat() == Qt::PlainText;
    EXPECT_TRUE(shownPlain);

    bridge.holdMend = true;
    bridge.mendRefusal = QStringLiteral("Access code rejected by the printer");
    QTest::keyClicks(dialog->codeField()->edit(), QStringLiteral("87654321"));
    dialog->saveButton()->click();
    settle();
    EXPECT_TRUE(dialog->isSaving());
    EXPECT_FALSE(dialog->saveButton()->isEnabled());
    EXPECT_FALSE(dialog->cancelButton()->isEnabled());
    EXPECT_FALSE(dialog->codeField()->isEnabled());
    bridge.holdMend = false;
    ASSERT_TRUE(waitFor([&] { return !dialog->isSaving(); }));
    EXPECT_EQ(dialog->errorLabel()->text(), QStringLiteral("Access code rejected by the printer"));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->codeField()->text(), QStringLiteral("87654321"));

    bridge.mendRefusal.reset();
    dialog->saveButton()->click();
    ASSERT_TRUE(waitFor([&] { return alive.isNull() || !alive->isVisible(); }));
    EXPECT_EQ(bridge.calls, (QStringList{QStringLiteral("updateAccessCode:p1:87654321"),
                                         QStringLiteral("updateAccessCode:p1:87654321")}));
    delete alive.data();
}

TEST_F(FixDialogFixture, DiscoverPrintersShowsTheSummaryOrTheFailure) {
    DiscoverPrintersPanel panel(bridge);
    bridge.summary.found = 2;
    bridge.summary.reconnected = {{QStringLiteral("Bambu X1C (BMBU01)"), QStringLiteral("127.0.0.31")}};
    bridge.holdMend = true;
    panel.button()->click();
    settle();
    // While the bridge scans, the button waits and its progress text shows.
    EXPECT_FALSE(panel.button()->isEnabled());
    EXPECT_EQ(panel.statusLabel()->text(), QStringLiteral("Scanning local subnet\u2026"));
    bridge.holdMend = false;
    ASSERT_TRUE(waitFor([&] { return panel.button()->isEnabled(); }));
    EXPECT_EQ(panel.statusLabel()->text(),
              QStringLiteral("Found 2 printers. Reconnected Bambu X1C (BMBU01) at its new "
                             "address, 127.0.0.31."));
    EXPECT_TRUE(panel.statusLabel()->styleSheet().contains(QStringLiteral("#3DDC97")));

    bridge.summary.notFound = {QStringLiteral("Bambu A1 (BMBU02)")};
    panel.button()->click();
    ASSERT_TRUE(waitFor([&] { return panel.button()->isEnabled() && !bridge.discovering(); }));
    EXPECT_TRUE(panel.statusLabel()->styleSheet().contains(QStringLiteral("#E89B3C")))
        << "not all good: orange";

    bridge.mendRefusal = QStringLiteral("No network interface");
    panel.button()->click();
    ASSERT_TRUE(waitFor([&] { return panel.button()->isEnabled() && !bridge.discovering(); }));
    EXPECT_EQ(panel.statusLabel()->text(), QStringLiteral("Scan failed: No network interface"));
    EXPECT_EQ(bridge.calls, QStringList(3, QStringLiteral("discoverAndReconnect")));
}
