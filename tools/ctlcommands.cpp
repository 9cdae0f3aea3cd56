/*
 * Holds the tables of commands and options that drive sysrenewctl, and the functions they point
 * to. The parser finds entries by name, applies options through their stored functions and lets a
 * command read its own words; running the command then goes through the entry's last field. Most
 * commands open a session on the service's socket, while the event log is read straight from its
 * database. The help text is built from the same tables, so a new entry shows up there by itself.
 */
#include "ctlcommands.h"

#include "ctlcommandline.h"
#include "ctleventlog.h"
#include "ctlschedulecheck.h"
#include "ctlsession.h"
#include "hxprotocol.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

constexpr int MaxLogLimit = 1000000;
// One day, 86400 seconds. In milliseconds that is 86400000, which still fits an int.
constexpr int MaxTimeoutSeconds = 24 * 3600;
// The longest synopsis, "call CMD [PARAMS-JSON]", has exactly 22 characters. A longer one would
// push the first line of its description out of the column.
constexpr int SynopsisWidth = 22;
// The longest option with its argument, such as "--timeout SECS", has 14 characters.
constexpr int OptionWidth = 16;

// The session method is a template argument, not a parameter, so each use yields a plain function
// with the signature of fromEventLog and both kinds fit the same table field. The socket is looked
// up only here, when a command runs, so parsing and help need no configuration.
template <int (CtlSession::*Run)()>
int onService(const CtlCommandLine &commandLine, FILE *out, FILE *err)
{
    QString error;
    const QString socketName = ctlSocketName(commandLine, &error);
    if (socketName.isEmpty()) {
        fprintf(err, "sysrenewctl: %s\n", qUtf8Printable(error));
        // Having no socket name counts as a usage error, unlike a named socket on which nobody
        // listens.
        return ExitUsage;
    }
    CtlSession session(commandLine, socketName, out, err);
    return (session.*Run)();
}

// The event log is a file of its own; the service need not be running.
int fromEventLog(const CtlCommandLine &commandLine, FILE *out, FILE *err)
{
    return CtlEventLog(commandLine, out, err).run();
}

// Reads one JSON object into the command line, or sets its error. The text in what opens the
// message, so it has to read as the subject of a sentence.
void readObject(CtlCommandLine &commandLine, const QString &text, const char *what)
{
    QJsonParseError parseError{};
    // The parser expects UTF-8 bytes, and the reported offset counts in those bytes.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        commandLine.error = QStringLiteral("%1 is not valid JSON: %2 at offset %3")
                                .arg(QLatin1String(what), parseError.errorString())
                                .arg(parseError.offset);
    } else if (!document.isObject()) {
        commandLine.error = QStringLiteral("%1 must be a JSON object").arg(QLatin1String(what));
    } else {
        commandLine.object = document.object();
        // Tells an empty object that was given, "{}", from no object at all.
        commandLine.hasObject = true;
    }
}

void readCallArguments(CtlCommandLine &commandLine)
{
    // The table allows one or two words, so a size other than two means that only CMD was given
    // and there are no parameters to read.
    if (commandLine.arguments.size() == 2)
        readObject(commandLine, commandLine.arguments.at(1), "PARAMS-JSON");
}

// The table can only say "up to two words"; which words go together is decided here. No words at
// all is accepted and leaves the arguments empty.
void readScheduleArguments(CtlCommandLine &commandLine)
{
    if (commandLine.arguments.isEmpty())
        return;
    const QString &action = commandLine.arguments.at(0);
    const bool set = action == QLatin1String("set");
    // "set" needs exactly one word behind it and the others none. So "set" alone fails (true
    // against false), "show x" fails (false against true), and "clear" passes both this and the
    // name test.
    if (set != (commandLine.arguments.size() == 2)
        || (!set && action != QLatin1String("show") && action != QLatin1String("clear"))) {
        commandLine.error = QStringLiteral("usage: sysrenewctl %1").arg(QLatin1String(commandLine.command->usage));
        return;
    }
    if (set)
        readObject(commandLine, commandLine.arguments.at(1), "the schedule");
    // Checked only when an object was read; otherwise the result would overwrite the JSON error
    // just set. The check returns the problem as text, and an empty text leaves the command line
    // usable.
    if (commandLine.hasObject)
        commandLine.error = CtlScheduleCheck::problem(commandLine.object, commandLine.everyMinute);
}

