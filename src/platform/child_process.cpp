/*
 * Runs one program to its end as a coroutine. The request's variables are laid over the system
 * environment, the input bytes are written, and the write channel is closed so the child sees end
 * of input. A OneShot shared by the finished and FailedToStart handlers wakes the wait. A time-out
 * kills the child and rethrows the TimeoutError, and a start failure raises SystemIoError.
 * Otherwise the exit status, exit code and both output streams form the Result.
 */
#include "platform/child_process.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <memory>

#include "core/one_shot.h"
#include "platform/system_io_error.h"

QCoro::Task<ChildProcess::Result> ChildProcess::run(Request request) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = request.environment.cbegin(); it != request.environment.cend(); ++it)
        env.insert(it.key(), it.value());
    process->setProcessEnvironment(env);
    if (!request.workingDirectory.isEmpty())
        process->setWorkingDirectory(request.workingDirectory);

    auto finished = std::make_shared<OneShot<void>>();
    auto startFailed = std::make_shared<bool>(false);
    // The process is the context object, so these connections go away with it. The shared_ptrs
    // keep the flag and the OneShot alive for as long as the lambdas hold them.
    QObject::connect(process.get(), &QProcess::finished, process.get(), [finished] { finished->complete(); });
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                     [finished, startFailed](QProcess::ProcessError error) {
                         // Only FailedToStart completes the wait here; for other errors the wait
                         // ends when finished is emitted.
                         if (error == QProcess::FailedToStart) {
                             *startFailed = true;
                             finished->complete();
                         }
                     });
    process->start(request.program, request.arguments);
    // The flag and the state check both cover a start that failed during start(). The write
    // channel is closed even when the input is empty, so a child that reads standard input sees
    // its end.
    if (!*startFailed && process->state() != QProcess::NotRunning) {
        if (!request.standardInput.isEmpty())
            process->write(request.standardInput);
        process->closeWriteChannel();
    }
    const QString name = QFileInfo(request.program).fileName();
    try {
        // limit is in milliseconds; the default of 600000 reads "600 s" in the message.
        co_await finished->wait(
            request.limit,
            QStringLiteral("%1 did not finish within %2 s").arg(name).arg(request.limit.count() / 1000));
    } catch (const TimeoutError&) {
        process->kill();
        // Waits up to 5 s for the killed child to be reaped before the error goes on.
        process->waitForFinished(5000);
        throw;
    }
    if (*startFailed)
        throw SystemIoError::fromProcess(name, *process, ENOENT);
    Result result;
    // crashed covers any exit that is not NormalExit; exitCode is still copied but means nothing
    // then.
    result.crashed = process->exitStatus() != QProcess::NormalExit;
    result.exitCode = process->exitCode();
    // Both streams are only read once the child has finished, so all of their output is held in
    // memory.
    result.standardOutput = process->readAllStandardOutput();
    result.standardError = process->readAllStandardError();
    co_return result;
}
