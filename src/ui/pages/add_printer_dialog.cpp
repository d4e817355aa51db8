/*
 * Runs a step-by-step wizard that finds a printer on the network, or checks a typed IP, then
 * collects its serial, credential and model and registers it through the PrinterOnboarding bridge.
 * All wizard data sits in _state; field edits and the bridge's changed signal copy values into it,
 * and bodySignature decides whether the step must be rebuilt by AddPrinterSteps::build or only the
 * frame (title, progress segments, buttons, scan progress) refreshed. The scan, the IP check, the
 * serial lookup, registration and saved credential lookups run as coroutines through spawn. Each
 * sets a busy flag and re-reads the bridge when it resumes, and checks a QPointer because the
 * dialog deletes itself on close. The four input widgets live as long as the dialog and are
 * re-parented into each rebuilt step. Every way of closing goes through done, which cancels any
 * discovery still running.
 */
#include "ui/pages/add_printer_dialog.h"

#include "core/bambu_lan_serial.h"
#include "core/prusa_ostrel_make.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "discovery/discovery_cancellation.h"
#include "ui/pages/add_printer_texts.h"
#include "ui/pages/confirm_dialog.h"
#include "ui/widgets/clickable_label.h"
#include "ui/widgets/secret_field.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Gives the plural suffix for a count: 1 gives an empty suffix, while 0 and 3 both give "s".
QString plural(int n) {
    return n == 1 ? QString() : QStringLiteral("s");
}

// Returns the trimmed text, with blank or whitespace-only input treated as absent, so callers can
// fall back to a default such as the user name "maker".
std::optional<QString> nonEmpty(const QString& text) {
    const QString t = text.trimmed();
    return t.isEmpty() ? std::nullopt : std::optional(t);
}

} // namespace

AddPrinterDialog::AddPrinterDialog(PrinterOnboarding& bridge, QWidget* parent)
    : QDialog(parent), _bridge(bridge) {
    // The dialog is modal, fixed at 640 pixels wide, and deletes itself when closed, which is why
    // every coroutine below checks a QPointer after each await.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);
    setMinimumWidth(640);
    setMaximumWidth(640);
    resize(640, 640);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(8);

    _segments = new QWidget;
    auto* segments = new QHBoxLayout(_segments);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(6);
    column->addWidget(_segments);
    _caption = plainLabel(QString());
    _caption->setStyleSheet(QStringLiteral("color: #9A9A9A; font-size: 11px; font-weight: 600;"));
    column->addWidget(_caption);
    _stepTitle = plainLabel(QString());
    _stepTitle->setObjectName(QStringLiteral("dialogTitle"));
    _stepTitle->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    column->addWidget(_stepTitle);

    _scroll = new QScrollArea;
    // The step's contents (and the list of found printers when it scrolls) sit on the dialog's own
    // surface, not on the window background.
    setStyleSheet(QStringLiteral("QScrollArea > QWidget#qt_scrollarea_viewport, QWidget#stepBody, "
                                 "QWidget#deviceList { background: #1A1A1A; } "
                                 "QWidget#stepBody QRadioButton { background: transparent; }"));
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setFrameShape(QFrame::NoFrame);
    column->addWidget(_scroll, 1);

    _notice = plainLabel(QString());
    _notice->setWordWrap(true);
    _notice->setObjectName(QStringLiteral("notice"));
    _notice->setStyleSheet(
        QStringLiteral("background: #2A2A2A; color: #E8E8E8; border-radius: 6px; padding: 8px 10px;"));
    _notice->hide();
    column->addWidget(_notice);

    auto* buttons = new QHBoxLayout;
    _cancel = new QPushButton(QStringLiteral("Cancel"));
    _cancel->setObjectName(QStringLiteral("textButton"));
    _back = new QPushButton(QStringLiteral("Back"));
    _back->setObjectName(QStringLiteral("textButton"));
    _next = new QPushButton(QStringLiteral("Next"));
    _registerAnother = new QPushButton(QStringLiteral("Register & Add Another"));
    _registerAnother->setObjectName(QStringLiteral("textButton"));
    _register = new QPushButton(QStringLiteral("Register Printer"));
    connect(_cancel, &QPushButton::clicked, this, &AddPrinterDialog::reject);
    connect(_back, &QPushButton::clicked, this, &AddPrinterDialog::back);
    connect(_next, &QPushButton::clicked, this, &AddPrinterDialog::next);
    connect(_registerAnother, &QPushButton::clicked, this, [this] { registerPrinter(true); });
    connect(_register, &QPushButton::clicked, this, [this] { registerPrinter(false); });
    buttons->addWidget(_cancel);
    buttons->addStretch(1);
    buttons->addWidget(_back);
    buttons->addWidget(_next);
    buttons->addWidget(_registerAnother);
    buttons->addWidget(_register);
    column->addLayout(buttons);

    // The IP, serial, credential and username widgets are created once, owned by the dialog and
    // hidden; each step build shows and places the ones it needs, so typed text survives moving
    // between steps.
    _ip = new QLineEdit(this);
    _ip->setPlaceholderText(QStringLiteral("e.g. 192.168.1.50"));
    _ip->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    connect(_ip, &QLineEdit::textEdited, this, &AddPrinterDialog::onFieldEdited);
    // Enter in the IP field starts a check only when no scan, check, lookup or registration is
    // running.
    connect(_ip, &QLineEdit::returnPressed, this, [this] {
        if (!_state.formBusy())
            checkIp();
    });
    _serial = new QLineEdit(this);
    _serial->setPlaceholderText(QStringLiteral("e.g. 0309BA461400301"));
    // A serial edit also starts a saved credential lookup that does not offer reuse; a newer
    // lookup makes any older one discard its result.
    connect(_serial, &QLineEdit::textEdited, this, [this] {
        onFieldEdited();
        spawn(checkSavedCredential(false), QStringLiteral("look up a saved credential"));
    });
    _credential = new SecretField(QString(), this);
    connect(_credential->edit(), &QLineEdit::textEdited, this, [this] {
        onFieldEdited();
        spawn(checkSavedCredential(false), QStringLiteral("look up a saved credential"));
    });
    _username = new QLineEdit(this);
    _username->setText(_state.prusaUsername);
    connect(_username, &QLineEdit::textEdited, this, &AddPrinterDialog::onFieldEdited);
    for (QWidget* field : {static_cast<QWidget*>(_ip), static_cast<QWidget*>(_serial),
                           static_cast<QWidget*>(_credential), static_cast<QWidget*>(_username)})
        field->hide();

    // Startup order: snapshot the bridge, seed the Bambu makes from what it has found, subscribe
    // to its changes, then build the first step.
    readBridge();
    _state.seedBambuMakes();
    connect(&_bridge, &PrinterOnboarding::changed, this, &AddPrinterDialog::onBridgeChanged);
    render();
}