void readHistoryArguments(CtlCommandLine &commandLine)
{
    // toLongLong gives 0 for text that is no number or is too large, so "abc", "0" and "-3" are
    // all refused by one comparison. A word like "-3" does get this far, as dashes are allowed
    // once the command is known.
    if (!commandLine.arguments.isEmpty() && commandLine.arguments.first().toLongLong() <= 0)
        commandLine.error = QStringLiteral("PASSID must be the number of a pass, not \"%1\"")
                                .arg(commandLine.arguments.first());
}

// A whole number from 1 to most; else the command line's error says what the option needs.
int readCount(CtlCommandLine &commandLine, const char *option, const QString &value, int most, const QString &what)
{
    // The flag is needed because toInt also returns 0 for unreadable or overflowing text.
    bool ok = false;
    const int count = value.toInt(&ok);
    if (ok && count > 0 && count <= most)
        return count;
    commandLine.error = QStringLiteral("%1 needs %2, not \"%3\"").arg(QLatin1String(option), what, value);
    // The caller stores this 0, but the parser stops as soon as it sees the error.
    return 0;
}

// Taken from the protocol's own list, so the words offered for "call" follow it without a second
// list here.
QStringList protocolCommands()
{
    QStringList names;
    for (const char *name : HXProtocol::Cmd::All)
        names.append(QLatin1String(name));
    return names;
}

QString indented(const QString &synopsis, int width, const char *text)
{
    // Continuation lines are indented by width + 4: two spaces in front of the synopsis and two
    // behind it. With a width of 22 the description starts after 26 characters on each line.
    return QStringLiteral("  ") + synopsis.leftJustified(width) + QStringLiteral("  ")
        + QString::fromUtf8(text).replace(QLatin1Char('\n'), QLatin1Char('\n') + QString(width + 4, QLatin1Char(' ')))
        + QLatin1Char('\n');
}

} // namespace

const std::vector<CtlCommand> &ctlCommands()
{
    using V = CtlValues;
    // Built once on first use and constant from then on, so pointers to its entries, such as the
    // one kept in CtlCommandLine, stay valid. The two numbers are the fewest and most words after
    // the command, and a null reader means that those words need no further checks. The order here
    // is the order in the help.
    static const std::vector<CtlCommand> commands{
        {"status", 0, 0, "status",
         {{"status", "installed system version, last upgrade, busy or idle, reboot needed"}},
         V::Nothing, {}, nullptr, &onService<&CtlSession::status>},
        {"check", 0, 1, "check [URL]",
         {{"check [URL]", "refresh the package lists and report whether a newer system\n"
                          "version is available; with URL, check that update description"}},
         V::Nothing, {}, nullptr, &onService<&CtlSession::check>},
        {"upgrade", 0, 0, "upgrade [--force] [--follow | --wait | --no-follow]",
         {{"upgrade", "start an upgrade pass, or take the one running; on a terminal (or\n"
                      "with --follow) show its progress until it ends, then a summary;\n"
                      "exit status 1 when a package failed"}},
         V::Nothing, {}, nullptr, &onService<&CtlSession::upgrade>},
        {"undo", 0, 0, "undo",
         {{"undo", "put every package of the newest finished upgrade pass back at its\n"
                   "version before that pass (needs a health gate, which keeps them),\n"
                   "as a pass of its own, and wait for its end"}},
         V::Nothing, {}, nullptr, &onService<&CtlSession::undo>},
        {"preview", 0, 0, "preview [--json]",
         {{"preview", "what the next upgrade pass would do, from the package lists as\n"
                      "they are: each package in order with its installed and new\n"
                      "version, download size, and why a skipped one is skipped"}},
         V::Nothing, {}, nullptr, &onService<&CtlSession::preview>},
        {"schedule", 0, 2, "schedule [show | set JSON | clear]",
         {{"schedule [show]", "show the stored upgrade schedule"},
          {"schedule set JSON", "store a schedule, e.g. '{\"weeks\":[7],\"hours\":[3],\"mintes\":[30]}'\n"
                                "(Sundays at 03:30): lists of \"weeks\" (1 = Monday ... 7 = Sunday),\n"
                                "\"months\" (1-12), \"days\" (1-31), \"hours\" (0-23) and \"mintes\"\n"
                                "(minutes 0-59, spelled so); a missing or empty list means any.\n"
                                "More than one start in an hour needs --every-minute; a schedule\n"
                                "with no moment ahead is refused and the stored one stays"},
          {"schedule clear", "remove the schedule"}},
         V::Words, {QStringLiteral("show"), QStringLiteral("set"), QStringLiteral("clear")}, &readScheduleArguments,
         &onService<&CtlSession::schedule>},
        {"info", 1, 1, "info PACKAGE", {{"info PACKAGE", "apt's description of a package"}}, V::AvailablePackages, {},
         nullptr, &onService<&CtlSession::info>},
        {"installed", 1, 1, "installed PACKAGE", {{"installed PACKAGE", "the installed version of a package"}},
         V::InstalledPackages, {}, nullptr, &onService<&CtlSession::installed>},
        {"cancel", 1, 1, "cancel PACKAGE", {{"cancel PACKAGE", "drop queued work for a package"}},
         V::InstalledPackages, {}, nullptr, &onService<&CtlSession::cancel>},
        {"log", 0, 0, "log [--limit N] [--json]",
         {{"log", "the newest events of the event log (\"kevalog\" of config.json),\n"
                  "oldest first; read directly from the database, not the socket"}},
         V::Nothing, {}, nullptr, &fromEventLog},
        {"history", 0, 1, "history [--limit N] [PASSID] [--json]",
         {{"history [PASSID]", "the newest upgrade passes, newest first: start, trigger, outcome\n"
                               "and counts; with PASSID that pass and each of its packages,\n"
                               "with the reason of each failure"}},
         V::Nothing, {}, &readHistoryArguments, &onService<&CtlSession::history>},
        {"blocked", 0, 0, "blocked [--json]",
         {{"blocked", "the package versions a health check blocked after they broke\n"
                      "it: version, since when, the failed check and its output"}},
         V::Nothing, {}, nullptr, &onService<&CtlSession::blocked>},
        {"unblock", 1, 1, "unblock PACKAGE",
         {{"unblock PACKAGE", "lift the block of a package, so that the next pass may\n"
                              "upgrade it to the blocked version again"}},
         V::InstalledPackages, {}, nullptr, &onService<&CtlSession::unblock>},
        {"call", 1, 2, "call CMD [PARAMS-JSON]",
         {{"call CMD [PARAMS-JSON]", "send {\"cmd\": CMD, \"params\": PARAMS-JSON} and print the reply as\n"
                                     "indented JSON. PARAMS-JSON must be a JSON object."}},
         V::Words, protocolCommands(), &readCallArguments, &onService<&CtlSession::call>},
    };
    return commands;
}

