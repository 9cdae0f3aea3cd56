#include "ctlcommandline.h"

#include "yb2core/yb2localclient.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <cstdio>

namespace {

int fail(int status, const QString &message)
{
    fprintf(stderr, "sysrenewctl: %s\n", qUtf8Printable(message));
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const CtlCommandLine commandLine = parseCtlCommandLine(QCoreApplication::arguments());
    if (commandLine.help) {
        fputs(qUtf8Printable(ctlUsage()), stdout);
        return ExitOk;
    }
    if (!commandLine.error.isEmpty())
        return fail(ExitUsage, commandLine.error + QStringLiteral("\n(see sysrenewctl --help)"));

    QString error;
    const QString socketName = ctlSocketName(commandLine, &error);
    if (socketName.isEmpty())
        return fail(ExitUsage, error);

    QJsonObject request{{QStringLiteral("cmd"), commandLine.cmd}};
    if (commandLine.hasParams)
        request.insert(QStringLiteral("params"), commandLine.params);

    QJsonObject reply;
    switch (YB2LocalClient::call(socketName, request, &reply, commandLine.timeoutMs)) {
    case YB2LocalClient::CallResult::NotConnected:
        return fail(ExitNoConnection, QStringLiteral("cannot connect to %1: is sysrenew running?").arg(socketName));
    case YB2LocalClient::CallResult::TimedOut:
        return fail(ExitTimeout, QStringLiteral("no reply from %1 within %2 s")
                                     .arg(socketName)
                                     .arg(commandLine.timeoutMs / 1000));
    case YB2LocalClient::CallResult::BadReply:
        return fail(ExitBadReply, QStringLiteral("%1 closed the connection without a usable reply").arg(socketName));
    case YB2LocalClient::CallResult::Sent:
    case YB2LocalClient::CallResult::Answered:
        break;
    }

    fputs(QJsonDocument(reply).toJson(QJsonDocument::Indented).constData(), stdout);
    const int err = reply.value(QStringLiteral("err")).toInt(0);
    if (err != 0)
        return fail(ExitCommandError, QStringLiteral("%1 answered err %2").arg(commandLine.cmd).arg(err));
    return ExitOk;
}