AddPrinterDialog::~AddPrinterDialog() {
    // Disconnecting first means a changed signal, including any raised while discovery is
    // cancelled, no longer reaches this half-destroyed dialog.
    disconnect(&_bridge, nullptr, this, nullptr);
    if (_bridge.discovering())
        _bridge.cancelDiscovery();
}

// Copies the bridge's found devices, registered printers and discovery flag into the state; each
// coroutine calls it again after awaiting, because the bridge may have changed meanwhile.
void AddPrinterDialog::readBridge() {
    _state.discovered = _bridge.discovered();
    _state.printers = _bridge.printers();
    _state.bridgeDiscovering = _bridge.discovering();
}

void AddPrinterDialog::onBridgeChanged() {
    readBridge();
    _state.seedBambuMakes();
    // A rebuild happens only when the step's contents would differ; otherwise the cheaper frame
    // refresh keeps the current widgets, scroll position and focus.
    if (bodySignature() != _renderedSignature)
        render();
    else
        refreshFrame();
}

void AddPrinterDialog::onFieldEdited() {
    // All four fields are copied on any edit, because widget text set in code does not emit
    // textEdited and so may not have reached the state yet.
    _state.ip = _ip->text();
    _state.serial = _serial->text();
    _state.credential = _credential->text();
    _state.prusaUsername = _username->text();
    if (bodySignature() != _renderedSignature)
        render();
    else
        refreshFrame();
}

// What the step's contents depend on: when it is unchanged, a change of the bridge or a key press
// only refreshes the frame and the progress.
QString AddPrinterDialog::bodySignature() const {
    // Absent values map to a control character, so an absent message and an empty one differ. Only
    // the credential's emptiness is included, so typing past the first character of a code does
    // not rebuild the step. The parts are joined with the 0x1F unit separator so neighbouring
    // parts cannot run together into the same text.
    QStringList parts;
    parts << QString::number(int(_state.step())) << QString::number(_state.brand ? int(*_state.brand) : -1);
    for (const DiscoveredDevice& d : _state.availableDevices())
        parts << d.deviceKey() + QLatin1Char('|') + d.serial + QLatin1Char('|') + d.name + QLatin1Char('|') +
                     d.model.value_or(QString());
    const std::optional<DiscoveredDevice> selected = _state.selected();
    parts << (selected ? selected->deviceKey() + selected->serial : QString());
    parts << QString::number(_state.scanning) << QString::number(_state.searched)
          << QString::number(_state.checking) << QString::number(_state.registering)
          << QString::number(_state.lookingUp) << QString::number(_state.bridgeDiscovering)
          << _state.message.value_or(QStringLiteral("\x01"));
    parts << (_state.savedCredential ? _state.savedCredential->lanSerial : QStringLiteral("\x01"));
    parts << QString::number(_state.credential.isEmpty()) << QString::number(_state.hasValidSerial());
    if (selected) {
        parts << _state.bambuMakes.value(selected->deviceKey()).value_or(QStringLiteral("\x01"))
              << _state.moonrakerMakes.value(selected->deviceKey());
    }
    parts << _state.prusaModel;
    return parts.join(QChar(0x1F));
}

