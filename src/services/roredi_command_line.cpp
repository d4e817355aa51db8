/*
 * Builds the option set in one place, describe, so that parse and check read the same options.
 * parse runs before any application object exists and chooses a single action from the arguments.
 * check later rebuilds the parser and calls QCommandLineParser::process on the application, which
 * ends the process on an argument it does not understand.
 */
#include "services/roredi_command_line.h"

#include <QCoreApplication>

#include "services/admin_command_line.h"

void RorediCommandLine::describe(QCommandLineParser& parser) {
    parser.setApplicationDescription(
        QStringLiteral("Brevant Roredi, the LAN-to-cloud bridge for 3D printers"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(
        {QStringLiteral("headless"), QStringLiteral("Run without a window, logging to standard output.")});
    parser.addOption(
        {QStringLiteral("install-service"),
         QStringLiteral("Install, enable and start the systemd user service that runs the bridge "
                        "without a window.")});
    parser.addOption({QStringLiteral("uninstall-service"),
                      QStringLiteral("Stop, disable and remove the systemd user service.")});
    parser.addPositionalArgument(
        QStringLiteral("command"),
        QStringLiteral("Administration instead of running the bridge (each with --help):\n") +
            AdminCommandLine::overview(),
        QStringLiteral("[command]"));
}

RorediCommandLine RorediCommandLine::parse(const QStringList& arguments) {
    QCommandLineParser parser;
    describe(parser);
    // Unknown options are reported later by check(); the known ones are read either way.
    parser.parse(arguments);
    RorediCommandLine line;
    // An administration command as the first argument wins over every option, so "printer --help"
    // is left to AdminCommandLine instead of printing this help.
    if (arguments.size() > 1 && AdminCommandLine::isCommand(arguments.at(1))) {
        line.action = Action::administer;
        return line;
    }
    // headless is read whatever action is chosen below.
    line.headless = parser.isSet(QStringLiteral("headless"));
    // Order decides when several options are set: help beats install-service, which beats
    // uninstall-service, which beats version. With none of them set, action stays run.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        line.action = Action::showHelp;
        line.text = parser.helpText();
        // Without an application object the parser cannot name the program.
        if (!arguments.isEmpty())
            line.text.replace(QStringLiteral("<executable_name>"), arguments.constFirst());
    } else if (parser.isSet(QStringLiteral("install-service"))) {
        line.action = Action::installService;
    } else if (parser.isSet(QStringLiteral("uninstall-service"))) {
        line.action = Action::uninstallService;
    } else if (parser.isSet(QStringLiteral("version"))) {
        line.action = Action::showVersion;
        line.text = QCoreApplication::applicationName() + QLatin1Char(' ') +
                    QCoreApplication::applicationVersion() + QLatin1Char('\n');
    }
    return line;
}

void RorediCommandLine::check(const QCoreApplication& app) {
    QCommandLineParser parser;
    describe(parser);
    // Rebuilds the same options so the application's argument list, with the toolkit's own options
    // already removed, is checked against them.
    parser.process(app);
}
