#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

// The program's command line. It is read before any application object exists, so --help and
// --version answer on a machine without a display.
class RorediCommandLine {
public:
    enum class Action { run, showHelp, showVersion, administer, installService, uninstallService };

    // `arguments` starts with the program name. Options this parser does not know are left for
    // check(): the GUI toolkit takes its own (such as -platform) out of the list first.
    // A first argument that names an administration group ("account", "printer") gives
    // Action::administer, carried out by AdminCommandLine.
    static RorediCommandLine parse(const QStringList& arguments);

    // Ends the process with the parser's usage error when an argument is not understood. Called
    // once the application object has taken its own options out of its argument list.
    static void check(const QCoreApplication& app);

    Action action = Action::run;
    bool headless = false;
    // What --help or --version prints.
    QString text;

private:
    static void describe(QCommandLineParser& parser);
};
