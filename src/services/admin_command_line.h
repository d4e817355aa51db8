#pragma once

#include <QString>
#include <QStringList>

#include "core/json.h"

// The administration subcommands of the program ("brevant-roredi printer list", ...): each with
// its own --help, exit status 0 on success and 1 with a one-line error on standard error. Secrets
// (PIN, access code) are read from standard input or a prompt without echo, never from arguments.
//
// When a bridge runs with the same data directory, the request goes over its control socket and
// the bridge applies it at once. Otherwise the command changes the stored settings itself under
// the store lock, which a starting bridge waits for.
//
// A new subcommand is one entry of the table in admin_command_line.cpp plus its request in
// AdminRequests.
class AdminCommandLine {
public:
    // Whether `word` (the first argument after the program) names a subcommand group.
    static bool isCommand(const QString& word);
    // The groups and their subcommands, for the program's --help.
    static QString overview();

    // Runs the subcommand in `arguments` (the program name first); needs a QCoreApplication.
    // Prints the result and returns the exit status.
    static int run(const QStringList& arguments);

    // Carries out one request: over the control socket when a bridge answers there, else on the
    // stored settings under the store lock. The answer, {"ok": ...}.
    static Json execute(const Json& request);
};
