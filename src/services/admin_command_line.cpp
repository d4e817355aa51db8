/*
 * Turns the program's arguments into one JSON admin request, carries it out and prints the answer.
 * run finds the command's entry in the static table of subcommands, builds a QCommandLineParser
 * from that entry's options and positionals, and checks the argument count and required options.
 * It then builds the request with the entry's request function, adds the secret read by
 * SecretPrompt, and hands it to execute. execute tries the running bridge's control socket first,
 * then the stored settings under the store lock, and retries while the lock is busy. A successful
 * answer goes to the entry's print function on standard output, and any failure goes through fail
 * as one line on standard error with exit status 1.
 */
#include "services/admin_command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/app_logger.h"
#include "core/clock.h"
#include "core/roredi_error.h"
#include "platform/credential_store.h"
#include "platform/secret_prompt.h"
#include "platform/store_lock.h"
#include "services/admin_requests.h"
#include "services/control_client.h"
#include "services/control_socket.h"
#include "services/store_admin_backend.h"

namespace {

// How long a command waits for a starting bridge, and for the answer of a running one (a
// printer test takes up to about 20 s).
constexpr qint64 startWaitMs = 60000;
// The wait given to ControlClient::request for one answer; a single round of execute can last this
// long even though startWaitMs bounds the loop.
constexpr int answerWaitMs = 120000;

// One row of the command table, and run reads each of its fields. The table's entries fill the
// fields in declaration order, so a new field goes at the end with a default, or every entry must
// change.
struct Subcommand {
    QString group;
    // Empty for a command that is its group alone ("scan").
    QString name;
    QString summary;
    // Positional arguments, by name ("ID").
    QStringList positionals;
    QList<QCommandLineOption> options;
    // The secret read from standard input or a prompt ("PIN", "access code"), and the request
    // key it goes to.
    QString secretName;
    // Null for commands that read no secret: run tests this pointer, not secretName, to decide
    // whether to prompt.
    const char* secretKey = nullptr;
    // Builds the request from the parsed options and the positionals, in the order of positionals;
    // the secret is added afterwards by run.
    std::function<Json(const QCommandLineParser&, const QStringList&)> request;
    // Renders an answer whose "ok" is true; failed answers never reach it.
    std::function<QString(const Json&)> print;
    // The options that may be left out (every other one must be given).
    QStringList optional = {};
    // Whether the secret may be empty (printers that need none).
    bool secretOptional = false;
};

// Only the name "ADDRESS" has its own text; every other positional, as "ID" in the table, gets the
// id help.
QString positionalHelp(const QString& name) {
    if (name == QLatin1String("ADDRESS"))
        return QStringLiteral("The printer's IPv4 address.");
    return QStringLiteral("The printer's id (see printer list).");
}

// The request's value of an option, when given.
void putOption(Json& request, const QCommandLineParser& parser, const char* option) {
    const QString name = QString::fromLatin1(option);
    // Only options that were given become keys, so a handler sees a left-out option as a missing
    // key rather than an empty string the user typed.
    if (parser.isSet(name))
        request[option] = toStd(parser.value(name));
}

// The answer's "live" flag, which AdminRequests::handle sets from the backend, picks the text; a
// missing flag reads as false, so the stored-settings wording is used.
QString sentence(const Json& answer, const QString& live, const QString& stored) {
    return answer.value("live", false) ? live : stored;
}

// Left-aligned columns: each column is as wide as its longest cell plus two spaces, and the last
// cell of a row is not padded. For rows {"ID","FAMILY"} and {"a1b2","bambu"}, column 0 is 4 wide,
// so the first line is "ID" padded to 6 characters followed by "FAMILY". Rows may differ in
// length.
QString table(const QList<QStringList>& rows) {
    QList<qsizetype> widths;
    for (const QStringList& row : rows)
        for (qsizetype i = 0; i < row.size(); ++i) {
            // widths grows to the length of the longest row seen.
            if (widths.size() <= i)
                widths.append(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    QString out;
    for (const QStringList& row : rows) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        out += line + QLatin1Char('\n');
    }
    return out;
}

QString printerList(const Json& answer) {
    const Json& printers = answer["printers"];
    // An empty list gives a sentence instead of a table with only a header.
    if (printers.empty())
        return QStringLiteral("No printers.\n");
    const bool live = answer.value("live", false);
    QList<QStringList> rows;
    rows.append(
        {QStringLiteral("ID"), QStringLiteral("FAMILY"), QStringLiteral("MODEL"), QStringLiteral("ADDRESS")});
    // The LAN and CLOUD columns exist only for a live answer, where AdminRequests merged each
    // printer's live state into its item.
    if (live)
        rows.first() << QStringLiteral("LAN") << QStringLiteral("CLOUD");
    for (const Json& p : printers) {
        QStringList row{jsonStringOr(p, "id"), jsonStringOr(p, "family"), jsonStringOr(p, "model"),
                        jsonStringOr(p, "address")};
        if (live)
            row << jsonStringOr(p, "lan") << jsonStringOr(p, "cloud");
        rows.append(row);
    }
    QString out = table(rows);
    if (!live)
        out += QStringLiteral("(The bridge is not running: no live states.)\n");
    return out;
}

QString scanTable(const Json& answer) {
    const Json& devices = answer["devices"];
    const QString where = answer["subnet"].is_string()
                              ? QStringLiteral(" in %1").arg(jsonStringOr(answer, "subnet"))
                              : QString();
    if (devices.empty())
        return QStringLiteral("No printers found%1.\n").arg(where);
    QList<QStringList> rows{{QStringLiteral("FAMILY"), QStringLiteral("MODEL"), QStringLiteral("SERIAL"),
                             QStringLiteral("ADDRESS"), QStringLiteral("NAME"), QStringLiteral("ADDED AS")}};
    for (const Json& d : devices) {
        auto shown = [&](const char* key) {
            const QString text = jsonStringOr(d, key);
            return text.isEmpty() ? QStringLiteral("-") : text;
        };
        rows.append({shown("family"), shown("model"), shown("serial"), shown("address"), shown("name"),
                     shown("added")});
    }
    return table(rows) + QStringLiteral("%1 printer%2 found%3.\n")
                             .arg(devices.size())
                             .arg(devices.size() == 1 ? QString() : QStringLiteral("s"), where);
}

// The table is built once. overview and groupHelp walk it in order, and overview starts a new
// group whenever the group changes, so the entries of one group must stay next to each other.
const QList<Subcommand>& subcommands() {
    static const QList<Subcommand> list{
        {QStringLiteral("account"),
         QStringLiteral("set"),
         QStringLiteral("Sets the Ostrel Cloud account. The PIN is read from standard input, or asked for "
                        "without echo."),
         {},
         {QCommandLineOption(QStringLiteral("email"), QStringLiteral("The account's e-mail address."),
                             QStringLiteral("E"))},
         QStringLiteral("PIN"),
         "pin",
         [](const QCommandLineParser& parser, const QStringList&) {
             // Only the e-mail comes from options; run adds the PIN under "pin" from secretKey.
             return Json{{"command", "account.set"}, {"email", toStd(parser.value(QStringLiteral("email")))}};
         },
         [](const Json& answer) {
             return sentence(answer, QStringLiteral("Ostrel account saved; the bridge reconnects with it.\n"),
                             QStringLiteral("Ostrel account saved; the bridge uses it when it starts.\n"));
         }},
        {QStringLiteral("account"),
         QStringLiteral("show"),
         QStringLiteral("Shows the Ostrel Cloud account (the PIN masked)."),
         {},
         {},
         {},
         nullptr,
         [](const QCommandLineParser&, const QStringList&) {
             return Json{{"command", "account.show"}};
         },
         [](const Json& answer) {
             const QString email = jsonStringOr(answer, "email");
             return QStringLiteral("E-mail: %1\nPIN:    %2\n")
                 .arg(email.isEmpty() ? QStringLiteral("(not set)") : email,
                      answer.value("pinSet", false) ? QStringLiteral("******") : QStringLiteral("(not set)"));
         }},
        {QStringLiteral("printer"),
         QStringLiteral("list"),
         QStringLiteral("Lists the printers (with their LAN and cloud states while the bridge runs)."),
         {},
         {},
         {},
         nullptr,
         [](const QCommandLineParser&, const QStringList&) {
             return Json{{"command", "printer.list"}};
         },
         printerList},
        {QStringLiteral("printer"),
         QStringLiteral("remove"),
         QStringLiteral("Removes a printer (a running bridge also unregisters it from Ostrel Cloud)."),
         {QStringLiteral("ID")},
         {},
         {},
         nullptr,
         [](const QCommandLineParser&, const QStringList& args) {
             // run has already checked that exactly one positional was given, so value(0) holds
             // the id.
             return Json{{"command", "printer.remove"}, {"id", toStd(args.value(0))}};
         },
         [](const Json& answer) {
             return QStringLiteral("Removed %1.\n").arg(jsonStringOr(answer, "label"));
         }},
        {QStringLiteral("printer"),
         QStringLiteral("set-code"),
         QStringLiteral("Changes a printer's access code (password, API key) after checking it with the "
                        "printer; a refused code leaves the old one in use. The code is read from standard "
                        "input, or asked for without echo."),
         {QStringLiteral("ID")},
         {},
         QStringLiteral("access code"),
         "code",
         [](const QCommandLineParser&, const QStringList& args) {
             return Json{{"command", "printer.set-code"}, {"id", toStd(args.value(0))}};
         },
         [](const Json& answer) {
             return QStringLiteral("Access code updated for %1.\n").arg(jsonStringOr(answer, "label"));
         }},
        {QStringLiteral("printer"),
         QStringLiteral("test"),
         QStringLiteral("Checks that a printer answers at its address with its access code."),
         {QStringLiteral("ID")},
         {},
         {},
         nullptr,
         [](const QCommandLineParser&, const QStringList& args) {
             return Json{{"command", "printer.test"}, {"id", toStd(args.value(0))}};
         },
         [](const Json& answer) {
             return QStringLiteral("%1 answers.\n").arg(jsonStringOr(answer, "label"));
         }},
        {QStringLiteral("printer"),
         QStringLiteral("add"),
         QStringLiteral("Adds a printer after checking with it that it answers at the address with its "
                        "access code (password or API key for Prusa, API key if any for Klipper printers, "
                        "none for an Elegoo Centauri Carbon). The code is read from standard input, or asked "
                        "for without echo."),
         {},
         {QCommandLineOption(QStringLiteral("type"),
                             QStringLiteral("The printer's family: bambu, prusa, elegoo, qidi or snapmaker."),
                             QStringLiteral("FAMILY")),
          QCommandLineOption(QStringLiteral("address"), QStringLiteral("The printer's IPv4 address."),
                             QStringLiteral("A")),
          QCommandLineOption(
              QStringLiteral("serial"),
              QStringLiteral("The serial number (Bambu: Settings > WLAN > LAN on the printer); "
                             "read from the printer when left out and it can be."),
              QStringLiteral("S")),
          QCommandLineOption(QStringLiteral("model"),
                             QStringLiteral("The model, as the add-printer dialog names it (\"Bambu P1S\", "
                                            "\"Prusa MK4\", \"Qidi Plus 4\"); needed for Klipper printers."),
                             QStringLiteral("M")),
          QCommandLineOption(QStringLiteral("name"), QStringLiteral("A name for the printer."),
                             QStringLiteral("N")),
          QCommandLineOption(QStringLiteral("username"),
                             QStringLiteral("The PrusaLink user name (default: maker)."),
                             QStringLiteral("U"))},
         QStringLiteral("access code"),
         "code",
         [](const QCommandLineParser& parser, const QStringList&) {
             // Each given option is copied under its own name; AdminRequests::printerAdd reads
             // these same keys.
             Json request{{"command", "printer.add"}};
             for (const char* option : {"type", "address", "serial", "model", "name", "username"})
                 putOption(request, parser, option);
             return request;
         },
         [](const Json& answer) {
             // sentence returns a template, and its %1 and %2 are filled with the label and the
             // new id.
             return sentence(answer, QStringLiteral("Added %1 as %2; the bridge connects to it now.\n"),
                             QStringLiteral("Added %1 as %2; the bridge connects to it when it starts.\n"))
                 .arg(jsonStringOr(answer, "label"), jsonStringOr(answer, "id"));
         },
         {QStringLiteral("serial"), QStringLiteral("model"), QStringLiteral("name"),
          QStringLiteral("username")},
         true},
        {QStringLiteral("printer"),
         QStringLiteral("set-address"),
         QStringLiteral("Changes a printer's address after checking that this printer answers there."),
         {QStringLiteral("ID"), QStringLiteral("ADDRESS")},
         {},
         {},
         nullptr,
         [](const QCommandLineParser&, const QStringList& args) {
             return Json{{"command", "printer.set-address"},
                         {"id", toStd(args.value(0))},
                         {"address", toStd(args.value(1))}};
         },
         [](const Json& answer) {
             return QStringLiteral("%1 is now at %2.\n")
                 .arg(jsonStringOr(answer, "label"), jsonStringOr(answer, "address"));
         }},
        {QStringLiteral("scan"),
         QString(),
         QStringLiteral("Searches the local network for printers, as the add-printer dialog's scan does, and "
                        "lists what answers. With --subnet, only the hosts of that subnet are asked."),
         {},
         {QCommandLineOption(QStringLiteral("subnet"),
                             QStringLiteral("Ask only this subnet, like 192.168.1.0/24 (/24 to /30)."),
                             QStringLiteral("CIDR"))},
         {},
         nullptr,
         [](const QCommandLineParser& parser, const QStringList&) {
             // scan has an empty name, so run takes "scan" alone as the command and parses
             // everything after it as options.
             Json request{{"command", "scan"}};
             putOption(request, parser, "subnet");
             return request;
         },
         scanTable,
         {QStringLiteral("subnet")}},
    };
    return list;
}

QString program(const QStringList& arguments) {
    // Used in usage lines and help texts; the fixed name covers an empty argument list.
    return arguments.isEmpty() ? QStringLiteral("brevant-roredi") : arguments.constFirst();
}

// Names are padded to 11 characters, the length of "set-address", so the summaries line up.
QString groupHelp(const QString& programName, const QString& group) {
    QString text = QStringLiteral("Usage: %1 %2 <command> [options]\n\nCommands:\n").arg(programName, group);
    for (const Subcommand& s : subcommands())
        if (s.group == group)
            text += QStringLiteral("  %1  %2\n").arg(s.name.leftJustified(11), s.summary);
    text += QStringLiteral("\n'%1 %2 <command> --help' tells more.\n").arg(programName, group);
    return text;
}

int fail(const QString& message) {
    // Only the first line of the message is printed, keeping every error to one line.
    std::fprintf(stderr, "Error: %s\n",
                 message.split(QLatin1Char('\n')).constFirst().toLocal8Bit().constData());
    return 1;
}

// Never raises (QCoro::waitFor would not return): a failure is an answer too.
QCoro::Task<Json> executeOnStore(Json request) {
    try {
        // The lock stays with the frame until the change is saved.
        const QString dataDirectory = CredentialStore::defaultDataDirectory();
        // A null lock means another process, normally a running or starting bridge, holds the
        // settings; the "busy" answer tells execute to retry rather than report an error.
        std::unique_ptr<StoreLock> lock = StoreLock::tryAcquire(dataDirectory);
        if (!lock)
            co_return Json{{"ok", false}, {"busy", true}};
        // The store is opened only after the lock is held, so no bridge writes the settings while
        // this command changes them.
        std::unique_ptr<CredentialStore> store = co_await CredentialStore::open();
        StoreAdminBackend backend(*store);
        Json answer = co_await AdminRequests::handle(backend, std::move(request));
        co_return answer;
    } catch (const std::exception& e) {
        // Catches failures from the data directory, the lock or opening the store;
        // AdminRequests::handle already turns its handlers' errors into answers.
        co_return Json{{"ok", false}, {"error", toStd(errorText(e))}};
    }
}

} // namespace

// Matches groups only: "printer" and "scan" are commands, "list" alone is not.
bool AdminCommandLine::isCommand(const QString& word) {
    for (const Subcommand& s : subcommands())
        if (s.group == word)
            return true;
    return false;
}

// Builds one line per group, as "printer: list remove set-code ...", and a group whose entry has
// no name gets no colon, as "scan". This relies on a group's entries being adjacent in the table.
QString AdminCommandLine::overview() {
    QString text;
    QString group;
    for (const Subcommand& s : subcommands()) {
        if (s.group != group) {
            if (!group.isEmpty())
                text += QLatin1Char('\n');
            group = s.group;
            text += group + (s.name.isEmpty() ? QString() : QStringLiteral(":"));
        }
        if (!s.name.isEmpty())
            text += QLatin1Char(' ') + s.name;
    }
    return text;
}

// Each round asks the control socket first; an empty optional there sends the request to the
// stored settings. A busy answer means a bridge holds the lock but does not answer yet, so the
// loop waits 100 ms and tries both again until startWaitMs has passed.
Json AdminCommandLine::execute(const Json& request) {
    const QString dataDirectory = CredentialStore::defaultDataDirectory();
    const QString socket = ControlSocket::path(dataDirectory);
    // A bridge that is starting holds the lock before it listens (opening a keychain may take
    // half a minute): ask again for a while.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < startWaitMs) {
        if (const auto answer = ControlClient::request(socket, request, answerWaitMs))
            return *answer;
        // waitFor runs the coroutine to its end, which needs the QCoreApplication that run's
        // callers provide; executeOnStore never raises, so this always returns.
        Json answer = QCoro::waitFor(executeOnStore(request));
        if (!answer.value("busy", false))
            return answer;
        QThread::msleep(100);
    }
    return Json{{"ok", false},
                {"error", "The bridge holds the settings but does not answer on its control socket " +
                              toStd(socket) + "."}};
}