void AddPrinterDialog::render() {
    // Focus and scroll position are saved so that the rebuild does not move the user's place in
    // the step.
    QWidget* focused = QApplication::focusWidget();
    const int scrollY = _scroll->verticalScrollBar()->value();
    // The fields outlive the step's contents.
    for (QWidget* field : {static_cast<QWidget*>(_ip), static_cast<QWidget*>(_serial),
                           static_cast<QWidget*>(_credential), static_cast<QWidget*>(_username)}) {
        field->hide();
        // Giving the fields back to the dialog before the old body is removed keeps them from
        // being deleted along with it.
        field->setParent(this);
    }
    // These point into the old body; the new build may set them again through
    // setScanProgressWidgets before refreshFrame reads them.
    _scanBar = nullptr;
    _scanText = nullptr;
    // takeWidget detaches the old body from the scroll area, and deleteLater postpones its
    // deletion, because render can run inside a handler of one of that body's own widgets.
    QWidget* old = _scroll->takeWidget();
    _body = AddPrinterSteps::build(*this);
    _body->setObjectName(QStringLiteral("stepBody"));
    _scroll->setWidget(_body);
    if (old)
        old->deleteLater();
    // The signature is stored only after a rebuild, so later edits and bridge changes are compared
    // against what is actually on screen.
    _renderedSignature = bodySignature();
    refreshFrame();
    // The old scroll offset is restored; QScrollBar clamps it to the new body's range if that body
    // is shorter.
    _scroll->verticalScrollBar()->setValue(scrollY);
    // Focus is restored only to a visible widget in this window, so it never returns to a widget
    // of the discarded body.
    if (focused && focused->isVisible() && focused->window() == this)
        focused->setFocus();
}

void AddPrinterDialog::refreshFrame() {
    setWindowTitle(AddPrinterTexts::dialogTitle(_state.brand));
    const QList<AddPrinterStep> order = _state.stepOrder();
    auto* segments = static_cast<QHBoxLayout*>(_segments->layout());
    // Segment bars are added but never removed; when a brand has fewer steps, the extra bars are
    // hidden by the loop below.
    while (segments->count() < order.size()) {
        auto* bar = new QFrame;
        bar->setFixedHeight(4);
        segments->addWidget(bar, 1);
    }
    const QString colour = AddPrinterTexts::brandColour(_state.brand).name();
    for (int i = 0; i < segments->count(); ++i) {
        QWidget* bar = segments->itemAt(i)->widget();
        bar->setVisible(i < order.size());
        // Bars up to and including the current step take the brand colour, e.g. stepIndex 1 of 4
        // colours bars 0 and 1 and leaves bars 2 and 3 grey.
        const QString style = QStringLiteral("background: %1; border-radius: 2px;")
                                  .arg(i <= _state.stepIndex ? colour : QStringLiteral("#2A2A2A"));
        // The style sheet is set only when it changes, so the frequent refreshes do not restyle
        // bars that are already correct.
        if (bar->styleSheet() != style)
            bar->setStyleSheet(style);
    }
    // The caption counts from one: stepIndex 2 in a five-step order reads "STEP 3 OF 5".
    _caption->setText(QStringLiteral("STEP %1 OF %2").arg(_state.stepIndex + 1).arg(order.size()));
    _stepTitle->setText(AddPrinterTexts::stepTitle(_state));

    const bool busy = _state.formBusy();
    const bool first = _state.step() == AddPrinterStep::brand;
    // The two register buttons appear only on the confirm step and only when the state says
    // registration is supported; Next is hidden on the first step and on the last one.
    const bool registerStep = _state.step() == AddPrinterStep::confirm && _state.registrationSupported();
    // Cancel is disabled only while registering; during a scan it stays available, and closing
    // cancels the discovery.
    _cancel->setEnabled(!_state.registering);
    _back->setVisible(!first);
    _back->setEnabled(!busy);
    _next->setVisible(!first && !_state.isLastStep());
    _next->setEnabled(_state.canAdvance() && !busy);
    _registerAnother->setVisible(registerStep);
    _register->setVisible(registerStep);
    const bool canRegister = _state.canAdd() && _state.selected() && !busy;
    _registerAnother->setEnabled(canRegister);
    _register->setEnabled(canRegister);
    const QString registering = QStringLiteral("Registering...");
    _registerAnother->setText(_state.registering ? registering : QStringLiteral("Register & Add Another"));
    _register->setText(_state.registering ? registering : QStringLiteral("Register Printer"));

    _credential->revealButton()->setEnabled(!busy);
    if (_scanBar) {
        const double fraction = _bridge.discoveryProgress();
        // A fraction of zero or less makes the bar indeterminate with range 0 to 0; otherwise it
        // is scaled to thousandths, e.g. 0.375 gives 375, and anything above 1 is clamped to 1000.
        if (fraction <= 0) {
            _scanBar->setRange(0, 0);
        } else {
            _scanBar->setRange(0, 1000);
            _scanBar->setValue(int(std::clamp(fraction, 0.0, 1.0) * 1000));
        }
    }
    if (_scanText) {
        const QString status = _bridge.discoveryStatus();
        // An empty bridge status falls back to the generic scanning text.
        _scanText->setText(status.isEmpty() ? QStringLiteral("Scanning your network\u2026") : status);
    }
}

