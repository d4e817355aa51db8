#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/clock.h"

// Runs an external program to its end on the event loop: an argument list (never a shell), bytes
// for its standard input (then closed), variables added to the inherited environment. Secrets
// go through standard input, never through the argument list.
class ChildProcess {
public:
    struct Request {
        QString program;
        QStringList arguments;
        QByteArray standardInput;
        QMap<QString, QString> environment;
        QString workingDirectory;
        // The program is killed when it runs longer.
        Duration limit = Duration(600000);
    };

    struct Result {
        int exitCode = -1;
        // Killed by a signal or crashed: exitCode means nothing.
        bool crashed = false;
        QByteArray standardOutput;
        QByteArray standardError;
    };

    // Raises SystemIoError when the program cannot be started, TimeoutError
    // ("<program> did not finish within <n> s") when it is killed for running too long.
    static QCoro::Task<Result> run(Request request);
};
