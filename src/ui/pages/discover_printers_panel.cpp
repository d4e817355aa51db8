/*
 * Runs the network-wide discover-and-reconnect through the onboarding bridge and shows its
 * progress and outcome in a status row under a button. discover starts the run coroutine; run
 * awaits the bridge and stores either a summary or an error text. refresh works out the button,
 * spinner and label from the bridge's discovering flag and those two stored results, and it runs
 * on every changed signal from the bridge. A cancelled scan leaves both results empty, so nothing
 * is shown afterwards.
 */
#include "ui/pages/discover_printers_panel.h"

#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "discovery/discovery_cancellation.h"
#include "ui/pages/printer_onboarding.h"
#include "ui/widgets/clickable_label.h"
#include "ui/widgets/dialog_texts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

DiscoverPrintersPanel::DiscoverPrintersPanel(PrinterOnboarding& bridge, QWidget* parent)
    : QWidget(parent), _bridge(bridge) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    _button = new QPushButton(QStringLiteral("Discover Printers"));
    connect(_button, &QPushButton::clicked, this, &DiscoverPrintersPanel::discover);
    column->addWidget(_button, 0, Qt::AlignLeft);
    auto* statusRow = new QHBoxLayout;
    _spinner = DialogTexts::spinner();
    statusRow->addWidget(_spinner, 0, Qt::AlignTop);
    _status = plainLabel(QString());
    _status->setWordWrap(true);
    _status->setObjectName(QStringLiteral("scanStatus"));
    statusRow->addWidget(_status, 1);
    column->addLayout(statusRow);
    // Because refresh is tied to the bridge's changed signal, the progress text updates during a
    // scan and not only when it ends.
    connect(&_bridge, &PrinterOnboarding::changed, this, &DiscoverPrintersPanel::refresh);
    refresh();
}

void DiscoverPrintersPanel::discover() {
    // discover is public and can be called while the button is disabled, so a running scan is
    // checked for here too.
    if (_bridge.discovering())
        return;
    // Old results are cleared first, so a cancelled run ends with an empty label instead of the
    // previous outcome.
    _summary.reset();
    _error.reset();
    spawn(run(), QStringLiteral("discover printers"));
    refresh();
}

QCoro::Task<void> DiscoverPrintersPanel::run() {
    // The panel may be destroyed while the scan is awaited; the QPointer detects that, and the
    // bridge is copied to a local so the await does not go through the panel's members.
    QPointer<DiscoverPrintersPanel> self(this);
    PrinterOnboarding* bridge = &_bridge;
    std::optional<DiscoverySummary> summary;
    std::optional<QString> error;
    try {
        summary = co_await bridge->discoverAndReconnect();
    } catch (const DiscoveryCancelledException&) {
        // A cancelled scan shows nothing.
    } catch (const std::exception& e) {
        error = QStringLiteral("Scan failed: ") + errorText(e);
    }
    // After the await the panel may be gone, and touching its members would use freed memory.
    if (!self)
        co_return;
    _summary = summary;
    _error = error;
    refresh();
}

void DiscoverPrintersPanel::refresh() {
    const bool scanning = _bridge.discovering();
    _button->setEnabled(!scanning);
    _spinner->setVisible(scanning);
    QString text;
    QString colour;
    // Order of precedence: live scan text, then the error, then the summary. When none applies,
    // the text stays empty and the label is hidden.
    if (scanning) {
        text = _bridge.discoveryStatus();
        if (text.isEmpty())
            text = QStringLiteral("Scanning the network\u2026");
        colour = QStringLiteral("#9A9A9A");
    } else if (_error) {
        text = *_error;
        colour = QStringLiteral("#E89B3C");
    } else if (_summary) {
        text = _summary->message();
        colour = _summary->allGood() ? QStringLiteral("#3DDC97") : QStringLiteral("#E89B3C");
    }
    // Text and style are set only when they differ, because this runs on every bridge change.
    if (_status->text() != text)
        _status->setText(text);
    // When no case applies, colour is empty and the style becomes "color: ;".
    const QString style = QStringLiteral("color: %1;").arg(colour);
    if (_status->styleSheet() != style)
        _status->setStyleSheet(style);
    _status->setVisible(!text.isEmpty());
}
