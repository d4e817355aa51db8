/*
 * Builds a fresh widget tree for the wizard's current step from the dialog's state, with build()
 * dispatching on state().step() to one builder per step. Each builder stacks labels, fields, cards
 * and buttons through Column and wires every button back to a dialog action, which changes the
 * state so the dialog can rebuild. The dialog's long-lived inputs (IP, serial, credential,
 * username) are placed into the new column instead of being created, and are enabled or disabled
 * from formBusy(). The help toggle's expansion is read from and written back to the dialog, so it
 * survives a rebuild.
 */
#include "ui/pages/add_printer_dialog.h"

#include "core/prusa_ostrel_make.h"
#include "core/task_runner.h"
#include "platform/open_url.h"
#include "ui/pages/add_printer_texts.h"
#include "ui/widgets/clickable_label.h"
#include "ui/widgets/ostrel_links.h"
#include "ui/widgets/secret_field.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QString mutedStyle = QStringLiteral("color: #9A9A9A;");
const QString smallMuted = QStringLiteral("color: #9A9A9A; font-size: 12px;");

// Builds one step's column. Every text is plain (names that printers announce are never markup).
struct Column {
    AddPrinterDialog& dialog;
    const AddPrinterState& state;
    // Both are created without a parent; the caller of done() receives the widget and with it
    // every child added through this column.
    QWidget* widget = new QWidget;
    QVBoxLayout* layout = new QVBoxLayout(widget);

