/*
 * Exercises the credentials page against the fixture's manager and store. The Save button's text
 * and enabled state are checked to follow whether the fields differ from the stored account. The
 * page is built with a callback that counts add-printer requests, and the confirmation dialog that
 * appears when saved printers would be reconnected is read through its labels. The last test runs
 * one fixture through several seed/build cycles, tearing the page and manager down between them.
 */
#include "ui/ui_fixture.h"

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "ui/pages/credentials_page.h"
#include "ui/widgets/secret_field.h"

namespace {

QDialog* openDialog(QWidget* parent) {
    for (QDialog* d : parent->findChildren<QDialog*>())
        if (d->isVisible())
            return d;
    return nullptr;
}

// Joins the text of every label in the dialog, one per line, so a test can search for a sentence
// without knowing which label holds it.
QString dialogText(QDialog* dialog) {
    QStringList texts;
    for (QLabel* l : dialog->findChildren<QLabel*>())
        texts << l->text();
    return texts.join(QLatin1Char('\n'));
}

struct CredentialsFixture : UiFixture {
    std::unique_ptr<CredentialsPage> page;
    // Counts calls of the add-printer callback handed to the page.
    int addPrinter = 0;

    void build() {
        initialize();
        page = std::make_unique<CredentialsPage>(*manager, [this] { ++addPrinter; });
        page->show();
    }
    ~CredentialsFixture() override { page.reset(); }
};

const Credentials account{QStringLiteral("me@example.com"), QStringLiteral("2468"), QString()};

} // namespace

// Save stays disabled until both fields have content: a PIN made only of spaces does not count.
// The saved email must come back trimmed. With no printers configured nothing is confirmed, and
// the saved panel's Add Printer button calls the callback once. Any later edit hides the saved
// note again.
TEST_F(CredentialsFixture, FirstSaveNeedsBothFieldsThenOffersAddPrinter) {
    build();
    QPushButton* save = page->saveButton();
    EXPECT_EQ(save->text(), QStringLiteral("Save"));
    EXPECT_FALSE(save->isEnabled());
    QTest::keyClicks(page->emailField(), QStringLiteral("  me@example.com "));
    EXPECT_FALSE(save->isEnabled());
    QTest::keyClicks(page->pinField()->edit(), QStringLiteral("   "));
    EXPECT_FALSE(save->isEnabled()) << "a blank PIN is not a PIN";
    QTest::keyClicks(page->pinField()->edit(), QStringLiteral("2468"));
    EXPECT_TRUE(save->isEnabled());
    save->click();
    EXPECT_EQ(openDialog(page.get()), nullptr) << "nothing to confirm without printers";
    ASSERT_TRUE(waitUntil([&] { return page->savedPanel()->isVisible(); }));
    EXPECT_EQ(runTask(store.loadCredentials()).email, QStringLiteral("me@example.com")) << "trimmed";
    EXPECT_EQ(save->text(), QStringLiteral("\u2713 Saved"));
    EXPECT_FALSE(save->isEnabled());
    QPushButton* add = nullptr;
    for (QPushButton* b : page->savedPanel()->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Add Printer") && b->isVisibleTo(page.get()))
            add = b;
    ASSERT_NE(add, nullptr);
    add->click();
    EXPECT_EQ(addPrinter, 1);
    QTest::keyClick(page->emailField(), Qt::Key_X);
    EXPECT_FALSE(page->savedPanel()->isVisible()) << "an edit clears the saved note";
}

// With a seeded account the PIN field is prefilled and masked, and the reveal button toggles the
// echo mode both ways. Typing "9" turns Save into "Update credentials", and a backspace back to
// "2468" returns it to the disabled "Saved" state, so the page compares against the stored values
// and keeps no sticky edited flag.
TEST_F(CredentialsFixture, PinIsMaskedUntilRevealedAndRestoringTheSavedValueShowsSaved) {
    seed({}, account);
    build();
    EXPECT_EQ(page->pinField()->edit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(page->pinField()->text(), QStringLiteral("2468"));
    EXPECT_EQ(page->saveButton()->text(), QStringLiteral("\u2713 Saved"));
    page->pinField()->revealButton()->click();
    EXPECT_EQ(page->pinField()->edit()->echoMode(), QLineEdit::Normal);
    page->pinField()->revealButton()->click();
    EXPECT_EQ(page->pinField()->edit()->echoMode(), QLineEdit::Password);

    QTest::keyClick(page->pinField()->edit(), Qt::Key_9);
    EXPECT_EQ(page->saveButton()->text(), QStringLiteral("Update credentials"));
    EXPECT_TRUE(page->saveButton()->isEnabled());
    QTest::keyClick(page->pinField()->edit(), Qt::Key_Backspace);
    EXPECT_EQ(page->saveButton()->text(), QStringLiteral("\u2713 Saved"));
    EXPECT_FALSE(page->saveButton()->isEnabled());
}

TEST_F(CredentialsFixture, ChangingAStoredAccountNamesThePrintersItReconnects) {
    // Pairs a printer count with the wording the confirmation should use for it.
    struct Case {
        int printers;
        QString names;
    };
    for (const Case& c :
         {Case{2, QStringLiteral("all 2 printers")}, Case{1, QStringLiteral("your printer")}}) {
        QList<PrinterConfig> list;
        for (int i = 0; i < c.printers; ++i)
            list << printer(QStringLiteral("p%1").arg(i), QStringLiteral("01S00C00000000%1").arg(i));
        seed(list, account);
        build();
        // A single extra digit makes the PIN differ from the stored one, so saving needs
        // confirmation.
        QTest::keyClick(page->pinField()->edit(), Qt::Key_1);
        page->saveButton()->click();
        QDialog* confirm = openDialog(page.get());
        ASSERT_NE(confirm, nullptr);
        EXPECT_EQ(confirm->windowTitle(), QStringLiteral("Change Ostrel Cloud credentials?"));
        EXPECT_TRUE(
            dialogText(confirm).contains(QStringLiteral("This will reconnect ") + c.names +
                                         QStringLiteral(" to Ostrel Cloud. Printing in progress may be "
                                                        "interrupted.")));
        confirm->reject();
        // Lets the page handle the rejected dialog before its state is checked.
        QCoreApplication::processEvents();
        EXPECT_FALSE(page->isSaving());
        EXPECT_EQ(runTask(store.loadCredentials()).pin, QStringLiteral("2468")) << "cancel saves nothing";
        // Tears down the page, stops the manager's printers and drops the manager, so the next
        // case's seed() and build() start from nothing.
        page.reset();
        runTask(manager->stopAll());
        manager.reset();
    }
}
