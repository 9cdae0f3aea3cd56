#include "ctlcommandline.h"
#include "ctleventlog.h"
#include "ctlsession.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const CtlCommandLine commandLine = parseCtlCommandLine(QCoreApplication::arguments());
    if (commandLine.help) {
        fputs(qUtf8Printable(ctlUsage()), stdout);
        return ExitOk;
    }
    if (!commandLine.error.isEmpty()) {
        fprintf(stderr, "sysrenewctl: %s\n(see sysrenewctl --help)\n", qUtf8Printable(commandLine.error));
        return ExitUsage;
    }
    // The event log is a file of its own; the service need not be running.
    if (commandLine.command == QLatin1String("log"))
        return CtlEventLog(commandLine, stdout, stderr).run();
    QString error;
    const QString socketName = ctlSocketName(commandLine, &error);
    if (socketName.isEmpty()) {
        fprintf(stderr, "sysrenewctl: %s\n", qUtf8Printable(error));
        return ExitUsage;
    }
    return CtlSession(commandLine, socketName, stdout, stderr).run();
}