    // state is a reference to the dialog's state and is only read while the step is built.
    explicit Column(AddPrinterDialog& d) : dialog(d), state(d.state()) {
        layout->setContentsMargins(0, 4, 8, 4);
        layout->setSpacing(8);
    }
    // An empty style leaves the label's style sheet untouched; every helper below adds its labels
    // through this one.
    QLabel* text(const QString& value, const QString& style = QString()) {
        QLabel* label = plainLabel(value);
        label->setWordWrap(true);
        if (!style.isEmpty())
            label->setStyleSheet(style);
        layout->addWidget(label);
        return label;
    }
    QLabel* heading(const QString& value) {
        return text(value, QStringLiteral("font-weight: 600; font-size: 14px;"));
    }
    // The input is shown explicitly after being added, and the help line appears only when help
    // text is given.
    void field(const QString& label, QWidget* input, const QString& help = QString()) {
        text(label, QStringLiteral("color: #E8E8E8; font-size: 12px; font-weight: 600;"));
        layout->addWidget(input);
        input->show();
        if (!help.isEmpty())
            text(help, smallMuted);
    }
    // The column's widget is the connection context, so the action is disconnected once the step's
    // widget is destroyed. Non-primary buttons get the textButton object name instead of the
    // primary look.
    QPushButton* button(const QString& label, bool primary, std::function<void()> action) {
        auto* b = new QPushButton(label);
        if (!primary)
            b->setObjectName(QStringLiteral("textButton"));
        QObject::connect(b, &QPushButton::clicked, widget, std::move(action));
        return b;
    }
    QFrame* card() {
        auto* frame = new QFrame;
        frame->setObjectName(QStringLiteral("card"));
        layout->addWidget(frame);
        return frame;
    }
    // The message is hidden while an IP check runs, since the check shows its own progress text.
    // It is red when nothing is selected or the text counts as a problem, blue otherwise.
    void message() {
        if (!state.message || state.checking)
            return;
        const bool problem = !state.selected() || AddPrinterTexts::messageIsProblem(*state.message);
        QLabel* label = text(*state.message,
                             problem ? QStringLiteral("color: #CF6679;") : QStringLiteral("color: #4DA3FF;"));
        label->setObjectName(QStringLiteral("statusMessage"));
    }
    // Without a brand the help for bambu is shown. The toggle starts from the dialog's
    // helpExpanded and stores each change back on the dialog, so the next rebuild opens the
    // section the same way.
    void help() {
        const AddPrinterTexts::HelpSection section =
            AddPrinterTexts::help(state.brand.value_or(PrinterType::bambu));
        auto* toggle = new QToolButton;
        toggle->setText(section.heading);
        toggle->setCheckable(true);
        toggle->setChecked(dialog.helpExpanded());
        toggle->setArrowType(dialog.helpExpanded() ? Qt::DownArrow : Qt::RightArrow);
        toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        toggle->setStyleSheet(QStringLiteral(
            "QToolButton { background: transparent; border: none; color: #4DA3FF; font-weight: 600; }"));
        layout->addWidget(toggle, 0, Qt::AlignLeft);
        QFrame* box = card();
        auto* lines = new QVBoxLayout(box);
        lines->addWidget(plainLabel(section.title));
        for (const QString& line : section.lines) {
            QLabel* l = plainLabel(line);
            l->setWordWrap(true);
            l->setStyleSheet(mutedStyle);
            lines->addWidget(l);
        }
        auto* guide = new ClickableLabel(QStringLiteral("Full setup guide \u2197"));
        guide->setStyleSheet(QStringLiteral("color: #4DA3FF;"));
        QObject::connect(guide, &ClickableLabel::clicked, guide, [] {
            spawn(openUrl(OstrelLinks::setupGuide()), QStringLiteral("open the setup guide"));
        });
        lines->addWidget(guide);
        box->setVisible(dialog.helpExpanded());
        AddPrinterDialog* d = &dialog;
        // box is the context, so this connection ends when the card is destroyed with the step;
        // the captured toggle lives in the same column.
        QObject::connect(toggle, &QToolButton::toggled, box, [d, box, toggle](bool on) {
            d->setHelpExpanded(on);
            toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
            box->setVisible(on);
        });
    }
    // Card naming the chosen finding, with the same title and subtitle the find step's list uses.
    void summary(const DiscoveredDevice& device) {
        QFrame* box = card();
        auto* lines = new QVBoxLayout(box);
        QLabel* caption = plainLabel(QStringLiteral("SELECTED PRINTER"));
        caption->setStyleSheet(QStringLiteral("color: #9A9A9A; font-size: 11px; font-weight: 600;"));
        lines->addWidget(caption);
        QLabel* title = plainLabel(addPrinterListTitle(device));
        title->setStyleSheet(QStringLiteral("font-weight: 600;"));
        lines->addWidget(title);
        QLabel* subtitle = plainLabel(discoveredListSubtitle(device));
        subtitle->setStyleSheet(mutedStyle);
        lines->addWidget(subtitle);
    }
    // Only the inner edit is disabled while busy, and the field's label and help come from
    // credentialKind for the current state.
    void credential() {
        const AddPrinterTexts::CredentialKind kind = AddPrinterTexts::credentialKind(state);
        field(kind.label, dialog.credentialField(), kind.help);
        dialog.credentialField()->edit()->setEnabled(!state.formBusy());
    }
    // Offered only while the user has typed no credential at all; the Use saved button is disabled
    // while the form is busy.
    void savedBanner() {
        if (!state.savedCredential || !state.credential.isEmpty())
            return;
        QFrame* box = card();
        auto* row = new QHBoxLayout(box);
        QLabel* label = plainLabel(
            QStringLiteral("A %1 is available for %2.")
                .arg(AddPrinterTexts::savedCredentialName(state.brand), state.savedCredential->lanSerial));
        label->setWordWrap(true);
        row->addWidget(label, 1);
        AddPrinterDialog* d = &dialog;
        QPushButton* use = button(QStringLiteral("Use saved"), false, [d] { d->useSavedCredential(); });
        use->setEnabled(!state.formBusy());
        row->addWidget(use);
    }
    QWidget* done() {
        layout->addStretch(1);
        return widget;
    }
};

// A 36-pixel rounded square in the brand's colour with the first letter of the brand's name in
// dark text; the transparent fill keeps the rounded corners clear.
QPixmap brandBadge(PrinterType brand) {
    QPixmap pixmap(36, 36);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(AddPrinterTexts::brandColour(brand));
    p.drawRoundedRect(QRectF(0, 0, 36, 36), 8, 8);
    QFont font;
    font.setPixelSize(18);
    font.setBold(true);
    p.setFont(font);
    p.setPen(QColor(0x12, 0x12, 0x12));
    p.drawText(QRectF(0, 0, 36, 36), Qt::AlignCenter, AddPrinterTexts::brandName(brand).left(1));
    return pixmap;
}

