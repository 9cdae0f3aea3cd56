/*
 * Turns the argument list into a CtlCommandLine and looks up the settings that the tool takes from
 * config.json. Parsing collects options and plain words in one pass, then resolves the command,
 * checks that the options belong to it, counts its words and lets the command read them. A parsing
 * failure is put in the result's error field; most settings lookups report through an error
 * pointer instead.
 */
#include "ctlcommandline.h"

#include "ctlcommands.h"
#include "yb2core/yb2file.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QList>

namespace {

QString configFile(const CtlCommandLine &commandLine)
{
    return QDir(commandLine.etcDir).absoluteFilePath(QStringLiteral("config.json"));
}

} // namespace

CtlCommandLine parseCtlCommandLine(const QStringList &arguments)
{
    CtlCommandLine result;
    QStringList positional;
    QList<const CtlOption *> given;
    // The first entry is the program's own name.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        const CtlOption *option = ctlOption(argument);
        // Once the command is known, a word with a dash may be its argument,
        // such as a package name.
        if (!option && argument.startsWith(QLatin1Char('-')) && positional.isEmpty()) {
            result.error = QStringLiteral("unknown option %1").arg(argument);
            return result;
        }
        if (!option) {
            positional.append(argument);
            continue;
        }
        QString value;
        if (option->argument) {
            if (i + 1 >= arguments.size()) {
                result.error = argument + QStringLiteral(" needs a value");
                return result;
            }
            // The next word is taken as the value whatever it looks like, even with a leading
            // dash.
            value = arguments.at(++i);
        }
        // Options may stand before the command, so whether they fit it can be checked only after
        // the loop.
        given.append(option);
        option->apply(result, value);
        // Help and version end parsing at once, before any command is looked up. The command
        // pointer is still null then, so a caller has to look at these flags and the error first.
        if (result.help || result.version || !result.error.isEmpty())
            return result;
    }

    if (positional.isEmpty()) {
        result.error = QStringLiteral("no command given");
        return result;
    }
    const QString name = positional.takeFirst();
    result.command = ctlCommand(name);
    if (!result.command) {
        result.error = QStringLiteral("unknown command \"%1\"").arg(name);
        return result;
    }
    for (const CtlOption *option : given) {
        if (!ctlOptionFits(*option, result.command)) {
            // The option table lists its commands separated by spaces, so "log history" reads "log
            // and history" in the message.
            const QString owners = QString::fromLatin1(option->command).replace(QLatin1Char(' '), QStringLiteral(" and "));
            result.error = QStringLiteral("%1 is an option of %2, not of %3").arg(QLatin1String(option->name), owners, name);
            return result;
        }
    }
    result.arguments = positional;
    if (positional.size() < result.command->leastArguments || positional.size() > result.command->mostArguments) {
        result.error = QStringLiteral("usage: sysrenewctl %1").arg(QLatin1String(result.command->usage));
        return result;
    }
    // Runs last, since the readers rely on the word count being within the command's bounds and on
    // options such as --every-minute already being applied. It may still set the error.
    if (result.command->readArguments)
        result.command->readArguments(result);
    return result;
}

QJsonObject ctlConfig(const CtlCommandLine &commandLine, QString *error)
{
    const QString config = configFile(commandLine);
    QFile file(config);
    if (!file.exists()) {
        *error = QStringLiteral("%1 does not exist").arg(config);
        return QJsonObject();
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(config, file.errorString());
        return QJsonObject();
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        *error = QStringLiteral("%1 is not valid JSON: %2 at offset %3")
                     .arg(config, parseError.errorString())
                     .arg(parseError.offset);
    else if (!document.isObject())
        *error = QStringLiteral("%1 is not a JSON object").arg(config);
    // Gives an empty object when parsing failed or the top level is an array, so callers have to
    // look at *error to tell that from an empty configuration.
    return document.object();
}

QString ctlSocketName(const CtlCommandLine &commandLine, QString *error)
{
    // A name given by hand wins before config.json is touched, so --socket works without a
    // readable configuration.
    if (!commandLine.socketName.isEmpty())
        return commandLine.socketName;
    QString problem;
    const QJsonObject config = ctlConfig(commandLine, &problem);
    const QString name = config.value(QStringLiteral("locallisten")).toString();
    if (!problem.isEmpty())
        *error = QStringLiteral("no socket: %1; give --socket NAME").arg(problem);
    else if (name.isEmpty())
        *error = QStringLiteral("no socket: %1 names no \"locallisten\"; give --socket NAME").arg(configFile(commandLine));
    // An empty result is the sign of failure, and *error then says why. On success *error is left
    // as it was.
    return problem.isEmpty() ? name : QString();
}

QString ctlEventLogFile(const CtlCommandLine &commandLine, QString *error)
{
    QString problem;
    const QJsonObject config = ctlConfig(commandLine, &problem);
    // The service trims the value the same way.
    const QString file = config.value(QStringLiteral("kevalog")).toString().trimmed();
    if (!problem.isEmpty())
        *error = QStringLiteral("no event log: %1").arg(problem);
    else if (file.isEmpty())
        *error = QStringLiteral("no event log: %1 names no \"kevalog\"").arg(configFile(commandLine));
    return problem.isEmpty() ? file : QString();
}

QString ctlAdminGroup(const CtlCommandLine &commandLine)
{
    // The service reads the value the same way.
    const QJsonValue group = YB2File::readJsonObject(configFile(commandLine)).value(QStringLiteral("admingroup"));
    // Only a missing value or one that is not a string gives the default. Unlike the lookups
    // above, this one has no way to report a problem.
    return group.isString() ? group.toString().trimmed() : QStringLiteral("sysrenew");
}
