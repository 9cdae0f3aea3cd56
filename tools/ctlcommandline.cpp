#include "ctlcommandline.h"

#include "yb2core/yb2file.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonParseError>

namespace {

const int MaxLogLimit = 1000000;

QString configFile(const CtlCommandLine &commandLine)
{
    return QDir(commandLine.etcDir).absoluteFilePath(QStringLiteral("config.json"));
}

struct Arity
{
    const char *command;
    int least;
    int most;
    const char *usage;
};

const Arity Commands[] = {
    {"status", 0, 0, "status"},
    {"check", 0, 1, "check [URL]"},
    {"upgrade", 0, 0, "upgrade [--follow | --no-follow]"},
    {"schedule", 0, 2, "schedule [show | set JSON | clear]"},
    {"info", 1, 1, "info PACKAGE"},
    {"installed", 1, 1, "installed PACKAGE"},
    {"cancel", 1, 1, "cancel PACKAGE"},
    {"log", 0, 0, "log [--limit N] [--json]"},
    {"call", 1, 2, "call CMD [PARAMS-JSON]"},
};

bool parseObject(const QString &text, const char *what, CtlCommandLine &result)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        result.error = QStringLiteral("%1 is not valid JSON: %2 at offset %3")
                           .arg(QLatin1String(what), parseError.errorString())
                           .arg(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        result.error = QStringLiteral("%1 must be a JSON object").arg(QLatin1String(what));
        return false;
    }
    result.object = document.object();
    result.hasObject = true;
    return true;
}

} // namespace

QString ctlUsage()
{
    return QStringLiteral(
        "Usage: sysrenewctl [OPTIONS] COMMAND [ARGUMENTS]\n"
        "\n"
        "Talks to the sysrenew service over its local socket.\n"
        "\n"
        "Commands:\n"
        "  status                  installed system version, last upgrade, busy or idle, reboot needed\n"
        "  check [URL]             refresh the package lists and report whether a newer system\n"
        "                          version is available; with URL, check that update description\n"
        "  upgrade                 start an upgrade pass; on a terminal (or with --follow) show its\n"
        "                          progress until it ends, then a summary\n"
        "  schedule [show]         show the stored upgrade schedule\n"
        "  schedule set JSON       store a schedule, e.g. '{\"weeks\":[7],\"hours\":[3],\"mintes\":[30]}'\n"
        "                          (lists of weeks 1-7, months, days, hours, \"mintes\"; empty means any)\n"
        "  schedule clear          remove the schedule\n"
        "  info PACKAGE            apt's description of a package\n"
        "  installed PACKAGE       the installed version of a package\n"
        "  cancel PACKAGE          drop queued work for a package\n"
        "  log                     the newest events of the event log (\"kevalog\" of config.json),\n"
        "                          oldest first; read directly from the database, not the socket\n"
        "  call CMD [PARAMS-JSON]  send {\"cmd\": CMD, \"params\": PARAMS-JSON} and print the reply as\n"
        "                          indented JSON. PARAMS-JSON must be a JSON object.\n"
        "\n"
        "Options:\n"
        "  --socket NAME     the service's socket (default: \"locallisten\" of config.json)\n"
        "  --etcdir DIR      directory of config.json (default: /keva/etc/upgrader)\n"
        "  --timeout SECS    how long to wait for each answer (default: 120)\n"
        "  --json            print the service's answer as JSON, for scripts\n"
        "  --follow          follow an upgrade to its end, also when not on a terminal\n"
        "  --no-follow       only start the upgrade\n"
        "  --limit N         log: how many events to show (default: 20)\n"
        "  -h, --help        show this help\n"
        "\n"
        "Exit status:\n"
        "  0  done\n"
        "  1  the service refused (an error code, an unknown package, a schedule that never runs),\n"
        "     or the event log cannot be read\n"
        "  2  bad arguments, malformed JSON, or no socket configured\n"
        "  3  cannot connect: nobody listens on the socket\n"
        "  4  no reply within the time limit\n"
        "  5  the service closed the connection without a usable reply\n");
}

