#include "ctlcommandline.h"

#include "yb2core/yb2file.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonParseError>

QString ctlUsage()
{
    return QStringLiteral(
        "Usage: sysrenewctl [OPTIONS] call CMD [PARAMS-JSON]\n"
        "\n"
        "Talks to the sysrenew service over its local socket.\n"
        "\n"
        "Commands:\n"
        "  call CMD [PARAMS-JSON]  send the request {\"cmd\": CMD, \"params\": PARAMS-JSON}\n"
        "                          and print the reply as indented JSON. PARAMS-JSON must\n"
        "                          be a JSON object, e.g. '{\"package\": \"bash\"}'.\n"
        "\n"
        "Options:\n"
        "  --socket NAME     the service's socket (default: \"locallisten\" of config.json)\n"
        "  --etcdir DIR      directory of config.json (default: /keva/etc/upgrader)\n"
        "  --timeout SECS    how long to wait for the answer (default: 120)\n"
        "  -h, --help        show this help\n"
        "\n"
        "Exit status:\n"
        "  0  the service answered with \"err\" 0\n"
        "  1  the service answered with a non-zero \"err\" (the reply is still printed)\n"
        "  2  bad arguments, malformed PARAMS-JSON, or no socket configured\n"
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
    if (result.command != QLatin1String("call")) {
        result.error = QStringLiteral("unknown command \"%1\"").arg(result.command);
        return result;
    }
    if (positional.isEmpty() || positional.size() > 2) {
        result.error = QStringLiteral("call takes CMD and an optional PARAMS-JSON");
        return result;
    }
    result.cmd = positional.at(0);
    if (positional.size() == 2) {
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(positional.at(1).toUtf8(), &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            result.error = QStringLiteral("PARAMS-JSON is not valid JSON: %1 at offset %2")
                               .arg(parseError.errorString())
                               .arg(parseError.offset);
            return result;
        }
        if (!document.isObject()) {
            result.error = QStringLiteral("PARAMS-JSON must be a JSON object");
            return result;
        }
        result.params = document.object();
        result.hasParams = true;
    }
    return result;
}

QString ctlSocketName(const CtlCommandLine &commandLine, QString *error)
{
    if (!commandLine.socketName.isEmpty())
        return commandLine.socketName;
    const QString configFile = QDir(commandLine.etcDir).absoluteFilePath(QStringLiteral("config.json"));
    const QString name = YB2File::readJsonObject(configFile).value(QStringLiteral("locallisten")).toString();
    if (name.isEmpty())
        *error = QStringLiteral("no socket: %1 names no \"locallisten\"; give --socket NAME").arg(configFile);
    return name;
}
