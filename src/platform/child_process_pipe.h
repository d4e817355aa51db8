#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

#include "core/clock.h"

class QProcess;

// A long-running external program whose standard output is read as it comes (ffmpeg turning a
// camera stream into frames): an argument list, never a shell; standard input closed at once;
// standard error kept up to `errorLimit` bytes. The child never outlives its owner: stop() ends
// it (SIGTERM, SIGKILL after the grace period), the destructor kills and reaps it, and on Linux
// the kernel kills it should the bridge itself die.
class ChildProcessPipe : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype errorLimit = 16 * 1024;
    static constexpr Duration defaultGrace = Duration(2000);

    using OutputHandler = std::function<void(const QByteArray& chunk)>;

    explicit ChildProcessPipe(QObject* parent = nullptr);
    ~ChildProcessPipe() override;

    // Starts `program` (found on PATH) with `arguments`; `onOutput` gets every chunk of standard
    // output. Start once per object.
    void start(const QString& program, const QStringList& arguments, OutputHandler onOutput);
    // Completes when the child has ended and been reaped: its exit code (-1 when killed by a
    // signal). Raises SystemIoError when the program could not be started.
    QCoro::Task<int> exited();
    // Asks the child to end; kills it when it is still there after `grace`.
    void stop(Duration grace = defaultGrace);
    // Kills the child at once (SIGKILL).
    void kill();

    bool isRunning() const;
    qint64 processId() const;
    QByteArray standardError() const { return _errors; }

    // Children of this class alive in the process right now (started, not yet reaped).
    static int liveCount();

signals:
    void ended();

private:
    void _onFinished();

    std::unique_ptr<QProcess> _process;
    OutputHandler _onOutput;
    QByteArray _errors;
    Timer _killTimer;
    bool _started = false;
    bool _ended = false;
    bool _startFailed = false;
    QString _program;
};