// The step body hands over its progress widgets here; refreshFrame updates them only while set,
// and render clears them before every rebuild.
void AddPrinterDialog::setScanProgressWidgets(QProgressBar* bar, QLabel* text) {
    _scanBar = bar;
    _scanText = text;
}

void AddPrinterDialog::showNotice(const QString& text) {
    _notice->setText(text);
    _notice->show();
    // The notice hides itself after four seconds; the returned handle is stored in _noticeTimer,
    // replacing any earlier one.
    _noticeTimer = appClock().singleShot(std::chrono::seconds(4), [this] { _notice->hide(); });
}

void AddPrinterDialog::chooseBrand(PrinterType brand) {
    // The comparison must happen before chooseBrand updates the state. Only a switch to a
    // different brand clears the IP, serial and credential widgets, so choosing the same brand
    // again keeps what was typed.
    const bool other = _state.brand != brand;
    _state.chooseBrand(brand);
    if (other) {
        _ip->clear();
        _serial->clear();
        _credential->setText(QString());
    }
    _state.seedBambuMakes();
    render();
}

void AddPrinterDialog::next() {
    // Advancing needs the state's approval, no running operation, and a step after the current
    // one.
    if (!_state.canAdvance() || _state.formBusy() || _state.isLastStep())
        return;
    ++_state.stepIndex;
    render();
}

void AddPrinterDialog::back() {
    if (_state.stepIndex == 0 || _state.formBusy())
        return;
    --_state.stepIndex;
    render();
}

void AddPrinterDialog::scan() {
    if (_state.formBusy())
        return;
    // A Prusa scan needs the PrusaLink password, so without one the call returns with no message.
    if (_state.brand == PrinterType::prusa && _state.credential.trimmed().isEmpty())
        return;
    _state.scanning = true;
    _state.searched = false;
    _state.message.reset();
    render();
    const QString user = nonEmpty(_state.prusaUsername).value_or(QStringLiteral("maker"));
    // The brand, password and user name are captured by value when the scan starts, so later edits
    // do not affect the running discovery.
    spawn(runScan(_state.brand, nonEmpty(_state.credential), user), QStringLiteral("scan for printers"));
}

