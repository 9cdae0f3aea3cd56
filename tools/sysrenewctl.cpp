#include "ctlcommandline.h"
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
    QString error;
    const QString socketName = ctlSocketName(commandLine, &error);
    if (socketName.isEmpty()) {
        fprintf(stderr, "sysrenewctl: %s\n", qUtf8Printable(error));
        return ExitUsage;
    }
    return CtlSession(commandLine, socketName, stdout, stderr).run();
}