QWidget* brandStep(AddPrinterDialog& dialog) {
    Column c(dialog);
    c.text(QStringLiteral("Add one brand at a time \u2014 you can add another right afterwards."),
           mutedStyle);
    // Two rows (three and two) in equal columns, so the second row's cards line up under the first.
    const QList<PrinterType> brands{PrinterType::bambu, PrinterType::prusa, PrinterType::elegoo,
                                    PrinterType::qidi, PrinterType::snapmaker};
    auto* grid = new QGridLayout;
    grid->setSpacing(10);
    for (int column = 0; column < 3; ++column)
        grid->setColumnStretch(column, 1);
    // Cells go left to right in rows of three: the fifth brand (i = 4) lands at row 1, column 1.
    for (int i = 0; i < brands.size(); ++i) {
        const PrinterType brand = brands[i];
        auto* b = new QPushButton;
        b->setObjectName(QStringLiteral("brand:") + printerTypeName(brand));
        b->setAccessibleName(AddPrinterTexts::brandName(brand));
        // Room for the examples on two lines: a card is a third of the dialog wide.
        b->setMinimumHeight(110);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The chosen brand gets the blue border; the others get the dark one until hovered.
        const bool chosen = c.state.brand == brand;
        b->setStyleSheet(QStringLiteral("QPushButton { background: #1E1E1E; border: 1px solid %1; "
                                        "border-radius: 10px; } QPushButton:hover { border-color: #4DA3FF; }")
                             .arg(chosen ? QStringLiteral("#4DA3FF") : QStringLiteral("#2A2A2A")));
        auto* inner = new QVBoxLayout(b);
        inner->setContentsMargins(10, 10, 10, 10);
        inner->setSpacing(4);
        auto* logo = new QLabel;
        logo->setPixmap(brandBadge(brand));
        // The inner labels let mouse events through, so a click anywhere on the card reaches the
        // button.
        logo->setAttribute(Qt::WA_TransparentForMouseEvents);
        inner->addWidget(logo);
        QLabel* name = plainLabel(AddPrinterTexts::brandName(brand));
        name->setStyleSheet(QStringLiteral("font-weight: 600; background: transparent;"));
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        inner->addWidget(name);
        // A line may break between models only, and "…" stays with the model before it.
        QStringList models = AddPrinterTexts::brandExamples(brand).split(QStringLiteral(", "));
        for (QString& model : models)
            model.replace(QLatin1Char(' '), QChar::Nbsp);
        QString shown = models.join(QStringLiteral(", "));
        shown.replace(QStringLiteral(", \u2026"), QStringLiteral(",\u00A0\u2026"));
        QLabel* examples = plainLabel(shown);
        examples->setWordWrap(true);
        examples->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        examples->setStyleSheet(QStringLiteral("color: #9A9A9A; font-size: 12px; background: transparent;"));
        examples->setAttribute(Qt::WA_TransparentForMouseEvents);
        inner->addWidget(examples, 1);
        AddPrinterDialog* d = &dialog;
        // Each button's lambda captures its own brand by value.
        QObject::connect(b, &QPushButton::clicked, b, [d, brand] { d->chooseBrand(brand); });
        grid->addWidget(b, i / 3, i % 3);
    }
    c.layout->addLayout(grid);
    return c.done();
}