QCoro::Task<void> AddPrinterDialog::runScan(std::optional<PrinterType> brand, std::optional<QString> secret,
                                            QString user) {
    QPointer<AddPrinterDialog> self(this);
    PrinterOnboarding* bridge = &_bridge;
    std::optional<int> found;
    std::optional<QString> failure;
    bool cancelled = false;
    try {
        found = co_await bridge->discoverPrinters(brand, secret, user);
    } catch (const DiscoveryCancelledException&) {
        cancelled = true;
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    // When scanning is already false, cancelScan has already ended the scan and written its own
    // message, so the late result is dropped instead of overwriting it.
    if (!self || !_state.scanning)
        co_return;
    _state.scanning = false;
    _state.searched = true;
    readBridge();
    if (cancelled) {
        _state.message = QStringLiteral("Scan cancelled. Try entering the printer IP manually.");
    } else if (failure) {
        _state.message = QStringLiteral("Scan failed: ") + *failure;
    } else {
        // A selection whose device is no longer available after the scan is dropped.
        if (_state.selectedKey && !_state.selected())
            _state.selectedKey.reset();
        _state.seedBambuMakes();
        const QList<DiscoveredDevice> available = _state.availableDevices();
        // Three outcomes: some devices available; nothing found at all; or devices found that are
        // all already connected, e.g. found 2 with none available gives "Found 2 printers, but
        // they are already connected."
        const int n = int(available.size());
        if (n > 0)
            _state.message = QStringLiteral("Found %1 printer%2. Select the one you want, then continue.")
                                 .arg(n)
                                 .arg(plural(n));
        else if (found.value_or(0) == 0)
            _state.message = AddPrinterTexts::noPrintersFound();
        else
            _state.message = QStringLiteral("Found %1 printer%2, but %3 already connected.")
                                 .arg(*found)
                                 .arg(plural(*found))
                                 .arg(*found == 1 ? QStringLiteral("it is") : QStringLiteral("they are"));
        // When nothing is selected, the first available device is picked; applyDeviceSelection
        // renders by itself, so the function returns here to skip a second render.
        if (!_state.selected() && !available.isEmpty()) {
            applyDeviceSelection(available.first());
            co_return;
        }
    }
    render();
}

void AddPrinterDialog::cancelScan() {
    // The state is updated at once instead of waiting for runScan, which will see scanning as
    // false and leave this message in place.
    _bridge.cancelDiscovery();
    _state.scanning = false;
    _state.searched = true;
    _state.message = QStringLiteral("Scan cancelled. Try entering the printer IP manually.");
    render();
}

void AddPrinterDialog::checkIp() {
    if (_state.formBusy())
        return;
    // Checks run in order: an empty IP, then a missing Prusa password; each shows a message and
    // starts nothing.
    const QString ip = _state.ip.trimmed();
    if (ip.isEmpty()) {
        _state.message = QStringLiteral("Enter an IP address.");
        render();
        return;
    }
    _state.message.reset();
    if (_state.brand == PrinterType::prusa && _state.credential.trimmed().isEmpty()) {
        _state.message =
            QStringLiteral("Enter the PrusaLink password first \u2014 Prusa needs it to answer.");
        render();
        return;
    }
    _state.checking = true;
    render();
    const QString user = nonEmpty(_state.prusaUsername).value_or(QStringLiteral("maker"));
    spawn(runCheckIp(ip, _state.brand, nonEmpty(_state.credential), user),
          QStringLiteral("check an address"));
}

QCoro::Task<void> AddPrinterDialog::runCheckIp(QString ip, std::optional<PrinterType> brand,
                                               std::optional<QString> secret, QString user) {
    QPointer<AddPrinterDialog> self(this);
    PrinterOnboarding* bridge = &_bridge;
    try {
        const QList<DiscoveredDevice> found = co_await bridge->discoverAtIp(ip, brand, secret, user);
        // The dialog may have closed during the await; this check follows each of the two awaits.
        if (!self)
            co_return;
        readBridge();
        if (found.isEmpty()) {
            _state.selectedKey.reset();
            _state.message = AddPrinterTexts::nothingAtAddress(brand, ip);
        } else {
            // Only the first device found at the address is used.
            DiscoveredDevice device = found.first();
            _state.selectedKey = device.deviceKey();
            // A Prusa is always enriched, and other printers are enriched only when the serial is
            // unknown and a credential was typed. If enrichment returns nothing, the device stays
            // as first found.
            if (device.type == PrinterType::prusa || (!device.hasKnownSerial() && secret)) {
                const std::optional<DiscoveredDevice> enriched = co_await bridge->enrichDiscoveredDevice(
                    secret.value_or(QString()), device.deviceKey(), user);
                if (!self)
                    co_return;
                readBridge();
                if (enriched)
                    device = *enriched;
            }
            // The message depends on the kind of printer: a Prusa with or without a readable
            // serial; Klipper for Qidi, Snapmaker or any Moonraker device; other Elegoo printers,
            // with the protocol named; and any other printer, reported as a Bambu.
            const QString title = addPrinterListTitle(device);
            if (device.type == PrinterType::prusa)
                _state.message =
                    device.hasKnownSerial()
                        ? QStringLiteral("Found Prusa %1 at %2.").arg(title, ip)
                        : QStringLiteral("Found a Prusa at %1 but could not read serial \u2014 check "
                                         "password.")
                              .arg(ip);
            else if (device.type == PrinterType::qidi || device.type == PrinterType::snapmaker ||
                     device.elegooProtocol == ElegooProtocol::moonraker)
                _state.message = QStringLiteral("Found a Klipper printer at %1.").arg(ip);
            else if (device.type == PrinterType::elegoo)
                _state.message = QStringLiteral("Found %1 at %2 via %3.")
                                     .arg(title, ip, AddPrinterTexts::protocolLabel(device.elegooProtocol));
            else
                _state.message = QStringLiteral("Found a Bambu at %1.").arg(ip);
            // The message is kept aside and written back after applyDeviceSelection, and checking
            // is cleared before that call, so the step it renders shows the form as idle.
            const std::optional<QString> message = _state.message;
            _state.checking = false;
            applyDeviceSelection(device);
            _state.message = message;
        }
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        const QString text = errorText(e);
        // Invalid IPv4 address errors are shown unchanged; any other error gets the "Check failed:
        // " prefix.
        _state.message = text.startsWith(QLatin1String("Invalid IPv4 address"))
                             ? text
                             : QStringLiteral("Check failed: ") + text;
    }
    if (!self)
        co_return;
    // Both success and error reach this point, so the final render always shows checking as
    // finished.
    _state.checking = false;
    render();
}

void AddPrinterDialog::selectDevice(const QString& deviceKey) {
    // Selection is refused while busy, and a key that matches no available device is ignored.
    if (_state.formBusy())
        return;
    for (const DiscoveredDevice& d : _state.availableDevices()) {
        if (d.deviceKey() == deviceKey) {
            applyDeviceSelection(d);
            return;
        }
    }
}

void AddPrinterDialog::applyDeviceSelection(const DiscoveredDevice& device) {
    // Choosing a device drops any saved credential found earlier and fills the IP and serial
    // fields from it; an unknown serial empties the serial field instead of showing a placeholder
    // value.
    _state.selectedKey = device.deviceKey();
    _state.savedCredential.reset();
    _state.ip = device.ip;
    _ip->setText(device.ip);
    _state.serial = device.hasKnownSerial() ? device.serial : QString();
    _serial->setText(_state.serial);
    if (device.type == PrinterType::prusa) {
        // A model suggested from the Prusa hostname wins; the model the printer reports is used
        // only when no suggestion exists, and an empty result leaves the current model unchanged.
        std::optional<QString> model = PrusaOstrelMake::suggestFromHostname(device.name);
        if (!model && device.model && !device.model->trimmed().isEmpty())
            model = PrusaOstrelMake::toOstrelName(device.model->trimmed());
        if (model && !model->isEmpty())
            _state.prusaModel = *model;
    }
    if (device.type == PrinterType::bambu)
        _state.seedBambuMake(device);
    render();
    // This lookup offers reuse, unlike the ones started by typing, because a device has just been
    // chosen.
    spawn(checkSavedCredential(true), QStringLiteral("look up a saved credential"));
}

QCoro::Task<void> AddPrinterDialog::checkSavedCredential(bool offerReuse) {
    QPointer<AddPrinterDialog> self(this);
    PrinterOnboarding* bridge = &_bridge;
    // Every lookup takes the next turn number, and only the newest applies its result, e.g. three
    // quick edits start turns 5, 6 and 7, and if turn 5 finishes last it is discarded.
    const quint64 turn = ++_savedLookups;
    const std::optional<DiscoveredDevice> device = _state.selected();
    const QString ip = device ? device->ip : _state.ip.trimmed();
    // The selected device's IP and known serial take precedence over the typed fields, which are
    // trimmed before use.
    const QString serial = device && device->hasKnownSerial() ? device->serial : _state.serial.trimmed();
    std::optional<SavedLanCredential> saved;
    try {
        saved = co_await bridge->savedLanCredentialFor(ip, serial);
    } catch (const std::exception&) {
        // A failed lookup is treated the same as finding no saved credential.
        saved.reset();
    }
    if (!self || turn != _savedLookups)
        co_return;
    _state.savedCredential = saved;
    // Reuse is offered only when requested and no credential has been typed yet; this-> picks the
    // member function over the bool parameter of the same name.
    if (saved && offerReuse && _state.credential.isEmpty())
        this->offerReuse(*saved);
    // onFieldEdited re-renders only if the saved credential's serial changed the signature.
    onFieldEdited();
}

void AddPrinterDialog::offerReuse(const SavedLanCredential& saved) {
    const QString name = AddPrinterTexts::savedCredentialName(_state.brand);
    QDialog* ask =
        ConfirmDialog::create(QStringLiteral("Reuse %1?").arg(name),
                              QStringLiteral("This printer was connected before (serial %1). Reuse your "
                                             "previous %2?")
                                  .arg(saved.lanSerial, name),
                              QStringLiteral("Reuse ") + name, this, false, QStringLiteral("Enter new"));
    // The dialog opens without blocking, so the credential is captured by value; declining leaves
    // the fields untouched.
    connect(ask, &QDialog::accepted, this, [this, saved] { reuse(saved, QStringLiteral("Restored")); });
    ask->open();
}

void AddPrinterDialog::reuse(const SavedLanCredential& saved, const QString& verb) {
    // setText does not emit textEdited, so onFieldEdited below is what copies the code into the
    // state.
    _credential->setText(saved.accessCode);
    const std::optional<DiscoveredDevice> device = _state.selected();
    const QString address = device ? device->ip : _state.ip.trimmed();
    // The saved serial fills an empty serial field only when the saved IP matches the current
    // address and the serial looks like a Bambu LAN serial.
    if (_serial->text().isEmpty() && saved.ipAddress == address && looksLikeBambuLanSerial(saved.lanSerial))
        _serial->setText(saved.lanSerial);
    _state.message = QStringLiteral("%1 %2 for %3.")
                         .arg(verb, AddPrinterTexts::savedCredentialName(_state.brand), saved.lanSerial);
    onFieldEdited();
    render();
}

void AddPrinterDialog::useSavedCredential() {
    // The same as accepting the reuse offer, but with "Using" in the message, and only when the
    // form is idle.
    if (_state.savedCredential && !_state.formBusy())
        reuse(*_state.savedCredential, QStringLiteral("Using"));
}

void AddPrinterDialog::lookupSerial() {
    const std::optional<DiscoveredDevice> device = _state.selected();
    // The missing code message is shown before the busy check, so it appears even while another
    // operation runs.
    if (!device || _state.credential.trimmed().isEmpty()) {
        _state.message = QStringLiteral("Enter the Bambu LAN access code first.");
        render();
        return;
    }
    if (_state.formBusy())
        return;
    _state.lookingUp = true;
    _state.message = QStringLiteral("Looking up Bambu printer details...");
    render();
    const QString user = nonEmpty(_state.prusaUsername).value_or(QStringLiteral("maker"));
    spawn(runLookup(_state.credential.trimmed(), device->deviceKey(), user),
          QStringLiteral("look up a serial"));
}

QCoro::Task<void> AddPrinterDialog::runLookup(QString secret, QString key, QString user) {
    QPointer<AddPrinterDialog> self(this);
    PrinterOnboarding* bridge = &_bridge;
    std::optional<DiscoveredDevice> enriched;
    try {
        enriched = co_await bridge->enrichDiscoveredDevice(secret, key, user);
    } catch (const std::exception&) {
        enriched.reset();
    }
    if (!self)
        co_return;
    _state.lookingUp = false;
    readBridge();
    // Only an enriched device with a known serial is applied; applyDeviceSelection fills the
    // fields, and the render below shows the found serial message.
    if (enriched && enriched->hasKnownSerial()) {
        applyDeviceSelection(*enriched);
        _state.message =
            QStringLiteral("Found serial %1.").arg(displaySerial(enriched->type, enriched->serial));
    } else {
        _state.message = QStringLiteral(
            "Could not read the serial automatically. Make sure Developer Mode is enabled (not just LAN "
            "Mode) "
            "\u2014 it is required for LAN discovery. Otherwise, check the access code or enter the serial "
            "manually from Settings \u2192 WLAN \u2192 LAN.");
    }
    render();
}

void AddPrinterDialog::pickModel(const QString& model) {
    const std::optional<DiscoveredDevice> device = _state.selected();
    if (!device)
        return;
    const bool bambu = _state.brand == PrinterType::bambu;
    // The detected model comes from detectedBambuMake for a Bambu; for other brands it is the
    // reported model converted with toOstrelName, and a blank report counts as none.
    const std::optional<QString> detected =
        bambu ? detectedBambuMake(*device)
              : (device->model && !device->model->trimmed().isEmpty()
                     ? std::optional(PrusaOstrelMake::toOstrelName(device->model->trimmed()))
                     : std::nullopt);
    // A Bambu pick is stored per device key, while a Prusa pick replaces the single prusaModel;
    // render then shows the pick.
    const auto store = [this, bambu, key = device->deviceKey()](const QString& pick) {
        if (bambu)
            _state.bambuMakes[key] = pick;
        else
            _state.prusaModel = pick;
        render();
    };
    // With nothing detected, or a pick equal to the detection, the model is stored without asking;
    // otherwise a warning must be confirmed.
    if (!detected || *detected == model) {
        store(model);
        return;
    }
    QDialog* ask = ConfirmDialog::create(
        QStringLiteral("Override the detected model?"),
        QStringLiteral(
            "Discovery detected this printer as %1, but you are choosing %2.\n\nThe model determines "
            "the G-code and motion commands Roredi sends. Selecting the wrong model can cause failed "
            "prints or physically damage the printer. Only override if you are certain the detected "
            "model is wrong.")
            .arg(*detected, model),
        QStringLiteral("Use ") + model, this, true, QStringLiteral("Keep ") + *detected);
    connect(ask, &QDialog::accepted, this, [store, model] { store(model); });
    // Declining re-renders so that the picker shows the model still stored.
    connect(ask, &QDialog::rejected, this, [this] { render(); });
    ask->open();
}

void AddPrinterDialog::pickKlipperModel(const QString& model) {
    const std::optional<DiscoveredDevice> device = _state.selected();
    if (!device)
        return;
    // A Klipper pick is stored per device key without confirmation, and only the frame is
    // refreshed, so Next and Register follow the pick without a rebuild.
    _state.moonrakerMakes[device->deviceKey()] = model;
    refreshFrame();
}

void AddPrinterDialog::registerPrinter(bool addAnother) {
    const std::optional<DiscoveredDevice> device = _state.selected();
    // Registration needs a selected device, the state's approval and an idle form, so a second
    // click while registering does nothing.
    if (!device || !_state.canAdd() || _state.formBusy())
        return;
    _state.registering = true;
    // pinnedDevice holds a copy of the device for the length of the registration; runRegister
    // clears it on both outcomes.
    _state.pinnedDevice = device;
    AddPrinterRequest request;
    request.accessCode = _state.credential.trimmed();
    if (_state.brand == PrinterType::bambu)
        request.bambuMake = _state.bambuMakes.value(device->deviceKey());
    request.device = *device;
    request.serial = _state.effectiveSerial();
    if (_state.isMoonraker())
        request.moonrakerMake = _state.moonrakerMakes.value(device->deviceKey());
    if (_state.brand == PrinterType::prusa)
        request.prusaModel = _state.prusaModel;
    // The request is built now from trimmed values, with the user name defaulting to "maker"; the
    // title is computed now for the later notice.
    request.prusaUsername = nonEmpty(_state.prusaUsername).value_or(QStringLiteral("maker"));
    render();
    spawn(runRegister(request, addPrinterListTitle(*device), addAnother), QStringLiteral("add a printer"));
}

QCoro::Task<void> AddPrinterDialog::runRegister(AddPrinterRequest request, QString title, bool addAnother) {
    QPointer<AddPrinterDialog> self(this);
    PrinterOnboarding* bridge = &_bridge;
    const QString key = request.device.deviceKey();
    std::optional<QString> failure;
    try {
        co_await bridge->addPrinter(request);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    // Busy flags are cleared and the bridge re-read on both outcomes; a failure keeps the dialog
    // on its step and shows the error as a notice.
    _state.registering = false;
    _state.pinnedDevice.reset();
    readBridge();
    if (failure) {
        render();
        showNotice(*failure);
        co_return;
    }
    if (!addAnother) {
        // The base accept is called directly, and done then cancels any discovery.
        QDialog::accept();
        co_return;
    }
    // For the next printer, everything tied to the registered device is reset in both widgets and
    // state, because clearing the widgets in code does not emit textEdited. The wizard returns to
    // stepIndex 1, keeping the brand and the scan results.
    _state.selectedKey.reset();
    _state.prusaModel = AddPrinterState::defaultPrusaModel();
    _state.bambuMakes.remove(key);
    _state.moonrakerMakes.remove(key);
    _serial->clear();
    _credential->setText(QString());
    _state.serial.clear();
    _state.credential.clear();
    _state.savedCredential.reset();
    _state.stepIndex = 1;
    _state.message.reset();
    render();
    showNotice(title + QStringLiteral(" registered. Set up the next printer."));
}

void AddPrinterDialog::reject() {
    // _closing is set by done, so a reject that arrives after closing has begun is ignored.
    if (_closing)
        return;
    // With nothing to lose the dialog closes at once; otherwise the user must confirm the discard
    // first.
    if (!_state.hasWorkToLose()) {
        QDialog::reject();
        return;
    }
    QDialog* ask = ConfirmDialog::create(
        QStringLiteral("Discard printer setup?"),
        QStringLiteral(
            "This closes Add Printer and clears your scan results and entries. The printer will not "
            "be registered."),
        QStringLiteral("Discard"), this, true, QStringLiteral("Keep editing"));
    // Confirming cancels any running discovery and calls the base reject, bypassing this override
    // so it does not ask again.
    connect(ask, &QDialog::accepted, this, [this] {
        if (_bridge.discovering())
            _bridge.cancelDiscovery();
        QDialog::reject();
    });
    ask->open();
}

void AddPrinterDialog::done(int result) {
    // Every close, whether accept, reject or discard, passes through here, so discovery is
    // cancelled whichever way the dialog ends.
    _closing = true;
    if (_bridge.discovering())
        _bridge.cancelDiscovery();
    QDialog::done(result);
}

void AddPrinterDialog::keyPressEvent(QKeyEvent* event) {
    // Enter that reaches the dialog comes from a field whose own handler has run (Check IP), or
    // from where the focus went when that handler redrew the step. A focused button takes Enter
    // itself; passed on, the key would press the dialog's default button instead, which may be
    // Cancel and ask to discard the setup.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
