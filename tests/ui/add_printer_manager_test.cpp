/*
 * Runs the add-printer wizard and the access-code dialog against a real manager reached through
 * ManagerOnboarding. Discovery is served by the fixture's scripted finders, and code checks by its
 * scripted checks. Tests call the dialogs' methods directly instead of clicking. They then run()
 * the virtual clock until the dialog's scanning, registering or saving flag clears, and read the
 * outcome from the manager's printer list and the dialog's texts.
 */
#include "ui/ui_fixture.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>

#include "ui/pages/access_code_dialog.h"
#include "ui/pages/add_printer_dialog.h"
#include "ui/pages/manager_onboarding.h"
#include "ui/widgets/secret_field.h"

namespace {

// The wizard and the access-code dialog over the real manager, whose discovery is served by the
// fixture's scripted finders and whose connection tests are scripted checks.
struct WizardOnManager : UiFixture {
    std::unique_ptr<ManagerOnboarding> bridge;

    // seed() and initialize() come first, and only then is the bridge built over *manager.
    void start(const QList<PrinterConfig>& printers) {
        seed(printers, Credentials{QStringLiteral("me@example.com"), QStringLiteral("2468"), QString()});
        initialize();
        bridge = std::make_unique<ManagerOnboarding>(*manager);
    }
    // Lets the manager's work finish: it pauses on the virtual clock between its steps, and
    // stopping and starting sessions takes real event-loop turns.
    void run(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        // Each turn moves the manual clock 50 ms with events and sleeps half a millisecond of real
        // time. After 10 s of real time the loop stops even if done() is still false, leaving the
        // test's expectations to report it.
        while (!done() && timer.elapsed() < 10000) {
            advanceWithEvents(manual, std::chrono::milliseconds(50), std::chrono::milliseconds(50));
            QThread::usleep(500);
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    ~WizardOnManager() override {
        // Queued deletions run first. The bridge then goes before the base fixture's members, so
        // it is gone before the manager it was built over.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        bridge.reset();
    }
};

DiscoveredDevice bambuAt(const QString& ip, const QString& serial) {
    DiscoveredDevice d;
    d.type = PrinterType::bambu;
    d.ip = ip;
    d.serial = serial;
    d.name = QStringLiteral("Bench X1C");
    d.model = QStringLiteral("X1C");
    return d;
}

} // namespace

TEST_F(WizardOnManager, AddsABambuPrinterFoundByTheScanOnceTheCodeIsAccepted) {
    PrinterConfig other = printer(QStringLiteral("other"), QStringLiteral("01S00C000000399"));
    other.ipAddress = QStringLiteral("127.0.0.39");
    other.accessCredential = QStringLiteral("11112222");
    finders->ssdp = {bambuAt(QStringLiteral("127.0.0.30"), QStringLiteral("01S00C000000301")),
                     bambuAt(QStringLiteral("127.0.0.39"), QStringLiteral("01S00C000000399"))};
    checks->bambuCodes[QStringLiteral("127.0.0.30")] = QStringLiteral("12345678");
    start({other});

    QPointer<AddPrinterDialog> dialog = new AddPrinterDialog(*bridge);
    dialog->show();
    dialog->chooseBrand(PrinterType::bambu);
    dialog->scan();
    run([&] { return !dialog->state().scanning; });
    QStringList calls = finders->calls;
    // Sorted because the two finders run together and may record their calls in either order.
    calls.sort();
    EXPECT_EQ(calls, (QStringList{QStringLiteral("bambuMdns"), QStringLiteral("bambuSsdp")}))
        << "run together";
    EXPECT_FALSE(manager->discovering());
    EXPECT_EQ(dialog->state().message,
              QStringLiteral("Found 1 printer. Select the one you want, then continue."));
    const QList<QRadioButton*> offered = dialog->body()->findChildren<QRadioButton*>();
    ASSERT_EQ(offered.size(), 1) << "the configured printer is not offered again";
    EXPECT_EQ(offered[0]->text(), QStringLiteral("Bambu X1C"));

    dialog->next();
    // The code of the other printer: the manager names that printer.
    dialog->credentialField()->setText(QStringLiteral("11112222"));
    emit dialog->credentialField()->edit()->textEdited(QStringLiteral("11112222"));
    dialog->next();
    dialog->registerPrinter(false);
    run([&] { return !dialog->state().registering; });
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->notice()->isVisible());
    EXPECT_TRUE(dialog->notice()->text().startsWith(
        QStringLiteral("That is the access code already saved for the printer at 127.0.0.39 (")))
        << dialog->notice()->text().toStdString();
    // The refused attempt added no printer.
    EXPECT_EQ(manager->printers().size(), 1);

    dialog->credentialField()->setText(QStringLiteral("12345678"));
    emit dialog->credentialField()->edit()->textEdited(QStringLiteral("12345678"));
    dialog->registerPrinter(false);
    // On success the dialog may delete itself, hence the isNull() check inside the wait.
    run([&] { return dialog.isNull() || !dialog->state().registering; });
    EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
    const QList<PrinterConfig> printers = manager->printers();
    ASSERT_EQ(printers.size(), 2);
    const PrinterConfig& added = printers.last();
    EXPECT_EQ(added.lanSerial, QStringLiteral("01S00C000000301"));
    EXPECT_EQ(added.ipAddress, QStringLiteral("127.0.0.30"));
    EXPECT_EQ(added.accessCredential, QStringLiteral("12345678"));
    // The stored model is the device's model with the brand name in front.
    EXPECT_EQ(added.model, QStringLiteral("Bambu X1C"));
    delete dialog.data();
}

TEST_F(WizardOnManager, AccessCodeDialogShowsTheManagersRefusalAndKeepsTheOldCode) {
    // The printer's stored code stays 31415926 until a save succeeds, which needs the new code
    // scripted for 127.0.0.1.
    start({printer(QStringLiteral("p"), QStringLiteral("01S00C000000301"))});
    auto* dialog = new AccessCodeDialog(*bridge, manager->printers().first());
    QPointer<AccessCodeDialog> alive(dialog);
    dialog->show();
    // A code of spaces only counts as empty.
    dialog->codeField()->setText(QStringLiteral("   "));
    dialog->save();
    run([&] { return !dialog->isSaving(); });
    EXPECT_EQ(dialog->errorLabel()->text(), QStringLiteral("Enter the access code."));
    dialog->codeField()->setText(QStringLiteral("99990000"));
    dialog->save();
    run([&] { return !dialog->isSaving(); });
    EXPECT_EQ(dialog->errorLabel()->text(), QStringLiteral("Access code rejected by the printer"));
    EXPECT_EQ(manager->printers().first().accessCredential, QStringLiteral("31415926"));
    checks->bambuCodes[QStringLiteral("127.0.0.1")] = QStringLiteral("99990000");
    dialog->save();
    // Once saved, the dialog may delete itself, so this wait and the checks after it use the
    // QPointer rather than the raw pointer.
    run([&] { return alive.isNull() || !alive->isSaving(); });
    EXPECT_TRUE(alive.isNull() || !alive->isVisible());
    EXPECT_EQ(manager->printers().first().accessCredential, QStringLiteral("99990000"));
    delete alive.data();
}