QWidget* findStep(AddPrinterDialog& dialog) {
    Column c(dialog);
    const AddPrinterState& s = c.state;
    AddPrinterDialog* d = &dialog;
    // One busy flag disables the scan, the IP field, the check button and the device radios alike.
    const bool busy = s.formBusy();
    c.help();
    c.text(QStringLiteral("Find your printer one of two ways:"));

    c.heading(QStringLiteral("Option 1 \u2014 Scan your network"));
    auto* scanRow = new QHBoxLayout;
    QPushButton* scan = c.button(s.scanning ? QStringLiteral("Scanning...") : QStringLiteral("Scan Network"),
                                 true, [d] { d->scan(); });
    scan->setObjectName(QStringLiteral("scanNetwork"));
    // Prusa can only scan after a credential is typed, which its step order asks for first.
    scan->setEnabled(!busy && (s.brand != PrinterType::prusa || !s.credential.trimmed().isEmpty()));
    scanRow->addWidget(scan);
    QLabel* scanHint = plainLabel(QStringLiteral("Finds every printer on your LAN automatically."));
    scanHint->setStyleSheet(mutedStyle);
    scanRow->addWidget(scanHint, 1);
    c.layout->addLayout(scanRow);
    // Progress shows for the dialog's own scan, and for bridge discovery only while no IP check or
    // serial look-up is running.
    const bool showsProgress = s.scanning || (s.bridgeDiscovering && !s.checking && !s.lookingUp);
    if (showsProgress) {
        auto* bar = new QProgressBar;
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        c.layout->addWidget(bar);
        auto* progressRow = new QHBoxLayout;
        QLabel* status = plainLabel(QString());
        status->setStyleSheet(mutedStyle);
        status->setWordWrap(true);
        progressRow->addWidget(status, 1);
        progressRow->addWidget(c.button(QStringLiteral("Cancel scan"), false, [d] { d->cancelScan(); }));
        c.layout->addLayout(progressRow);
        // The dialog keeps these two so it can update progress without a rebuild; they are
        // destroyed with this step.
        dialog.setScanProgressWidgets(bar, status);
    }

    auto* orRow = new QHBoxLayout;
    // Two dividers with the OR label placed after the first, so it sits centred between them.
    for (int i = 0; i < 2; ++i) {
        auto* line = new QFrame;
        line->setObjectName(QStringLiteral("divider"));
        line->setFixedHeight(1);
        orRow->addWidget(line, 1);
        if (i == 0) {
            QLabel* orLabel = plainLabel(QStringLiteral("OR"));
            orLabel->setStyleSheet(mutedStyle);
            orRow->addWidget(orLabel);
        }
    }
    c.layout->addLayout(orRow);

    c.heading(QStringLiteral("Option 2 \u2014 Enter the printer's IP"));
    auto* ipRow = new QHBoxLayout;
    c.layout->addLayout(ipRow);
    // The dialog's own IP field is moved into this row, so its text and focus carry over between
    // rebuilds.
    ipRow->addWidget(dialog.ipField(), 1);
    dialog.ipField()->show();
    dialog.ipField()->setEnabled(!busy);
    QPushButton* check = c.button(s.checking ? QStringLiteral("Checking...") : QStringLiteral("Check IP"),
                                  false, [d] { d->checkIp(); });
    check->setObjectName(QStringLiteral("checkIp"));
    check->setEnabled(!busy);
    ipRow->addWidget(check);
    if (s.checking) {
        auto* bar = new QProgressBar;
        // A 0..0 range makes the bar indeterminate, since a check reports no progress steps.
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        c.layout->addWidget(bar);
        c.text(QStringLiteral("Checking %1 \u2014 this can take a few seconds\u2026").arg(s.ip.trimmed()),
               mutedStyle);
    }
    c.message();

    const QList<DiscoveredDevice> available = s.availableDevices();
    // With no findings, a hint appears only when no progress is shown; searched chooses between
    // the empty-result text and the first-use prompt.
    if (available.isEmpty()) {
        if (!showsProgress)
            c.text(s.searched ? QStringLiteral("No printers in the list yet.")
                              : QStringLiteral("Scan your network or check an IP to list printers here."),
                   mutedStyle);
        return c.done();
    }
    c.heading(QStringLiteral("Select your printer:"));
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("deviceList"));
    auto* entries = new QVBoxLayout(list);
    entries->setContentsMargins(0, 0, 0, 0);
    entries->setSpacing(4);
    // The group is parented to the list, so it goes with the step, and keeps the radios exclusive.
    auto* group = new QButtonGroup(list);
    const std::optional<DiscoveredDevice> selected = s.selected();
    for (const DiscoveredDevice& device : available) {
        auto* radio = new QRadioButton;
        radio->setObjectName(QStringLiteral("device:") + device.deviceKey());
        radio->setText(addPrinterListTitle(device));
        // A radio is checked only when its key matches the resolved selection, pinned device
        // included.
        radio->setChecked(selected && selected->deviceKey() == device.deviceKey());
        radio->setEnabled(!busy);
        group->addButton(radio);
        const QString key = device.deviceKey();
        QObject::connect(radio, &QRadioButton::clicked, radio, [d, key] { d->selectDevice(key); });
        entries->addWidget(radio);
        QLabel* subtitle = plainLabel(discoveredListSubtitle(device));
        subtitle->setStyleSheet(QStringLiteral("color: #9A9A9A; font-size: 12px; margin-left: 24px;"));
        entries->addWidget(subtitle);
    }
    // Seven or more findings go into a fixed 300-pixel scroll area; fewer sit directly in the
    // column.
    if (available.size() >= 7) {
        auto* area = new QScrollArea;
        area->setWidgetResizable(true);
        area->setFixedHeight(300);
        area->setWidget(list);
        c.layout->addWidget(area);
    } else {
        c.layout->addWidget(list);
    }
    return c.done();
}

