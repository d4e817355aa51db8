/*
 * Starts the program in one of its modes. runApplication answers --help and --version before any
 * Qt application object exists. It runs service install, service uninstall or the admin command on
 * a bare QCoreApplication, and otherwise hands over to runHeadless or runWindow. Both of those
 * start RorediStartup from a zero-delay timer inside the event loop through startBridge, which
 * turns a thrown error into an Outcome. Headless mode stops on SIGINT or SIGTERM, while the window
 * mode shows either the interface or a startup error page.
 */
#include "ui/app_main.h"

#include "core/app_config.h"
#include "core/app_logger.h"
#include "core/clock.h"
#include "core/roredi_error.h"
#include "platform/service_unit.h"
#include "platform/unix_signal_watcher.h"
#include "services/admin_command_line.h"
#include "services/roredi_command_line.h"
#include "services/roredi_manager.h"
#include "services/roredi_startup.h"
#include "services/uncaught_errors.h"
#include "ui/desktop_agent.h"
#include "ui/display_open_guard.h"
#include "ui/ostrel_roredi_app.h"
#include "ui/roredi_application.h"
#include "ui/startup_error_window.h"
#include "ui/widgets/app_theme.h"

#include <QPointer>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <optional>

namespace {

// Result of startBridge: ok, or else the error text and stack trace of what startup threw.
struct Outcome {
    bool ok = false;
    QString error;
    QString stack;
};

// Turns a std::exception from startup into an Outcome, so the connected callback receives the
// failure as data instead of an exception in the event loop.
QCoro::Task<Outcome> startBridge(RorediStartup* startup) {
    Outcome outcome;
    try {
        co_await startup->start();
        outcome.ok = true;
    } catch (const std::exception& e) {
        outcome.error = errorText(e);
        outcome.stack = errorStackTrace(e);
        appLog().error(QStringLiteral("Startup failed: ") + outcome.error);
        appLog().debug(QStringLiteral("Startup failure stack: ") + outcome.stack);
    }
    co_return outcome;
}

// Exits the event loop with status once stop finishes or throws, the timeout included; a failure
// is only logged as a warning, so the exit still happens.
QCoro::Task<void> stopAndQuit(RorediStartup* startup, int status) {
    try {
        // Whatever hangs, the process ends within five seconds of the signal.
        co_await appClock().withTimeout(startup->stop(), std::chrono::milliseconds(4000),
                                        QStringLiteral("not every connection closed in time"));
    } catch (const std::exception& e) {
        appLog().warn(QStringLiteral("Stopping failed: ") + errorText(e));
    }
    QCoreApplication::exit(status);
}

// Installs or removes the service unit; never raises (QCoro::waitFor would not return).
QCoro::Task<int> changeService(bool install) {
    try {
        ServiceUnit unit(QCoreApplication::applicationFilePath());
        QString report;
        if (install)
            report = co_await unit.install();
        else
            report = co_await unit.uninstall();
        std::fputs(report.toLocal8Bit().constData(), stdout);
        co_return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", errorText(e).toLocal8Bit().constData());
        co_return 1;
    }
}

// Copies argv into a QStringList, decoding each argument with the local 8-bit encoding; argv[0]
// stays first.
QStringList arguments(int argc, char** argv) {
    QStringList list;
    for (int i = 0; i < argc; ++i)
        list.append(QString::fromLocal8Bit(argv[i]));
    return list;
}

// A missing or unreadable version only warns; setApplicationVersion runs either way with whatever
// AppConfig::version() then returns.
void loadVersion() {
    try {
        AppConfig::loadVersion();
    } catch (const std::exception& e) {
        appLog().warn(QStringLiteral("Could not read app version: ") + errorText(e));
    }
    QCoreApplication::setApplicationVersion(AppConfig::version());
}

int runHeadless(int argc, char** argv) {
    RorediApplication<QCoreApplication> app(argc, argv);
    installUncaughtErrorHandlers();
    RorediCommandLine::check(app);
    appLog().info(QStringLiteral("Brevant Roredi %1 starting without a window").arg(AppConfig::version()));

    RorediStartup startup;
    UnixSignalWatcher signalWatcher({SIGINT, SIGTERM});
    // A second signal while stopping is ignored, so stop runs once; the task stopAndQuit returns
    // is discarded and finishes on the event loop.
    bool stopping = false;
    QObject::connect(&signalWatcher, &UnixSignalWatcher::received, &app, [&](int signal) {
        if (stopping)
            return;
        stopping = true;
        appLog().info(QStringLiteral("Stopping on signal %1").arg(signal));
        stopAndQuit(&startup, 0);
    });
    // The zero-delay timer makes startup begin inside app.exec(), so its coroutines and the signal
    // watcher run with a live event loop.
    QTimer::singleShot(0, &app, [&] {
        QCoro::connect(startBridge(&startup), &app, [&](const Outcome& outcome) {
            if (!outcome.ok) {
                std::fprintf(stderr, "Startup failed: %s\n%s\n", outcome.error.toUtf8().constData(),
                             outcome.stack.toUtf8().constData());
                // A failed start ends the loop with status 1 after printing the error and stack to
                // stderr.
                QCoreApplication::exit(1);
                return;
            }
            appLog().info(startup.summary());
        });
    });
    return app.exec();
}

int runWindow(int argc, char** argv) {
    // Checked before any GUI object exists: with no display the process prints one line and
    // returns 1, instead of letting the toolkit abort.
    const QString missing = DisplayOpenGuard::missingDisplay(arguments(argc, argv));
    if (!missing.isEmpty()) {
        std::fprintf(stderr, "%s\n", DisplayOpenGuard::noDisplayLine(missing).toLocal8Bit().constData());
        return 1;
    }
    // The guard lives only while QApplication is constructed. Reset restores the earlier Qt
    // handler and replays the held messages, and only then are the uncaught-error handlers
    // installed.
    std::optional<DisplayOpenGuard> opening(std::in_place);
    RorediApplication<QApplication> app(argc, argv);
    opening.reset();
    installUncaughtErrorHandlers();
    RorediCommandLine::check(app);

    DesktopAgent agent;
    // A tray failure only warns; the window still runs without a tray icon.
    try {
        agent.initialize();
    } catch (const std::exception& e) {
        appLog().warn(QStringLiteral("Could not prepare the tray icon: ") + errorText(e));
    }

    RorediStartup startup;
    std::unique_ptr<OstrelRorediApp> ui;
    std::unique_ptr<QWidget> errorPage;
    QTimer::singleShot(0, &app, [&] {
        QCoro::connect(startBridge(&startup), &app, [&](const Outcome& outcome) {
            if (outcome.ok) {
                RorediManager& manager = *startup.manager();
                ui = std::make_unique<OstrelRorediApp>(app, manager, manager.fdWatchdog(), agent);
            } else {
                AppTheme::apply(app);
                // Closing this page ends the program: the user is asked to reopen it.
                errorPage = std::make_unique<StartupErrorWindow>(outcome.error, outcome.stack);
                errorPage->show();
                return;
            }
            // The window appears once its first frame is ready.
            QTimer::singleShot(0, &app, [&] { agent.show(); });
        });
    });
    // Tears the interface down on aboutToQuit, detaching the agent from the window first so it
    // keeps no event filter on a widget that is being destroyed.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&] {
        agent.attachWindow(nullptr);
        ui.reset();
        errorPage.reset();
    });
    return app.exec();
}

} // namespace

