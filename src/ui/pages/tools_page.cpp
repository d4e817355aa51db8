/*
 * Lays out the tools page: a maintenance card with restart and, once setOnboarding runs, the
 * discovery panel; a startup card with the launch-at-login switch; and a diagnostics card with
 * copy, save and the live log. Results and failures of these actions go to one plain-text message
 * bar below the cards. showMessage puts text there and hides it with a timer after the given
 * duration. saveLogs writes a redacted archive and, when writing fails, falls back to the same
 * clipboard copy that copyDiagnostics uses.
 */
#include "ui/pages/tools_page.h"

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "platform/fd_limits.h"
#include "services/diagnostics_archive.h"
#include "services/diagnostics_report.h"
#include "services/roredi_manager.h"
#include "ui/desktop_agent.h"
#include "ui/file_reveal.h"
#include "ui/pages/discover_printers_panel.h"
#include "ui/widgets/log_view.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Returns a card frame and, through body, its inner layout, so the caller can add widgets under
// the heading. The heading is always item 0, which is what lets setOnboarding insert at index 1.
QFrame* card(const QString& title, QVBoxLayout*& body) {
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("card"));
    body = new QVBoxLayout(frame);
    body->setContentsMargins(16, 14, 16, 14);
    body->setSpacing(10);
    auto* heading = new QLabel(title);
    heading->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 14px;"));
    body->addWidget(heading);
    return frame;
}

} // namespace

ToolsPage::ToolsPage(RorediManager& manager, DesktopAgent& agent, QWidget* parent)
    : QWidget(parent), _manager(manager), _agent(agent), _folders(DiagnosticsArchive::defaultFolders()),
      _reveal(revealInFileManager) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Tools"));
    title->setObjectName(QStringLiteral("pageTitle"));
    column->addWidget(title);

    auto* cards = new QHBoxLayout;
    cards->setSpacing(12);
    QVBoxLayout* maintenance = nullptr;
    QFrame* maintenanceCard = card(QStringLiteral("Maintenance"), maintenance);
    auto* restart = new QPushButton(QStringLiteral("Restart All Roredis"));
    connect(restart, &QPushButton::clicked, this,
            [this] { spawn(_manager.restartAll(), QStringLiteral("restart every bridge")); });
    maintenance->addWidget(restart, 0, Qt::AlignLeft);
    maintenance->addStretch(1);
    // Kept so setOnboarding can later place the discovery panel inside this card.
    _maintenance = maintenance;
    cards->addWidget(maintenanceCard, 1);

    QVBoxLayout* startup = nullptr;
    QFrame* startupCard = card(QStringLiteral("Startup"), startup);
    _launch = new QCheckBox(QStringLiteral("Launch at login"));
    // Right-to-left direction puts the switch indicator after the text instead of before it.
    _launch->setLayoutDirection(Qt::RightToLeft);
    _launch->setChecked(_agent.launchAtLogin());
    // Whether setLaunchAtLogin works or throws, the switch is then set from the agent's reported
    // state, so it shows what actually took effect and not just the click. The signal blocker
    // stops that setChecked from firing toggled again and calling this handler a second time.
    connect(_launch, &QCheckBox::toggled, this, [this](bool enabled) {
        try {
            _agent.setLaunchAtLogin(enabled);
        } catch (const std::exception& e) {
            showMessage(QStringLiteral("Could not change launch at login: ") + errorText(e),
                        std::chrono::seconds(6));
        }
        const QSignalBlocker block(_launch);
        _launch->setChecked(_agent.launchAtLogin());
    });
    startup->addWidget(_launch, 0, Qt::AlignLeft);
    startup->addStretch(1);
    cards->addWidget(startupCard, 1);
    column->addLayout(cards);

    QVBoxLayout* diagnostics = nullptr;
    QFrame* diagnosticsCard = card(QStringLiteral("Diagnostics"), diagnostics);
    auto* explain = new QLabel(QStringLiteral("Save a zip of the logs and diagnostics to email to support. "
                                              "Camera/RTSP detail is in the zip only."));
    explain->setWordWrap(true);
    explain->setObjectName(QStringLiteral("muted"));
    diagnostics->addWidget(explain);
    auto* buttons = new QHBoxLayout;
    auto* copy = new QPushButton(QStringLiteral("Copy diagnostics"));
    copy->setObjectName(QStringLiteral("textButton"));
    connect(copy, &QPushButton::clicked, this, &ToolsPage::copyDiagnostics);
    _saveLogs = new QPushButton(QStringLiteral("Save logs (.zip)"));
    connect(_saveLogs, &QPushButton::clicked, this, [this] { saveLogs(); });
    buttons->addWidget(copy);
    buttons->addWidget(_saveLogs);
    buttons->addStretch(1);
    diagnostics->addLayout(buttons);
    _log = new LogView;
    diagnostics->addWidget(_log, 1);
    column->addWidget(diagnosticsCard, 1);

    _message = new QLabel;
    // Plain text, so paths and error messages are shown as written and never read as rich text.
    _message->setTextFormat(Qt::PlainText);
    _message->setWordWrap(true);
    _message->setStyleSheet(
        QStringLiteral("background: #1E1E1E; border: 1px solid #2A2A2A; border-radius: 6px;"
                       " padding: 8px;"));
    _message->hide();
    column->addWidget(_message);
}

