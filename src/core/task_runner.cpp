/*
 * Detaches a coroutine by wrapping it in another coroutine that awaits it. Any exception, standard
 * or not, is logged as an error that starts with the caller's label and "failed:".
 */
#include "core/task_runner.h"

#include "core/app_logger.h"
#include "core/roredi_error.h"

namespace {

QCoro::Task<void> guarded(QCoro::Task<void> task, QString what) {
    try {
        co_await task;
    } catch (const std::exception& e) {
        appLog().error(what + QStringLiteral(" failed: ") + errorText(e));
    } catch (...) {
        appLog().error(what + QStringLiteral(" failed: unknown error"));
    }
}

} // namespace

void spawn(QCoro::Task<void> task, const QString& what) {
    guarded(std::move(task), what);
}