int runApplication(int argc, char** argv) {
    // Everything before the application object needs no display: --help and --version answer here.
    QCoreApplication::setApplicationName(QStringLiteral("Brevant Roredi"));
    loadVersion();
    // Parsing needs no application object, so help and version print even without a display.
    const RorediCommandLine line = RorediCommandLine::parse(arguments(argc, argv));
    switch (line.action) {
    case RorediCommandLine::Action::showHelp:
    case RorediCommandLine::Action::showVersion:
        std::fputs(line.text.toLocal8Bit().constData(), stdout);
        return 0;
    case RorediCommandLine::Action::installService:
    case RorediCommandLine::Action::uninstallService: {
        // waitFor runs the service change to completion on a bare QCoreApplication; changeService
        // catches std::exception itself and turns it into status 1.
        QCoreApplication app(argc, argv);
        return QCoro::waitFor(changeService(line.action == RorediCommandLine::Action::installService));
    }
    case RorediCommandLine::Action::administer: {
        QCoreApplication app(argc, argv);
        return AdminCommandLine::run(arguments(argc, argv));
    }
    case RorediCommandLine::Action::run:
        break;
    }
    // For the run action, --headless chooses the windowless bridge, otherwise the window.
    return line.headless ? runHeadless(argc, argv) : runWindow(argc, argv);
}
