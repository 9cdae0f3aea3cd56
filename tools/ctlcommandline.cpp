#include "ctlcommandline.h"

#include "ctlcommands.h"
#include "yb2core/yb2file.h"

#include <QDir>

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
            value = arguments.at(++i);
        }
        option->apply(result, value);
        if (result.help || !result.error.isEmpty())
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
    result.arguments = positional;
    if (positional.size() < result.command->leastArguments || positional.size() > result.command->mostArguments) {
        result.error = QStringLiteral("usage: sysrenewctl %1").arg(QLatin1String(result.command->usage));
        return result;
    }
    if (result.command->readArguments)
        result.command->readArguments(result);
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

QString ctlAdminGroup(const CtlCommandLine &commandLine)
{
    // The service reads the value the same way.
    const QJsonValue group = YB2File::readJsonObject(configFile(commandLine)).value(QStringLiteral("admingroup"));
    return group.isString() ? group.toString().trimmed() : QStringLiteral("sysrenew");
}