CtlCommandLine parseCtlCommandLine(const QStringList &arguments)
{
    CtlCommandLine result;
    QStringList positional;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        auto takeValue = [&](QString *value) {
            if (i + 1 >= arguments.size()) {
                result.error = argument + QStringLiteral(" needs a value");
                return false;
            }
            *value = arguments.at(++i);
            return true;
        };
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            result.help = true;
            return result;
        }
        if (argument == QLatin1String("--socket")) {
            if (!takeValue(&result.socketName))
                return result;
        } else if (argument == QLatin1String("--etcdir")) {
            if (!takeValue(&result.etcDir))
                return result;
        } else if (argument == QLatin1String("--timeout")) {
            QString value;
            if (!takeValue(&value))
                return result;
            bool ok = false;
            const int seconds = value.toInt(&ok);
            if (!ok || seconds <= 0 || seconds > 24 * 3600) {
                result.error = QStringLiteral("--timeout needs a number of seconds, not \"%1\"").arg(value);
                return result;
            }
            result.timeoutMs = seconds * 1000;
        } else if (argument == QLatin1String("--limit")) {
            QString value;
            if (!takeValue(&value))
                return result;
            bool ok = false;
            const int limit = value.toInt(&ok);
            if (!ok || limit <= 0 || limit > MaxLogLimit) {
                result.error = QStringLiteral("--limit needs a number of events from 1 to %1, not \"%2\"")
                                   .arg(MaxLogLimit)
                                   .arg(value);
                return result;
            }
            result.limit = limit;
        } else if (argument == QLatin1String("--json")) {
            result.json = true;
        } else if (argument == QLatin1String("--follow")) {
            result.follow = CtlCommandLine::Follow::Yes;
        } else if (argument == QLatin1String("--no-follow")) {
            result.follow = CtlCommandLine::Follow::No;
        } else if (argument.startsWith(QLatin1Char('-')) && positional.isEmpty()) {
            result.error = QStringLiteral("unknown option %1").arg(argument);
            return result;
        } else {
            positional.append(argument);
        }
    }

    if (positional.isEmpty()) {
        result.error = QStringLiteral("no command given");
        return result;
    }
    result.command = positional.takeFirst();
    result.arguments = positional;
    const Arity *arity = nullptr;
    for (const Arity &candidate : Commands) {
        if (result.command == QLatin1String(candidate.command))
            arity = &candidate;
    }
    if (!arity) {
        result.error = QStringLiteral("unknown command \"%1\"").arg(result.command);
        return result;
    }
    if (positional.size() < arity->least || positional.size() > arity->most) {
        result.error = QStringLiteral("usage: sysrenewctl %1").arg(QLatin1String(arity->usage));
        return result;
    }
    if (result.command == QLatin1String("call") && positional.size() == 2)
        parseObject(positional.at(1), "PARAMS-JSON", result);
    if (result.command == QLatin1String("schedule") && !positional.isEmpty()) {
        const QString &action = positional.at(0);
        const bool set = action == QLatin1String("set");
        if (set != (positional.size() == 2)
            || (!set && action != QLatin1String("show") && action != QLatin1String("clear"))) {
            result.error = QStringLiteral("usage: sysrenewctl schedule [show | set JSON | clear]");
            return result;
        }
        if (set)
            parseObject(positional.at(1), "the schedule", result);
    }
    return result;
}

QString ctlSocketName(const CtlCommandLine &commandLine, QString *error)
{
    if (!commandLine.socketName.isEmpty())
        return commandLine.socketName;
    const QString config = configFile(commandLine);
    const QString name = YB2File::readJsonObject(config).value(QStringLiteral("locallisten")).toString();
    if (name.isEmpty())
        *error = QStringLiteral("no socket: %1 names no \"locallisten\"; give --socket NAME").arg(config);
    return name;
}

QString ctlEventLogFile(const CtlCommandLine &commandLine, QString *error)
{
    const QString config = configFile(commandLine);
    // The service trims the value the same way.
    const QString file = YB2File::readJsonObject(config).value(QStringLiteral("kevalog")).toString().trimmed();
    if (file.isEmpty())
        *error = QStringLiteral("no event log: %1 names no \"kevalog\"").arg(config);
    return file;
}
