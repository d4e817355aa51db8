/*
 * Shows and edits the Ostrel Cloud email and PIN that RorediManager stores, and saves them through
 * the manager. The page keeps trimmed copies of the saved values. isDirty compares the fields
 * against those copies, and updateButton derives the save button's text, enabled state and style
 * from that comparison plus the _saving flag. submit asks for confirmation when existing
 * credentials would change while printers exist. save then runs as a coroutine that stores the
 * credentials and restarts all printers, reporting success in a panel or failure in a red message.
 */
#include "ui/pages/credentials_page.h"

#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "platform/open_url.h"
#include "services/roredi_manager.h"
#include "ui/pages/confirm_dialog.h"
#include "ui/widgets/ostrel_links.h"
#include "ui/widgets/secret_field.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

CredentialsPage::CredentialsPage(RorediManager& manager, std::function<void()> onAddPrinter, QWidget* parent)
    : QWidget(parent), _manager(manager), _onAddPrinter(std::move(onAddPrinter)) {
    // The fields get the stored text as-is, but the saved copies are trimmed. isDirty and canSave
    // also trim the field text, so surrounding spaces alone never count as a change.
    const Credentials stored = manager.credentials();
    _savedEmail = stored.email.trimmed();
    _savedPin = stored.pin.trimmed();

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(20, 16, 20, 16);
    auto* holder = new QWidget;
    holder->setFixedWidth(480);
    outer->addWidget(holder, 1, Qt::AlignTop | Qt::AlignLeft);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* title = new QLabel(QStringLiteral("Credentials"));
    title->setObjectName(QStringLiteral("pageTitle"));
    column->addWidget(title);
    auto* intro =
        new QLabel(QStringLiteral("Enter your Ostrel Cloud account credentials used to register printers."));
    intro->setWordWrap(true);
    intro->setObjectName(QStringLiteral("muted"));
    column->addWidget(intro);

    column->addWidget(new QLabel(QStringLiteral("Email")));
    _email = new QLineEdit(stored.email);
    _email->setPlaceholderText(QStringLiteral("you@example.com"));
    _email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    column->addWidget(_email);
    column->addWidget(new QLabel(QStringLiteral("PIN")));
    _pin = new SecretField(QStringLiteral("PIN"));
    _pin->setText(stored.pin);
    column->addWidget(_pin);

    _save = new QPushButton;
    column->addWidget(_save, 0, Qt::AlignLeft);

    _savedPanel = new QFrame;
    _savedPanel->setObjectName(QStringLiteral("card"));
    _savedPanel->setStyleSheet(QStringLiteral("QFrame#card { border-color: #3DDC97; }"));
    auto* panel = new QVBoxLayout(_savedPanel);
    auto* savedTitle = new QLabel(QStringLiteral("\u2713 Credentials saved"));
    savedTitle->setStyleSheet(QStringLiteral("color: #3DDC97; font-weight: 600;"));
    panel->addWidget(savedTitle);
    _savedNext = new QLabel;
    _savedNext->setWordWrap(true);
    panel->addWidget(_savedNext);
    _savedAdd = new QPushButton(QStringLiteral("Add Printer"));
    // _onAddPrinter is called unconditionally on click, so the constructor must be given a
    // callable.
    connect(_savedAdd, &QPushButton::clicked, this, [this] { _onAddPrinter(); });
    panel->addWidget(_savedAdd, 0, Qt::AlignLeft);
    _savedPanel->hide();
    column->addWidget(_savedPanel);

    _message = new QLabel;
    _message->setTextFormat(Qt::PlainText);
    _message->setWordWrap(true);
    _message->setStyleSheet(QStringLiteral("color: #E85D5D;"));
    _message->hide();
    column->addWidget(_message);

    auto* divider = new QFrame;
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFixedHeight(1);
    column->addWidget(divider);
    auto* help = new QLabel(
        QStringLiteral(
            "Your email and PIN are on your Account Settings page at <a href=\"site\" "
            "style=\"color:#4DA3FF\">"
            "%1</a>. See the <a href=\"guide\" style=\"color:#4DA3FF\">setup instructions</a> for help. "
            "Each printer is bound once here, then can be shared from the Ostrel Cloud web or mobile app.")
            .arg(OstrelLinks::webSiteHost()));
    help->setWordWrap(true);
    help->setObjectName(QStringLiteral("muted"));
    // The link target is the href: "site" opens the web site, and any other target opens the setup
    // guide.
    connect(help, &QLabel::linkActivated, this, [](const QString& which) {
        spawn(openUrl(which == QLatin1String("site") ? OstrelLinks::webSite() : OstrelLinks::setupGuide()),
              QStringLiteral("open a help link"));
    });
    column->addWidget(help);
    column->addStretch(1);

    connect(_email, &QLineEdit::textEdited, this, &CredentialsPage::edited);
    connect(_pin->edit(), &QLineEdit::textEdited, this, &CredentialsPage::edited);
    connect(_email, &QLineEdit::returnPressed, this, [this] { _pin->edit()->setFocus(); });
    // Enter in the PIN field saves only when the button itself would. The extra stored-and-clean
    // test keeps Enter from resubmitting values that are already saved.
    connect(_pin->edit(), &QLineEdit::returnPressed, this, [this] {
        if (_save->isEnabled() && !(hasStoredCredentials() && !isDirty()))
            submit();
    });
    connect(_save, &QPushButton::clicked, this, &CredentialsPage::submit);
    updateButton();
}

