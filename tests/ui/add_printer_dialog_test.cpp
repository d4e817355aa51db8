/*
 * Drives the add-printer wizard as a user would, through clicks, typing and key presses, against a
 * FakeOnboarding bridge. Before open(), each test sets the bridge's scripted devices, configured
 * printers and refusals. The helpers build DiscoveredDevice values and find the current step's
 * buttons, labels and status text under the dialog's body. Interactions go through the fixture's
 * click() and type(), which then settle() the event loop so step changes and deferred deletions
 * finish before the next check. Results are read from the dialog's widgets and state and from the
 * call strings the bridge records, such as the addPrinter line with address, serial, code and
 * model.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "core/manual_clock.h"
#include "support/coro_test.h"
#include "ui/fake_onboarding.h"
#include "ui/pages/add_printer_dialog.h"
#include "ui/qstring_printer.h"
#include "ui/widgets/secret_field.h"

namespace {

// Fills only the fields the tests read; every other field keeps its default, and an absent model
// stays nullopt.
DiscoveredDevice device(PrinterType type, const QString& ip, const QString& serial,
                        std::optional<QString> model = std::nullopt, const QString& name = QString()) {
    DiscoveredDevice d;
    d.type = type;
    d.ip = ip;
    d.serial = serial;
    d.model = std::move(model);
    d.name = name;
    return d;
}

// Returns the first push button with exactly this text that would be visible with its parent,
// skipping hidden ones. It returns null when none matches, which click() then reports as a
// failure.
QPushButton* button(QWidget* parent, const QString& text) {
    for (QPushButton* b : parent->findChildren<QPushButton*>())
        if (b->text() == text && b->isVisibleTo(parent))
            return b;
    return nullptr;
}

// A button of the current step (earlier steps' contents are deleted later).
QPushButton* named(AddPrinterDialog* dialog, const QString& objectName) {
    // Null when the current step has no button of that object name.
    return dialog->body()->findChild<QPushButton*>(objectName);
}

// Visible plain texts of the step's contents, in widget order.
QStringList bodyTexts(AddPrinterDialog* dialog) {
    // Hidden and empty labels are skipped, so a text counts only when the current step shows it.
    QStringList texts;
    for (QLabel* l : dialog->body()->findChildren<QLabel*>())
        if (l->isVisibleTo(dialog) && !l->text().isEmpty())
            texts << l->text();
    return texts;
}

QString statusMessage(AddPrinterDialog* dialog) {
    // Empty when the step has no label named statusMessage.
    auto* label = dialog->body()->findChild<QLabel*>(QStringLiteral("statusMessage"));
    return label ? label->text() : QString();
}

// The dialog opened for real (shown, deleted on close) with a bridge the test scripts.
struct AddPrinterFixture : testing::Test {
    // clockScope is built from manual, so it is declared after it; members are destroyed in
    // reverse, which ends the scope before the clock goes.
    ManualClock manual;
    ManualClock::Scope clockScope{manual};
    FakeOnboarding bridge;
    // The QPointer turns null once the dialog deletes itself on close, which the tests check with
    // isNull().
    QPointer<AddPrinterDialog> dialog;

    void open() {
        // The dialog has no parent: the test holds it until it closes itself or the fixture's
        // destructor deletes it.
        dialog = new AddPrinterDialog(bridge);
        dialog->show();
        QCoreApplication::processEvents();
    }
    void settle() {
        // Several rounds are needed because one event can post another: a click may queue a step
        // change whose old widgets are then deleteLater()ed. The explicit DeferredDelete send
        // makes those deletions take effect within the round.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    void click(QPushButton* b) {
        // A failed ASSERT here returns only from this helper. The test itself carries on, with the
        // failure recorded and the button's text named.
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(b->isEnabled()) << b->text().toStdString();
        b->click();
        settle();
    }
    void type(QLineEdit* field, const QString& text) {
        field->setFocus();
        // Selecting all first makes the keystrokes replace the field's text, so a second serial
        // overwrites the first instead of being appended to it.
        field->selectAll();
        QTest::keyClicks(field, text);
        settle();
    }
    ~AddPrinterFixture() override {
        // Deleting a null pointer does nothing, so this works whether or not the dialog already
        // closed itself. The flush then runs any deletions it had queued.
        delete dialog.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

} // namespace

TEST_F(AddPrinterFixture, BambuPrinterIsFoundCompletedAndRegistered) {
    const DiscoveredDevice known = device(PrinterType::bambu, QStringLiteral("127.0.0.5"),
                                          QStringLiteral("01S00C000000101"), QStringLiteral("X1C"));
    const DiscoveredDevice placeholder = device(PrinterType::bambu, QStringLiteral("127.0.0.6"),
                                                QStringLiteral("unknown-127.0.0.6"), QStringLiteral("P1S"));
    bridge.configured << PrinterConfig{};
    bridge.configured[0].id = QStringLiteral("old");
    bridge.configured[0].lanSerial = known.serial;
    bridge.configured[0].ipAddress = QStringLiteral("127.0.0.9");
    bridge.onNetwork = {known, placeholder};
    open();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Add Printer"));
    EXPECT_EQ(dialog->stepTitle()->text(), QStringLiteral("Choose a brand"));

    click(named(dialog, QStringLiteral("brand:bambu")));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Add Bambu Lab Printer"));
    EXPECT_EQ(dialog->stepCaption()->text(), QStringLiteral("STEP 2 OF 4"));
    EXPECT_EQ(dialog->stepTitle()->text(), QStringLiteral("Find your printer"));
    click(named(dialog, QStringLiteral("scanNetwork")));
    // The configured printer (same LAN serial) is not offered; the other one is selected.
    EXPECT_EQ(statusMessage(dialog),
              QStringLiteral("Found 1 printer. Select the one you want, then continue."));
    EXPECT_EQ(dialog->state().selectedKey, std::optional(placeholder.deviceKey()));
    EXPECT_EQ(dialog->body()->findChildren<QRadioButton*>().size(), 1);
    EXPECT_EQ(dialog->body()->findChildren<QRadioButton*>()[0]->text(), QStringLiteral("Bambu P1S"));
    // The placeholder serial is not printed; the row shows the address and a note instead.
    EXPECT_TRUE(bodyTexts(dialog).contains(QStringLiteral("127.0.0.6 \u2022 serial not found yet")));

    click(dialog->nextButton());
    EXPECT_EQ(dialog->stepTitle()->text(), QStringLiteral("Enter LAN access code"));
    // The access code is masked until revealed.
    EXPECT_EQ(dialog->credentialField()->edit()->echoMode(), QLineEdit::Password);
    type(dialog->credentialField()->edit(), QStringLiteral("12345678"));
    EXPECT_FALSE(dialog->nextButton()->isEnabled()) << "a placeholder serial cannot be registered";
    EXPECT_TRUE(bodyTexts(dialog).contains(QStringLiteral("Look up or enter a valid serial to continue.")));
    // Each type() replaces the serial field's text, and only the third value lets Next through.
    type(dialog->serialField(), QStringLiteral("BMBU00001234"));
    EXPECT_FALSE(dialog->nextButton()->isEnabled()) << "an Ostrel Cloud id is not a LAN serial";
    type(dialog->serialField(), QStringLiteral("01P00A000000102"));
    click(dialog->nextButton());

    EXPECT_EQ(dialog->stepTitle()->text(), QStringLiteral("Confirm the model"));
    auto* models = dialog->body()->findChild<QComboBox*>();
    ASSERT_NE(models, nullptr);
    EXPECT_EQ(models->currentText(), QStringLiteral("Bambu P1S"));
    EXPECT_FALSE(dialog->nextButton()->isVisible());
    // Only Register is offered on this step. The recorded call carries the brand, the address, the
    // serial typed by hand in place of the placeholder, the code and the chosen model.
    click(dialog->registerButton());
    EXPECT_EQ(bridge.calls.last(),
              QStringLiteral("addPrinter:bambu:127.0.0.6:01P00A000000102:12345678:Bambu P1S:-:-"));
    // An extra settle lets the self-deleting dialog finish closing.
    settle();
    EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
}

TEST_F(AddPrinterFixture, RefusalIsShownAndTheWizardStaysOnTheConfirmStep) {
    bridge.onNetwork = {device(PrinterType::bambu, QStringLiteral("127.0.0.5"),
                               QStringLiteral("01S00C000000101"), QStringLiteral("X1C"))};
    // With a refusal scripted, registration fails. The text must appear as the dialog's notice,
    // and the dialog must stay on the confirm step with Register enabled for another try and no
    // pinned device.
    bridge.refusal =
        QStringLiteral("That is the access code already saved for the printer at 127.0.0.9 (BMBU1). "
                       "Each Bambu printer has its own code \u2014 read it on the printer at the IP you "
                       "are adding (Settings \u2192 Network / WLAN).");
    open();
    click(named(dialog, QStringLiteral("brand:bambu")));
    click(named(dialog, QStringLiteral("scanNetwork")));
    // No device is picked by hand: Next takes the single scanned device, which is already
    // selected.
    click(dialog->nextButton());
    type(dialog->credentialField()->edit(), QStringLiteral("11112222"));
    click(dialog->nextButton());
    click(dialog->registerButton());
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->notice()->isVisible());
    EXPECT_EQ(dialog->notice()->text(), *bridge.refusal);
    EXPECT_EQ(dialog->stepTitle()->text(), QStringLiteral("Confirm the model"));
    EXPECT_FALSE(dialog->state().pinnedDevice.has_value());
    EXPECT_TRUE(dialog->registerButton()->isEnabled());
}

TEST_F(AddPrinterFixture, RegisterAndAddAnotherReturnsToTheFindStepWithoutTheRegisteredPrinter) {
    const DiscoveredDevice a = device(PrinterType::bambu, QStringLiteral("127.0.0.5"),
                                      QStringLiteral("01S00C000000101"), QStringLiteral("X1C"));
    const DiscoveredDevice b = device(PrinterType::bambu, QStringLiteral("127.0.0.6"),
                                      QStringLiteral("01S00C000000102"), QStringLiteral("A1"));
    bridge.onNetwork = {a, b};
    open();
    click(named(dialog, QStringLiteral("brand:bambu")));
    click(named(dialog, QStringLiteral("scanNetwork")));
    EXPECT_EQ(statusMessage(dialog),
              QStringLiteral("Found 2 printers. Select the one you want, then continue."));
    // With two found and none chosen, Next takes a. After it is registered, the wizard returns to
    // the find step with the code field emptied and only b listed.
    click(dialog->nextButton());
    type(dialog->credentialField()->edit(), QStringLiteral("12345678"));
    click(dialog->nextButton());
    click(dialog->registerAnotherButton());
    ASSERT_FALSE(dialog.isNull());
    EXPECT_EQ(dialog->stepTitle()->text(), QStringLiteral("Find your printer"));
    EXPECT_EQ(dialog->notice()->text(), QStringLiteral("Bambu X1C registered. Set up the next printer."));
    EXPECT_TRUE(dialog->credentialField()->text().isEmpty());
    const QList<QRadioButton*> radios = dialog->body()->findChildren<QRadioButton*>();
    ASSERT_EQ(radios.size(), 1);
    EXPECT_EQ(radios[0]->text(), QStringLiteral("Bambu A1"));
}

TEST_F(AddPrinterFixture, PrusaNeedsItsPasswordBeforeScanningOrCheckingAnAddress) {
    const DiscoveredDevice prusa = device(PrinterType::prusa, QStringLiteral("127.0.0.7"),
                                          QStringLiteral("prusa-127.0.0.7"), QStringLiteral("MK4"));
    const DiscoveredDevice read = device(PrinterType::prusa, QStringLiteral("127.0.0.7"),
                                         QStringLiteral("CZPX4400X004XK00101"), QStringLiteral("MK4S"));
    bridge.atAddress[QStringLiteral("127.0.0.7")] = {prusa};
    bridge.enriched[prusa.deviceKey()] = read;
    open();
    click(named(dialog, QStringLiteral("brand:prusa")));
    // For this type the password step comes before finding. The username is prefilled, and Next
    // stays off while the password is empty.
    EXPECT_EQ(dialog->stepTitle()->text(), QStringLiteral("Enter PrusaLink password"));
    EXPECT_EQ(dialog->stepCaption()->text(), QStringLiteral("STEP 2 OF 4"));
    EXPECT_EQ(dialog->usernameField()->text(), QStringLiteral("maker"));
    EXPECT_EQ(dialog->credentialField()->edit()->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(dialog->nextButton()->isEnabled());
    type(dialog->credentialField()->edit(), QStringLiteral("secret-pw"));
    click(dialog->nextButton());
    EXPECT_EQ(dialog->stepTitle()->text(), QStringLiteral("Find your printer"));
    EXPECT_TRUE(named(dialog, QStringLiteral("scanNetwork"))->isEnabled());
    // Back on the password step, an emptied field keeps the user there.
    click(dialog->backButton());
    // clear() does not emit textEdited, which Qt sends only for user edits, so the test emits it
    // to make the dialog recompute Next.
    dialog->credentialField()->edit()->clear();
    emit dialog->credentialField()->edit()->textEdited(QString());
    settle();
    EXPECT_FALSE(dialog->nextButton()->isEnabled());
    type(dialog->credentialField()->edit(), QStringLiteral("secret-pw"));
    click(dialog->nextButton());
    // No scan is run, so the calls show only the address check and the enrichment, both with the
    // password and the default username.
    type(dialog->ipField(), QStringLiteral("127.0.0.7"));
    click(named(dialog, QStringLiteral("checkIp")));
    EXPECT_EQ(bridge.calls, (QStringList{QStringLiteral("discoverAtIp:127.0.0.7:prusa:secret-pw:maker"),
                                         QStringLiteral("enrich:secret-pw:prusa:127.0.0.7:maker")}));
    // The message and the state take the enriched device's model, not the one the address check
    // returned.
    EXPECT_EQ(statusMessage(dialog), QStringLiteral("Found Prusa Prusa MK4S at 127.0.0.7."));
    EXPECT_EQ(dialog->state().prusaModel, QStringLiteral("Prusa MK4S"));
}

// Enter in the address field checks the address and nothing else: the dialog stays open without
// asking to discard the setup, whichever button had the focus before.
TEST_F(AddPrinterFixture, EnterInTheAddressFieldOnlyChecksTheAddress) {
    bridge.onNetwork = {device(PrinterType::bambu, QStringLiteral("127.0.0.5"),
                               QStringLiteral("01S00C000000101"), QStringLiteral("X1C"))};
    open();
    click(named(dialog, QStringLiteral("brand:bambu")));
    // Cancel gets the focus first, so the test also checks that Return is not handed to whichever
    // button held it before the field.
    dialog->cancelButton()->setFocus();
    dialog->ipField()->setFocus();
    type(dialog->ipField(), QStringLiteral("127.0.0.5"));
    QTest::keyClick(dialog->ipField(), Qt::Key_Return);
    settle();
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    // No child dialog, such as the discard prompt, may be showing.
    for (QDialog* d : dialog->findChildren<QDialog*>())
        EXPECT_FALSE(d->isVisible()) << d->windowTitle().toStdString();
    ASSERT_FALSE(bridge.calls.isEmpty());
    EXPECT_TRUE(bridge.calls.first().startsWith(QStringLiteral("discoverAtIp:127.0.0.5:bambu")))
        << bridge.calls.first().toStdString();
}

TEST_F(AddPrinterFixture, ScanAndAddressMessagesTellWhatWasFound) {
    const DiscoveredDevice mine = device(PrinterType::bambu, QStringLiteral("127.0.0.5"),
                                         QStringLiteral("01S00C000000101"), QStringLiteral("X1C"));
    // This configured printer matches the scanned one by both serial and address, so the scan
    // finds one printer yet lists none.
    PrinterConfig configured;
    configured.id = QStringLiteral("p1");
    configured.lanSerial = mine.serial;
    configured.ipAddress = mine.ip;
    bridge.configured << configured;
    bridge.onNetwork = {mine};
    open();
    click(named(dialog, QStringLiteral("brand:bambu")));
    click(named(dialog, QStringLiteral("scanNetwork")));
    EXPECT_EQ(statusMessage(dialog), QStringLiteral("Found 1 printer, but it is already connected."));
    EXPECT_TRUE(bodyTexts(dialog).contains(QStringLiteral("No printers in the list yet.")));

    // Checking with an empty address field only asks for one.
    click(named(dialog, QStringLiteral("checkIp")));
    EXPECT_EQ(statusMessage(dialog), QStringLiteral("Enter an IP address."));
    type(dialog->ipField(), QStringLiteral("127.0.0.8"));
    click(named(dialog, QStringLiteral("checkIp")));
    EXPECT_EQ(
        statusMessage(dialog),
        QStringLiteral("No printer found at 127.0.0.8.\n\nConfirm the printer is on this network and has LAN "
                       "Mode + Developer Mode enabled (Settings \u2192 WLAN)."));
    // Problems read in the error colour.
    EXPECT_TRUE(dialog->body()
                    ->findChild<QLabel*>(QStringLiteral("statusMessage"))
                    ->styleSheet()
                    .contains(QStringLiteral("#CF6679")));
}

TEST_F(AddPrinterFixture, ElegooCentauriCarbonHasThreeStepsAndNeedsNoCode) {
    // The cc1 protocol needs no code, so its wizard has three steps. It registers with an empty
    // code in the call string: the two adjacent colons after the serial.
    DiscoveredDevice cc1 = device(PrinterType::elegoo, QStringLiteral("127.0.0.10"),
                                  QStringLiteral("F0123456789ABCDEF0000"), QStringLiteral("Centauri Carbon"));
    cc1.elegooProtocol = ElegooProtocol::cc1;
    DiscoveredDevice cc2 = device(PrinterType::elegoo, QStringLiteral("127.0.0.11"),
                                  QStringLiteral("CC2SERIAL01"), QStringLiteral("Centauri Carbon 2"));
    cc2.elegooProtocol = ElegooProtocol::cc2;
    bridge.onNetwork = {cc1, cc2};
    open();
    click(named(dialog, QStringLiteral("brand:elegoo")));
    EXPECT_EQ(dialog->stepCaption()->text(), QStringLiteral("STEP 2 OF 3"));
    click(named(dialog, QStringLiteral("scanNetwork")));
    EXPECT_EQ(dialog->stepCaption()->text(), QStringLiteral("STEP 2 OF 3"));
    click(dialog->nextButton());
    EXPECT_EQ(dialog->stepCaption()->text(), QStringLiteral("STEP 3 OF 3"));
    EXPECT_TRUE(bodyTexts(dialog).contains(QStringLiteral("SDCP (UDP :3000)")));
    // The 21-character serial is shown as a label of its first 17 characters.
    EXPECT_TRUE(bodyTexts(dialog).contains(QStringLiteral("F0123456789ABCDEF")));
    click(dialog->registerButton());
    EXPECT_EQ(bridge.calls.last(),
              QStringLiteral("addPrinter:elegoo:127.0.0.10:F0123456789ABCDEF0000::-:-:-"));

    // The Carbon 2 asks for its access code on a step of its own.
    open();
    click(named(dialog, QStringLiteral("brand:elegoo")));
    click(named(dialog, QStringLiteral("scanNetwork")));
    // The device is selected directly. Selecting the cc2 device switches the wizard to four steps,
    // adding the access-code step.
    dialog->selectDevice(cc2.deviceKey());
    settle();
    EXPECT_EQ(dialog->stepCaption()->text(), QStringLiteral("STEP 2 OF 4"));
    click(dialog->nextButton());
    EXPECT_EQ(dialog->stepTitle()->text(), QStringLiteral("Enter LAN access code"));
    EXPECT_FALSE(dialog->nextButton()->isEnabled());
}

TEST_F(AddPrinterFixture, NamesFromPrintersAreShownAsPlainText) {
    // The name carries HTML markup. Every label showing it must use PlainText, so the tags appear
    // as text instead of being rendered.
    DiscoveredDevice qidi =
        device(PrinterType::qidi, QStringLiteral("127.0.0.12"), QStringLiteral("qidi-127.0.0.12"),
               std::nullopt, QStringLiteral("<b>Shop</b> <img src=x>"));
    bridge.onNetwork = {qidi};
    open();
    click(named(dialog, QStringLiteral("brand:qidi")));
    click(named(dialog, QStringLiteral("scanNetwork")));
    click(dialog->nextButton());
    bool seen = false;
    for (QLabel* l : dialog->body()->findChildren<QLabel*>()) {
        if (!l->text().contains(QStringLiteral("<b>Shop</b>")))
            continue;
        seen = true;
        EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
    }
    EXPECT_TRUE(seen);
    // A Klipper printer registers once a model is picked; the API key stays optional.
    EXPECT_FALSE(dialog->registerButton()->isEnabled());
    auto* models = dialog->body()->findChild<QComboBox*>();
    ASSERT_NE(models, nullptr);
    // setCurrentIndex() does not emit textActivated, which comes only from a user's choice, so the
    // test emits it to make the dialog take the model at index 1.
    models->setCurrentIndex(1);
    emit models->textActivated(models->currentText());
    settle();
    click(dialog->registerButton());
    // The code part of the call is empty, and the model is the one picked.
    EXPECT_EQ(bridge.calls.last(), QStringLiteral("addPrinter:qidi:127.0.0.12:qidi-127.0.0.12::-:Qidi Q2:-"));
}

TEST_F(AddPrinterFixture, ClosingAsksOnlyWhenSomethingWouldBeLost) {
    open();
    click(named(dialog, QStringLiteral("brand:bambu")));
    // With only a brand chosen, nothing would be lost, so reject() closes without asking.
    dialog->reject();
    settle();
    EXPECT_TRUE(dialog.isNull() || !dialog->isVisible()) << "only a brand chosen: closes at once";

    // holdScan keeps the fake discovery running, so the scan is still in progress when the dialog
    // is closed.
    bridge.holdScan = true;
    open();
    click(named(dialog, QStringLiteral("brand:bambu")));
    click(named(dialog, QStringLiteral("scanNetwork")));
    EXPECT_TRUE(bridge.discovering());
    EXPECT_EQ(named(dialog, QStringLiteral("scanNetwork"))->text(), QStringLiteral("Scanning..."));
    EXPECT_FALSE(dialog->ipField()->isEnabled());
    dialog->reject();
    settle();
    // The discard prompt is found by its title among the dialog's visible child dialogs.
    QDialog* ask = nullptr;
    for (QDialog* d : dialog->findChildren<QDialog*>())
        if (d->isVisible() && d->windowTitle() == QStringLiteral("Discard printer setup?"))
            ask = d;
    ASSERT_NE(ask, nullptr);
    click(button(ask, QStringLiteral("Keep editing")));
    EXPECT_TRUE(dialog->isVisible());
    // Rejecting again raises the prompt anew. ask is reassigned if a visible prompt is found;
    // otherwise the earlier pointer stays.
    dialog->reject();
    settle();
    for (QDialog* d : dialog->findChildren<QDialog*>())
        if (d->isVisible() && d->windowTitle() == QStringLiteral("Discard printer setup?"))
            ask = d;
    click(button(ask, QStringLiteral("Discard")));
    // Discarding during the scan cancels discovery on the bridge, and the dialog closes.
    EXPECT_TRUE(bridge.calls.contains(QStringLiteral("cancelDiscovery")));
    EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
    // The cancelled scan ends on the fake's next poll; a loaded machine may take a while to get there.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !bridge.discovering(); }, 5000));
}

TEST_F(AddPrinterFixture, BrandCardsLineUpInColumnsAndShowTheirWholeText) {
    open();
    // No brand is chosen yet, so the body shows the brand cards.
    settle();
    QMap<QString, QPushButton*> cards;
    for (const char* brand : {"bambu", "prusa", "elegoo", "qidi", "snapmaker"}) {
        QPushButton* card = named(dialog, QStringLiteral("brand:") + QLatin1String(brand));
        ASSERT_NE(card, nullptr) << brand;
        cards.insert(QLatin1String(brand), card);
        // Every line of the card (name, examples) lies inside it at the height its width needs.
        for (QLabel* label : card->findChildren<QLabel*>()) {
            if (label->text().isEmpty())
                continue;
            // A wrapped label needs heightForWidth at its actual width; any other label needs its
            // size hint, whose width must fit as well.
            const int needed =
                label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
            EXPECT_LE(needed, label->height()) << brand << ": " << label->text().toStdString();
            // geometry().bottom() is top + height - 1, so the bound height - 1 keeps the label
            // within the card.
            EXPECT_LE(label->geometry().bottom(), card->height() - 1) << brand;
            if (!label->wordWrap()) {
                EXPECT_LE(label->sizeHint().width(), label->width()) << brand;
            }
        }
    }
    // Cards in one column share left edge and width: brand:qidi lines up under brand:bambu, and
    // brand:snapmaker under brand:prusa.
    EXPECT_EQ(cards["qidi"]->geometry().left(), cards["bambu"]->geometry().left());
    EXPECT_EQ(cards["qidi"]->width(), cards["bambu"]->width());
    EXPECT_EQ(cards["snapmaker"]->geometry().left(), cards["prusa"]->geometry().left());
    EXPECT_EQ(cards["snapmaker"]->width(), cards["prusa"]->width());
}