const std::vector<CtlOption> &ctlOptions()
{
    using V = CtlValues;
    using Line = CtlCommandLine;
    // Each entry gives the name, alias, argument name, help and the commands it belongs to, where
    // null means that it goes with every command. A null argument name tells the parser not to
    // take the next word. The stored function only changes the command line, so when options
    // contradict each other the last one wins: --follow and then --no-follow only starts the
    // upgrade.
    static const std::vector<CtlOption> options{
        {"--socket", nullptr, "NAME", "the service's socket (default: \"locallisten\" of config.json)", nullptr,
         V::Files, [](Line &line, const QString &value) { line.socketName = value; }},
        {"--etcdir", nullptr, "DIR", "directory of config.json (default: /keva/etc/upgrader)", nullptr, V::Directories,
         [](Line &line, const QString &value) { line.etcDir = value; }},
        {"--timeout", nullptr, "SECS", "how long to wait for each answer (default: 120)", nullptr, V::Nothing,
         [](Line &line, const QString &value) {
             const int seconds =
                 readCount(line, "--timeout", value, MaxTimeoutSeconds, QStringLiteral("a number of seconds"));
             // On a bad value this becomes 0, but the error has been set by then and parsing ends.
             line.timeoutMs = seconds * 1000;
         }},
        {"--json", nullptr, nullptr, "print the service's answer as JSON, for scripts", nullptr, V::Nothing,
         [](Line &line, const QString &) { line.json = true; }},
        {"--follow", nullptr, nullptr, "follow an upgrade to its end, also when not on a terminal", "upgrade",
         V::Nothing, [](Line &line, const QString &) { line.follow = Line::Follow::Yes; }},
        {"--wait", nullptr, nullptr, "wait quietly for the upgrade's end, then print the summary", "upgrade",
         V::Nothing, [](Line &line, const QString &) { line.follow = Line::Follow::Wait; }},
        {"--no-follow", nullptr, nullptr, "only start the upgrade", "upgrade", V::Nothing,
         [](Line &line, const QString &) { line.follow = Line::Follow::No; }},
        {"--force", nullptr, nullptr, "upgrade even while the storage is busy or on battery", "upgrade", V::Nothing,
         [](Line &line, const QString &) { line.force = true; }},
        {"--every-minute", nullptr, nullptr, "schedule set: allow more than one start in an hour", "schedule",
         V::Nothing, [](Line &line, const QString &) { line.everyMinute = true; }},
        {"--limit", nullptr, "N", "log: how many events to show (default: 20);\n"
                                  "history: how many passes (default: 10, at most 1000)", "log history", V::Nothing,
         [](Line &line, const QString &value) {
             // One upper bound serves both commands, since the option is applied before it is
             // known which of them was given.
             line.limit = readCount(line, "--limit", value, MaxLogLimit,
                                    QStringLiteral("a number from 1 to %1").arg(MaxLogLimit));
             // The field starts at 20, so its value alone cannot show whether the user asked for
             // 20. The help names different defaults for log and history, which makes that
             // difference matter.
             line.limitGiven = true;
         }},
        {"--help", "-h", nullptr, "show this help", nullptr, V::Nothing,
         [](Line &line, const QString &) { line.help = true; }},
        {"--version", nullptr, nullptr, "show sysrenewctl's version", nullptr, V::Nothing,
         [](Line &line, const QString &) { line.version = true; }},
    };
    return options;
}