QWidget* credentialStep(AddPrinterDialog& dialog) {
    Column c(dialog);
    const AddPrinterState& s = c.state;
    AddPrinterDialog* d = &dialog;
    const bool busy = s.formBusy();
    // Prusa reaches this step before any finding is chosen, so there is no summary, only the
    // credential, username, saved banner and help.
    if (s.brand == PrinterType::prusa) {
        c.text(QStringLiteral(
            "PrusaLink needs its password before it can answer on the network, so enter it first "
            "\u2014 then you can scan."));
        c.credential();
        c.field(QStringLiteral("PrusaLink username"), dialog.usernameField(),
                QStringLiteral("Usually \"maker\" on MK4, MK4S, XL and CORE One."));
        dialog.usernameField()->setEnabled(!busy);
        c.savedBanner();
        c.help();
        return c.done();
    }
    const std::optional<DiscoveredDevice> device = s.selected();
    // Only a CC2 Elegoo reaches this step, because the other Elegoo step order has no credential
    // step.
    if (s.brand == PrinterType::elegoo) {
        if (device)
            c.summary(*device);
        c.text(QStringLiteral(
            "The Centauri Carbon 2 only lets apps connect with its access code. Roredi checks it "
            "with the printer when you register."));
        c.credential();
        c.savedBanner();
        c.help();
        return c.done();
    }
    if (device)
        c.summary(*device);
    c.heading(QStringLiteral("1. LAN access code"));
    c.credential();
    c.savedBanner();
    c.heading(QStringLiteral("2. Serial number"));
    // A serial the finding reported is shown read-only; otherwise the user can look it up with the
    // access code or type it.
    if (device && device->hasKnownSerial()) {
        c.text(QStringLiteral("Read from the printer: ") + displaySerial(device->type, device->serial));
    } else {
        c.text(QStringLiteral(
            "We couldn't read this printer's serial automatically, and it's required to register. "
            "Enter your access code above, then look it up \u2014 or type the serial in from the "
            "printer screen."));
        QPushButton* lookup = c.button(s.lookingUp ? QStringLiteral("Looking up...")
                                                   : QStringLiteral("Look up serial with access code"),
                                       false, [d] { d->lookupSerial(); });
        lookup->setEnabled(!busy);
        c.layout->addWidget(lookup, 0, Qt::AlignLeft);
        c.field(QStringLiteral("Or enter the serial manually"), dialog.serialField(),
                QStringLiteral("Settings \u2192 WLAN \u2192 LAN on the printer screen."));
        dialog.serialField()->setEnabled(!busy);
        // The warning appears only once a credential is typed and the serial still fails
        // hasValidSerial, the same check canAdvance uses.
        if (!s.credential.trimmed().isEmpty() && !s.hasValidSerial())
            c.text(QStringLiteral("Look up or enter a valid serial to continue."),
                   QStringLiteral("color: #CF6679;"));
    }
    c.message();
    return c.done();
}

QComboBox* modelList(const QStringList& models, const std::optional<QString>& current) {
    auto* combo = new QComboBox;
    combo->setPlaceholderText(QStringLiteral("Select model"));
    combo->addItems(models);
    // Index -1 leaves the placeholder showing when there is no current model or it is not in the
    // list, since indexOf then gives -1.
    combo->setCurrentIndex(current ? int(models.indexOf(*current)) : -1);
    return combo;
}

