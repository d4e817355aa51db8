/*
 * Routes errors that no code caught into the app log. installUncaughtErrorHandlers swaps in a Qt
 * message handler and a terminate handler, and keeps the previous ones so they can be called after
 * logging. reportUncaughtEventError logs an exception pointer without ending the process.
 */
#include "services/uncaught_errors.h"

#include "core/app_logger.h"
#include "core/roredi_error.h"

#include <QString>

#include <cstdio>
#include <cstdlib>

namespace {

QtMessageHandler previousHandler = nullptr;
std::terminate_handler previousTerminate = nullptr;

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        appLog().error(QStringLiteral("Uncaught Qt error: ") + message);
        if (context.file)
            appLog().debug(QStringLiteral("Uncaught Qt error stack: %1:%2 %3")
                               .arg(QString::fromUtf8(context.file))
                               .arg(context.line)
                               .arg(QString::fromUtf8(context.function ? context.function : "")));
    } else {
        appLog().debug(QStringLiteral("Qt: ") + message);
        return;
    }
    // Critical messages stop at the log; only fatal ones are passed on to the handler that was
    // installed before.
    if (previousHandler && type == QtFatalMsg)
        previousHandler(type, context, message);
}

void onTerminate() {
    // current_exception is empty when terminate runs without an active exception, and then nothing
    // is logged.
    if (auto error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            appLog().error(QStringLiteral("Uncaught error: ") + errorText(e));
            appLog().debug(QStringLiteral("Uncaught error stack: ") + errorStackTrace(e));
        } catch (...) {
            appLog().error(QStringLiteral("Uncaught error: unknown error"));
        }
    }
    // The previous terminate handler runs after logging; if it returns, abort still ends the
    // process, because a terminate handler must not return.
    if (previousTerminate)
        previousTerminate();
    std::abort();
}

} // namespace

void installUncaughtErrorHandlers() {
    previousHandler = qInstallMessageHandler(onQtMessage);
    previousTerminate = std::set_terminate(onTerminate);
}

void reportUncaughtEventError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        appLog().error(QStringLiteral("Uncaught Qt error: ") + errorText(e));
        appLog().debug(QStringLiteral("Uncaught Qt error stack: ") + errorStackTrace(e));
    } catch (...) {
        appLog().error(QStringLiteral("Uncaught Qt error: unknown error"));
    }
}