void ToolsPage::setOnboarding(PrinterOnboarding& bridge) {
    // Deleting the previous panel, if any, removes it from the layout before the new one goes in.
    // On the first call _discover is null and the delete does nothing.
    delete _discover;
    _discover = new DiscoverPrintersPanel(bridge);
    // Below the card's title.
    _maintenance->insertWidget(1, _discover);
}

void ToolsPage::showMessage(const QString& text, Duration duration) {
    _message->setText(text);
    _message->show();
    // The label hides itself once the duration passes; the timer is kept in _messageTimer.
    _messageTimer = appClock().singleShot(duration, [this] { _message->hide(); });
}

// Reports success only if reading the clipboard back gives the same text, so a clipboard that
// silently refuses counts as a failure. With no clipboard object at all, it returns false at once.
bool ToolsPage::copyToClipboard() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    const QString text = DiagnosticsReport::clipboardText(_manager, AppLogger::instance().entries());
    clipboard->setText(text);
    return clipboard->text() == text;
}

void ToolsPage::copyDiagnostics() {
    showMessage(
        copyToClipboard()
            ? QStringLiteral("Diagnostics and recent logs copied \u2014 paste them into an email to support.")
            : QStringLiteral("Could not copy diagnostics to the clipboard."),
        std::chrono::seconds(4));
}

QString ToolsPage::saveLogs() {
    // The button stays disabled and relabelled while the archive is written, and both paths below
    // restore it.
    _saveLogs->setEnabled(false);
    _saveLogs->setText(QStringLiteral("Saving\u2026"));
    QString path;
    try {
        // The log lines are joined with newlines and passed through a redactor built from the
        // manager before they reach the archive.
        const SecretRedactor redactor = DiagnosticsReport::redactorFor(_manager);
        const QString log = redactor.redact(AppLogger::instance().entries().join(QLatin1Char('\n')));
        path =
            DiagnosticsArchive::write(_folders, DiagnosticsArchive::fileName(appClock().now().toLocalTime()),
                                      DiagnosticsReport::text(_manager), log);
        // The reveal step runs only when a revealer is set; tests can set none.
        if (_reveal)
            _reveal(path);
        showMessage(QStringLiteral("Saved logs to ") + path, std::chrono::seconds(6));
    } catch (const std::exception& e) {
        // Running out of file descriptors gets a short, readable reason; any other error keeps its
        // own text.
        const QString shortError =
            FdLimits::isExhaustion(e) ? QStringLiteral("the bridge has too many files open") : errorText(e);
        // If copying also fails, the message carries the full error text and no fallback advice.
        // Either way it stays up for 10 s.
        showMessage(
            copyToClipboard()
                ? QStringLiteral("Could not save a file (") + shortError +
                      QStringLiteral("). The diagnostics were copied to the clipboard instead \u2014 paste "
                                     "them into an email to support.")
                : QStringLiteral("Could not save logs: ") + errorText(e),
            std::chrono::seconds(10));
    }
    _saveLogs->setText(QStringLiteral("Save logs (.zip)"));
    _saveLogs->setEnabled(true);
    // Empty when an exception was caught, because path is assigned only after a successful write.
    return path;
}
