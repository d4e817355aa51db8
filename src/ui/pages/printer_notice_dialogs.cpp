/*
 * Builds the printer notice dialogs. Each is a QDialog with a heading, wrapped text paragraphs and
 * a right-aligned button row, returned without being shown so the caller opens it. Builder creates
 * the dialog and its layout in the constructor; text and button append in call order; done adds
 * the button row last, so it must come after every text and button. Buttons accept or reject, and
 * the caller reads the result to act. Each dialog has WA_DeleteOnClose set.
 */
#include "ui/pages/printer_notice_dialogs.h"

#include "ui/widgets/clickable_label.h"

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// A helper for one dialog at a time. It keeps raw pointers into the dialog it creates and deletes
// nothing itself.
struct Builder {
    QDialog* dialog;
    QVBoxLayout* column;
    QHBoxLayout* buttons;

    Builder(const QString& title, QWidget* parent) : dialog(new QDialog(parent)) {
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(title);
        dialog->setMaximumWidth(520);
        // The layout is parented to the dialog, and the button row stays detached until done adds
        // it.
        column = new QVBoxLayout(dialog);
        column->setContentsMargins(20, 18, 20, 16);
        column->setSpacing(10);
        auto* heading = plainLabel(title);
        heading->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
        heading->setObjectName(QStringLiteral("dialogTitle"));
        column->addWidget(heading);
        buttons = new QHBoxLayout;
        // The stretch added first pushes every button to the right edge.
        buttons->addStretch(1);
    }
    QLabel* text(const QString& value, const QString& style = QString()) {
        auto* label = plainLabel(value);
        label->setWordWrap(true);
        // The minimum of 420 sits inside the dialog's maximum width of 520, so wrapped text keeps
        // a steady width.
        label->setMinimumWidth(420);
        if (!style.isEmpty())
            label->setStyleSheet(style);
        column->addWidget(label);
        return label;
    }
    QPushButton* button(const QString& label, bool accepts, const QString& objectName = QString()) {
        auto* b = new QPushButton(label);
        if (!objectName.isEmpty())
            b->setObjectName(objectName);
        // accepts picks the slot: true ends the dialog with accept, false with reject.
        QObject::connect(b, &QPushButton::clicked, dialog, accepts ? &QDialog::accept : &QDialog::reject);
        buttons->addWidget(b);
        return b;
    }
    QDialog* done() {
        column->addSpacing(6);
        column->addLayout(buttons);
        return dialog;
    }
};

// The style shared by secondary lines such as the printer label.
const QString muted = QStringLiteral("color: #9A9A9A;");

} // namespace

namespace PrinterNoticeDialogs {

QDialog* unbind(QWidget* parent) {
    Builder b(QStringLiteral("Unbind printer?"), parent);
    b.text(QStringLiteral(
        "This will permanently remove this printer from Ostrel Cloud and disconnect it from the "
        "bridge.\n\nTo use it again, add the printer back on the Printers page \u2014 it will "
        "register with a new Ostrel serial number."));
    b.button(QStringLiteral("Cancel"), false, QStringLiteral("textButton"));
    // Only "Unbind" accepts, so a caller that acts on acceptance never unbinds on Cancel or on
    // closing the window.
    b.button(QStringLiteral("Unbind"), true, QStringLiteral("destructive"));
    return b.done();
}

QDialog* reregister(const QString& label, QWidget* parent) {
    Builder b(QStringLiteral("Registered to another computer"), parent);
    b.text(label, muted);
    b.text(QStringLiteral(
        "Ostrel Cloud did not accept this computer for this printer. This usually means Roredi on "
        "another computer added the same printer, so the cloud now trusts that computer instead."));
    b.text(QStringLiteral(
        "Re-registering moves the printer to this computer. If Roredi is still running with this "
        "printer on the other computer, remove it there first, or that computer will lose its "
        "connection to Ostrel Cloud."));
    b.button(QStringLiteral("Cancel"), false, QStringLiteral("textButton"));
    b.button(QStringLiteral("Re-register here"), true);
    return b.done();
}

QDialog* developerMode(const QString& label, QWidget* parent) {
    Builder b(QStringLiteral("Developer Mode is off"), parent);
    b.text(label, muted);
    b.text(QStringLiteral(
        "The printer still reports status and camera, but it refuses control commands \u2014 cloud "
        "prints upload and then never start."));
    b.text(
        QStringLiteral("1. On the printer: Settings \u2192 Network \u2192 turn on LAN Only Mode.\n"
                       "2. Turn on Developer Mode (it appears once LAN Only Mode is on).\n"
                       "3. Restart the printer \u2014 the setting only applies after a reboot.\n"
                       "4. The access code changes \u2014 Roredi then shows Update Access Code next to this "
                       "printer; enter the new code there."));
    b.text(QStringLiteral("Developer Mode keeps the printer off Bambu Cloud and the Bambu Handy app."),
           muted);
    b.button(QStringLiteral("OK"), true);
    return b.done();
}

QDialog* camera(const QString& label, const QString& address, const CameraHealth& health, QWidget* parent) {
    // The dialog title and heading come from the health summary.
    Builder b(health.summary, parent);
    b.text(label, muted);
    QLabel* ip = b.text(QStringLiteral("IP: ") + address);
    ip->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Detail and hint add a paragraph only when they are non-empty.
    if (!health.detail.isEmpty())
        b.text(health.detail);
    if (!health.hint.isEmpty())
        b.text(health.hint,
               QStringLiteral("background: #2A2410; color: #E89B3C; padding: 8px; border-radius: 6px;"));
    QPushButton* copy = b.button(QStringLiteral("Copy IP"), false, QStringLiteral("textButton"));
    // Builder wired this button to reject. Disconnecting it from the dialog lets "Copy IP" copy
    // the address without closing the dialog.
    QObject::disconnect(copy, nullptr, b.dialog, nullptr);
    // The address is captured by value, so the lambda holds its own copy after camera returns.
    QObject::connect(copy, &QPushButton::clicked, b.dialog,
                     [address] { QGuiApplication::clipboard()->setText(address); });
    b.button(QStringLiteral("OK"), true);
    return b.done();
}

QDialog* loginRequired(QWidget* parent) {
    Builder b(QStringLiteral("Ostrel Cloud login required"), parent);
    b.text(QStringLiteral(
        "Enter your Ostrel Cloud account email and PIN under Credentials before adding a printer. "
        "The account is used to register the printer on the Ostrel Cloud web site."));
    b.button(QStringLiteral("Cancel"), false, QStringLiteral("textButton"));
    // "Open Credentials" only accepts; opening the page is left to the caller.
    b.button(QStringLiteral("Open Credentials"), true);
    return b.done();
}

} // namespace PrinterNoticeDialogs
