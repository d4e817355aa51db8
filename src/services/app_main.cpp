/*
 * Builds the process's core application, parses its command line and runs one startup coroutine
 * inside the event loop, whose result becomes the exit status. The startup opens the credential
 * store, loads the account credentials and the printer list, and logs what it found. Any exception
 * becomes a log line, a message on standard error and status 1.
 */
#include "services/app_main.h"

#include "core/app_config.h"
#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "platform/credential_store.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <csignal>
#include <cstdio>

namespace {

QCoro::Task<int> startHeadless() {
    try {
        auto store = co_await CredentialStore::open();
        const Credentials credentials = co_await store->loadCredentials();
        const auto printers = co_await store->loadPrinters();
        appLog().info(QStringLiteral("Loaded %1 printer(s); Ostrel account %2")
                          .arg(printers.size())
                          .arg(credentials.isValid() ? QStringLiteral("set") : QStringLiteral("not set")));
        co_return 0;
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        appLog().error(QStringLiteral("Startup failed: ") + text);
        std::fprintf(stderr, "Startup failed: %s\n", text.toUtf8().constData());
        co_return 1;
    }
}

} // namespace

int runApplication(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Brevant Roredi"));
    AppConfig::loadVersion();
    QCoreApplication::setApplicationVersion(AppConfig::version());

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Brevant Roredi, the LAN-to-cloud bridge for 3D printers"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("headless"), QStringLiteral("Run without a window, logging to standard output.")});
    parser.process(app);

    int status = 0;
    // The coroutine is started from a zero-delay timer so it runs only once app.exec() has started
    // the event loop. Its completion exits the loop with its result, which status carries out of
    // runApplication.
    QTimer::singleShot(0, &app, [&] {
        QCoro::connect(startHeadless(), &app, [&](int result) {
            status = result;
            app.exit(result);
        });
    });
    app.exec();
    return status;
}