const CtlCommand *ctlCommand(const QString &name)
{
    for (const CtlCommand &command : ctlCommands()) {
        // The match is exact and minds case; abbreviations are not accepted.
        if (name == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

const CtlOption *ctlOption(const QString &name)
{
    for (const CtlOption &option : ctlOptions()) {
        // Most options have no alias, hence the null test before the comparison. The whole word is
        // compared, so "--limit=5" is not recognised as an option: before the command it is an
        // error, after it an ordinary argument.
        if (name == QLatin1String(option.name) || (option.alias && name == QLatin1String(option.alias)))
            return &option;
    }
    return nullptr;
}

bool ctlOptionFits(const CtlOption &option, const CtlCommand *command)
{
    if (!option.command)
        return true;
    // The list is split and compared by whole names, so a command whose name is merely part of
    // another does not match. Without a command, an option bound to one does not fit.
    return command
        && QString::fromLatin1(option.command).split(QLatin1Char(' ')).contains(QLatin1String(command->name));
}

QString ctlVersion()
{
    // The macro has to be a quoted string, as the compiler joins it to the literal in front of it.
    return QStringLiteral("sysrenewctl " SYSRENEW_VERSION);
}

QString ctlUsage()
{
    QString usage = QStringLiteral(
        "Usage: sysrenewctl [OPTIONS] COMMAND [ARGUMENTS]\n"
        "\n"
        "Talks to the sysrenew service over its local socket.\n"
        "\n"
        "Commands:\n");
    for (const CtlCommand &command : ctlCommands()) {
        // A command may have several help entries, as schedule does, and each gets its own
        // synopsis.
        for (const CtlHelp &help : command.help)
            usage += indented(QLatin1String(help.synopsis), SynopsisWidth, help.text);
    }
    usage += QStringLiteral("\nOptions:\n");
    for (const CtlOption &option : ctlOptions()) {
        QString synopsis = QLatin1String(option.name);
        // The short form goes in front, giving "-h, --help".
        if (option.alias)
            synopsis.prepend(QLatin1String(option.alias) + QStringLiteral(", "));
        if (option.argument)
            synopsis += QLatin1Char(' ') + QLatin1String(option.argument);
        usage += indented(synopsis, OptionWidth, option.help);
    }
    // Written by hand, unlike the two lists above, so it has to be kept in step with CtlExit when
    // a status is added or changes its meaning.
    usage += QStringLiteral(
        "\n"
        "Exit status:\n"
        "  0  done\n"
        "  1  the service refused (an error code, an unknown package, a schedule that never runs),\n"
        "     an update description could not be read, the event log cannot be read,\n"
        "     or a followed upgrade did not succeed\n"
        "  2  bad arguments, malformed JSON, a schedule that is not usable as written,\n"
        "     or no socket configured\n"
        "  3  cannot connect: nobody listens on the socket\n"
        "  4  no reply within the time limit\n"
        "  5  the service closed the connection without a usable reply\n"
        "  130  Ctrl-C while following an upgrade (the pass goes on)\n");
    return usage;
}
