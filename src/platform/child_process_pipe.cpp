/*
 * Owns one QProcess for a long-running child whose standard output is handed to a callback chunk
 * by chunk. start connects the signals. _onFinished runs once, guarded by _ended, for both a
 * normal end and FailedToStart: it passes on the last output, lowers the live count and emits
 * ended, which exited() awaits. stop sends terminate and arms a timer that kills the child after
 * the grace period. The destructor kills a running child and waits for it.
 */
#include "platform/child_process_pipe.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>

#include <qcoro/qcorosignal.h>

#include "platform/system_io_error.h"

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#endif

namespace {
// Counts children that were started but have not ended, across all instances. start raises it;
// each object lowers it once, in _onFinished or else in the destructor.
int g_live = 0;
} // namespace

ChildProcessPipe::ChildProcessPipe(QObject* parent) : QObject(parent) {}

ChildProcessPipe::~ChildProcessPipe() {
    // The timer is dropped first because its callback captures this.
    _killTimer.reset();
    if (_process) {
        // Disconnecting keeps the kill below from reaching _onFinished on an object being
        // destroyed, which is why the count is lowered by hand here.
        _process->disconnect(this);
        if (_process->state() != QProcess::NotRunning) {
            _process->kill();
            // Blocks for up to 3 s.
            _process->waitForFinished(3000); // reaps it
        }
        if (_started && !_ended)
            --g_live;
    }
}

int ChildProcessPipe::liveCount() {
    return g_live;
}

void ChildProcessPipe::start(const QString& program, const QStringList& arguments, OutputHandler onOutput) {
    Q_ASSERT(!_started);
    // The count is raised before the process starts, so the decrement on the FailedToStart path
    // balances it.
    _started = true;
    ++g_live;
    _program = QFileInfo(program).fileName();
    _onOutput = std::move(onOutput);
    _process = std::make_unique<QProcess>();
    _process->setInputChannelMode(QProcess::ManagedInputChannel);
#ifdef Q_OS_LINUX
    // Runs in the child before exec: the kernel sends the child SIGKILL when its parent goes away.
    _process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
    connect(_process.get(), &QProcess::readyReadStandardOutput, this, [this] {
        const QByteArray chunk = _process->readAllStandardOutput();
        if (!chunk.isEmpty() && _onOutput)
            _onOutput(chunk);
    });
    connect(_process.get(), &QProcess::readyReadStandardError, this, [this] {
        const QByteArray chunk = _process->readAllStandardError();
        // Standard error is always drained but kept only up to errorLimit (16384 bytes). With
        // 16000 bytes kept, a 1000-byte chunk adds only 384.
        if (_errors.size() < errorLimit)
            _errors += chunk.left(errorLimit - _errors.size());
    });
    connect(_process.get(), &QProcess::finished, this, &ChildProcessPipe::_onFinished);
    connect(_process.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            _startFailed = true;
            _onFinished();
        }
    });
    _process->start(program, arguments);
    // Standard input is closed at once, so the child sees its end immediately.
    if (_process->state() != QProcess::NotRunning)
        _process->closeWriteChannel();
}

void ChildProcessPipe::_onFinished() {
    // Both finished and FailedToStart can reach this point; only the first call counts.
    if (_ended)
        return;
    // Output still in the pipe belongs to the run.
    if (!_startFailed) {
        const QByteArray rest = _process->readAllStandardOutput();
        if (!rest.isEmpty() && _onOutput)
            _onOutput(rest);
    }
    _ended = true;
    --g_live;
    // Dropping the timer keeps a pending stop() from killing the child after it has ended.
    _killTimer.reset();
    emit ended();
}

QCoro::Task<int> ChildProcessPipe::exited() {
    // The QPointer detects that the object was destroyed while exited() was waiting. A child that
    // has already ended returns without waiting.
    QPointer<ChildProcessPipe> self(this);
    if (!_ended)
        co_await qCoro(this, &ChildProcessPipe::ended);
    if (!self)
        throw RorediError(QStringLiteral("process handle gone"));
    if (_startFailed)
        throw SystemIoError::fromProcess(_program, *_process, ENOENT);
    co_return _process->exitStatus() == QProcess::NormalExit ? _process->exitCode() : -1;
}

void ChildProcessPipe::stop(Duration grace) {
    // A second stop while the timer is armed does nothing, so the grace period is not restarted.
    if (!isRunning() || _killTimer)
        return;
    _process->terminate();
    _killTimer = appClock().singleShot(grace, [this] {
        _killTimer.reset();
        kill();
    });
}

void ChildProcessPipe::kill() {
    if (isRunning())
        _process->kill();
}

bool ChildProcessPipe::isRunning() const {
    // False once _onFinished has run, whatever the QProcess state still says.
    return _process && !_ended && _process->state() != QProcess::NotRunning;
}

qint64 ChildProcessPipe::processId() const {
    // 0 before start.
    return _process ? _process->processId() : 0;
}