bool CredentialsPage::hasStoredCredentials() const {
    return !_savedEmail.isEmpty() && !_savedPin.isEmpty();
}

bool CredentialsPage::canSave() const {
    return !_email->text().trimmed().isEmpty() && !_pin->text().trimmed().isEmpty();
}

// Compares trimmed text, so with nothing stored any non-blank entry counts as dirty.
bool CredentialsPage::isDirty() const {
    return _email->text().trimmed() != _savedEmail || _pin->text().trimmed() != _savedPin;
}

// Any keystroke hides the saved panel, because it describes values that may no longer match the
// fields.
void CredentialsPage::edited() {
    _justSaved = false;
    _savedPanel->hide();
    updateButton();
}

void CredentialsPage::updateButton() {
    // When the stored credentials match the fields and no save is running, the button becomes a
    // disabled "✓ Saved" label.
    if (hasStoredCredentials() && !isDirty() && !_saving) {
        _save->setText(QStringLiteral("\u2713 Saved"));
        _save->setObjectName(QStringLiteral("textButton"));
        _save->setEnabled(false);
    } else {
        _save->setObjectName(QString());
        _save->setText(_saving                  ? QStringLiteral("Saving\u2026")
                       : hasStoredCredentials() ? QStringLiteral("Update credentials")
                                                : QStringLiteral("Save"));
        _save->setEnabled(canSave() && isDirty() && !_saving);
    }
    // Changing the object name does not restyle the button by itself; unpolish and polish make
    // style sheet rules selected by name apply again.
    _save->style()->unpolish(_save);
    _save->style()->polish(_save);
}

void CredentialsPage::submit() {
    if (_saving || !canSave() || !isDirty())
        return;
    const int printers = _manager.printers().size();
    // First-time credentials, or a page with no printers, are saved at once without asking.
    // Otherwise the confirmation names the count, e.g. 3 printers gives "all 3 printers".
    if (!hasStoredCredentials() || printers == 0) {
        spawn(save(), QStringLiteral("save the credentials"));
        return;
    }
    const QString which =
        printers == 1 ? QStringLiteral("your printer") : QStringLiteral("all %1 printers").arg(printers);
    QDialog* confirm = ConfirmDialog::create(
        QStringLiteral("Change Ostrel Cloud credentials?"),
        QStringLiteral("This will reconnect %1 to Ostrel Cloud. Printing in progress may be interrupted.")
            .arg(which),
        QStringLiteral("Change credentials"), this);
    connect(confirm, &QDialog::accepted, this,
            [this] { spawn(save(), QStringLiteral("save the credentials")); });
    // open shows the dialog without blocking. Saving starts only from the accepted signal, and the
    // dialog deletes itself on close.
    confirm->open();
}

QCoro::Task<void> CredentialsPage::save() {
    // The page may be destroyed while the awaited calls run, so self is checked after each await
    // before any member is touched.
    QPointer<CredentialsPage> self(this);
    // _saving blocks a second submit and disables the button until the outcome is known.
    _saving = true;
    _justSaved = false;
    _savedPanel->hide();
    _message->hide();
    updateButton();
    Credentials credentials{_email->text().trimmed(), _pin->text().trimmed(),
                            Credentials::defaultStatusServer()};
    QString failure;
    try {
        // Taken before any await, so later calls reach the manager without reading a member of the
        // page.
        RorediManager* manager = &_manager;
        co_await manager->saveCredentials(credentials);
        // If the page is gone after storing, the restart is skipped too.
        if (!self)
            co_return;
        co_await manager->restartAll();
    } catch (const std::exception& e) {
        // Any std::exception from storing or restarting becomes the failure text shown below.
        failure = errorText(e);
    }
    if (!self)
        co_return;
    _saving = false;
    if (failure.isEmpty()) {
        // The saved copies change only on success, so after a failure the form stays dirty and the
        // button stays enabled for another try.
        _savedEmail = credentials.email;
        _savedPin = credentials.pin;
        _justSaved = true;
        const bool hasPrinters = !_manager.printers().isEmpty();
        _savedNext->setText(hasPrinters
                                ? QStringLiteral("Reconnecting your printers to Ostrel Cloud\u2026")
                                : QStringLiteral("Next step: add your printer. The bridge connects to Ostrel "
                                                 "Cloud once your first printer is added."));
        // Add Printer is offered only when there are no printers yet, matching the next-step text.
        _savedAdd->setVisible(!hasPrinters);
        _savedPanel->show();
    } else {
        _message->setText(QStringLiteral("Could not save credentials: ") + failure);
        _message->show();
    }
    updateButton();
}