int AdminCommandLine::run(const QStringList& arguments) {
    // Keeps log lines off the console so that standard output and standard error carry only the
    // command's text.
    AppLogger::instance().setConsoleEnabled(false);
    const QString name = program(arguments);
    const QString group = arguments.value(1);
    const Subcommand* found = nullptr;
    // A group with a nameless entry, as "scan", is complete with its first word, so the next
    // argument is parsed as an option instead of a subcommand name.
    for (const Subcommand& s : subcommands())
        if (s.group == group && s.name.isEmpty())
            found = &s;
    // The command's own words: the group, and the subcommand's name when it has one.
    const QString sub = found ? QString() : arguments.value(2);
    for (const Subcommand& s : subcommands())
        if (!found && s.group == group && s.name == sub)
            found = &s;
    if (!found) {
        // "printer --help" lands here because no entry is named "--help"; "scan --help" never
        // does, since scan is found at once and the parser shows its help.
        if (sub == QLatin1String("--help") || sub == QLatin1String("-h")) {
            std::fputs(groupHelp(name, group).toLocal8Bit().constData(), stdout);
            return 0;
        }
        // "brevant-roredi printer" alone gives "Name a printer command"; an unknown word gives
        // "Unknown command: printer foo".
        return fail(sub.isEmpty()
                        ? QStringLiteral("Name a %1 command (see %1 --help).").arg(group)
                        : QStringLiteral("Unknown command: %1 %2 (see %1 --help).").arg(group, sub));
    }
    const QString command = found->name.isEmpty() ? group : group + QLatin1Char(' ') + sub;
    // Options and positionals begin after the group for a nameless command, or after the
    // subcommand's name otherwise.
    const int firstArgument = found->name.isEmpty() ? 2 : 3;
    QCommandLineParser parser;
    parser.setApplicationDescription(found->summary);
    const QCommandLineOption help = parser.addHelpOption();
    parser.addOptions(found->options);
    for (const QString& positional : found->positionals)
        parser.addPositionalArgument(positional, positionalHelp(positional));
    // The parser takes the first element as the program, so it holds the whole command, as
    // "brevant-roredi printer add", and the help text names that.
    QStringList parsed{QStringLiteral("%1 %2").arg(name, command)};
    parsed += arguments.mid(firstArgument);
    // Fails on unknown options or an option without its value; Qt's message is shown as is.
    if (!parser.parse(parsed))
        return fail(parser.errorText());
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        text.replace(QStringLiteral("<executable_name>"), parsed.constFirst());
        std::fputs(text.toLocal8Bit().constData(), stdout);
        return 0;
    }
    const QStringList args = parser.positionalArguments();
    // The count must be exact: "printer set-address" with one argument fails with "printer
    // set-address takes ID ADDRESS."
    if (args.size() != found->positionals.size())
        return fail(QStringLiteral("%1 takes %2.")
                        .arg(command, found->positionals.isEmpty()
                                          ? QStringLiteral("no arguments")
                                          : found->positionals.join(QLatin1Char(' '))));
    // Every option not named in optional is required: "printer add" without --type fails with
    // "Give --type.". The first name of each option is its long name.
    for (const QCommandLineOption& option : found->options)
        if (!parser.isSet(option) && !found->optional.contains(option.names().constFirst()))
            return fail(QStringLiteral("Give --%1.").arg(option.names().constFirst()));
    Json request = found->request(parser, args);
    // The secret is read only after every argument check, so a mistyped command never prompts.
    if (found->secretKey) {
        const QString prompt =
            found->secretName.left(1).toUpper() + found->secretName.mid(1) + QStringLiteral(": ");
        const std::optional<QString> secret = SecretPrompt::read(prompt);
        // No input at all is treated like an empty secret; surrounding whitespace is dropped.
        const QString given = secret.value_or(QString()).trimmed();
        if (given.isEmpty() && !found->secretOptional)
            return fail(QStringLiteral("No %1 given.").arg(found->secretName));
        // An optional secret left empty is still sent, as an empty string.
        request[found->secretKey] = toStd(given);
    }
    Json answer;
    try {
        answer = execute(request);
    } catch (const std::exception& e) {
        return fail(errorText(e));
    }
    // An answer without "ok" counts as a failure.
    if (!answer.value("ok", false)) {
        return fail(jsonStringOr(answer, "error", QStringLiteral("The command failed.")));
    }
    // A test the printer did not pass still comes back with "ok" true; here it becomes exit status
    // 1 with the printer's label and the reason.
    if (found->name == QLatin1String("test") && !answer.value("answered", false))
        return fail(
            QStringLiteral("%1: %2").arg(jsonStringOr(answer, "label"), jsonStringOr(answer, "reason")));
    std::fputs(found->print(answer).toLocal8Bit().constData(), stdout);
    return 0;
}