QWidget* confirmStep(AddPrinterDialog& dialog) {
    Column c(dialog);
    const AddPrinterState& s = c.state;
    AddPrinterDialog* d = &dialog;
    const std::optional<DiscoveredDevice> device = s.selected();
    // Reached without a selection, the step shows only a hint to go back.
    if (!device) {
        c.text(QStringLiteral("Go back and select a printer first."));
        return c.done();
    }
    c.summary(*device);
    const QString key = device->deviceKey();
    // Klipper findings report no model, so the chosen one comes from moonrakerMakes and is left
    // unset for an unknown key. textActivated fires only on a user choice, not on the initial
    // index.
    if (s.isMoonraker()) {
        c.heading(QStringLiteral("Which model is this?"));
        const std::optional<QString> current =
            s.moonrakerMakes.contains(key) ? std::optional(s.moonrakerMakes.value(key)) : std::nullopt;
        QComboBox* combo = modelList(AddPrinterTexts::klipperModels(device->type), current);
        QObject::connect(combo, &QComboBox::textActivated, combo,
                         [d](const QString& m) { d->pickKlipperModel(m); });
        c.field(QStringLiteral("Printer model"), combo,
                QStringLiteral(
                    "Klipper printers don't report their model \u2014 pick the one printed on the machine. "
                    "It sets the G-code Roredi sends."));
        c.credential();
        c.text(QStringLiteral(
                   "Registering connects to Klipper over Moonraker and reads the printer's board serial to "
                   "register it under."),
               mutedStyle);
        return c.done();
    }
    // Elegoo has no model picker: the reported facts are listed as selectable text, and the note
    // depends on whether the protocol is CC2.
    if (device->type == PrinterType::elegoo) {
        c.heading(QStringLiteral("What the printer reported"));
        const QList<std::pair<QString, QString>> rows{
            {QStringLiteral("Manufacturer"), device->manufacturer()},
            {QStringLiteral("Model"), addPrinterListTitle(*device)},
            {QStringLiteral("IP address"), device->ip},
            {QStringLiteral("Serial"), device->hasKnownSerial() ? displaySerial(device->type, device->serial)
                                                                : QStringLiteral("not reported")},
            {QStringLiteral("Protocol"), AddPrinterTexts::protocolLabel(device->elegooProtocol)}};
        for (const auto& [name, value] : rows) {
            auto* row = new QHBoxLayout;
            QLabel* n = plainLabel(name);
            n->setStyleSheet(mutedStyle);
            n->setFixedWidth(120);
            row->addWidget(n);
            QLabel* v = plainLabel(value);
            v->setTextInteractionFlags(Qt::TextSelectableByMouse);
            row->addWidget(v, 1);
            c.layout->addLayout(row);
        }
        c.text(
            s.isElegooCc2()
                ? QStringLiteral(
                      "Registering will check the access code with the printer, then connect and start "
                      "reporting status.")
                : QStringLiteral("No access code is needed \u2014 the Centauri Carbon's control channel is "
                                 "unauthenticated on the LAN. Registering will connect over SDCP and start "
                                 "reporting status."),
            mutedStyle);
        return c.done();
    }
    const bool bambu = s.brand == PrinterType::bambu;
    c.heading(QStringLiteral("Confirm this printer\u2019s model"));
    // For Bambu a key without an entry gives none; for Prusa the pick is always set, since
    // prusaModel always holds a value.
    const std::optional<QString> pick = bambu ? s.bambuMakes.value(key) : std::optional(s.prusaModel);
    QComboBox* combo =
        modelList(bambu ? AddPrinterTexts::bambuModels() : AddPrinterTexts::prusaModels(), pick);
    QObject::connect(combo, &QComboBox::textActivated, combo, [d](const QString& m) { d->pickModel(m); });
    c.field(QStringLiteral("Printer model"), combo);
    // The detected model comes from the finding's trimmed model for both makes; a blank model
    // gives none.
    const std::optional<QString> detected =
        bambu ? detectedBambuMake(*device)
              : (device->model && !device->model->trimmed().isEmpty()
                     ? std::optional(PrusaOstrelMake::toOstrelName(device->model->trimmed()))
                     : std::nullopt);
    // A warning appears only when both a detected and a picked model exist and they differ; the
    // neutral hint appears only when neither exists.
    if (detected && pick && *pick != *detected)
        c.text(QStringLiteral(
                   "Overriding the detected model (%1). The wrong model sends incompatible G-code and can "
                   "fail prints or damage the printer.")
                   .arg(*detected),
               QStringLiteral("color: #E89B3C;"));
    else if (!detected && !pick)
        c.text(QStringLiteral(
                   "Pick the model that matches your hardware \u2014 it sets the G-code Roredi sends this "
                   "printer."),
               mutedStyle);
    return c.done();
}

} // namespace

namespace AddPrinterSteps {

QWidget* build(AddPrinterDialog& dialog) {
    switch (dialog.state().step()) {
    case AddPrinterStep::brand:
        return brandStep(dialog);
    case AddPrinterStep::find:
        return findStep(dialog);
    case AddPrinterStep::credential:
        return credentialStep(dialog);
    case AddPrinterStep::confirm:
        return confirmStep(dialog);
    }
    // Reached only for a step value outside the enum, and gives an empty widget.
    return new QWidget;
}

} // namespace AddPrinterSteps
