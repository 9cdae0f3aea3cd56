/*
 * Turns the arguments into an exit status: completion is answered first, then help, version and
 * parse errors, and anything else goes to the chosen command's handler.
 */
#include "ctlcommandline.h"
#include "ctlcommands.h"
#include "ctlcompletion.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // Tested before parsing, so words being completed never count as usage errors; without
    // arguments, value(1) yields an empty string.
    if (arguments.value(1) == QLatin1String(CtlCompletion::Option))
        return CtlCompletion::run(arguments.mid(2), stdout, stderr);
    const CtlCommandLine commandLine = parseCtlCommandLine(arguments);
    if (commandLine.help) {
        fputs(qUtf8Printable(ctlUsage()), stdout);
        return ExitOk;
    }
    if (commandLine.version) {
        fprintf(stdout, "%s\n", qUtf8Printable(ctlVersion()));
        return ExitOk;
    }
    if (!commandLine.error.isEmpty()) {
        fprintf(stderr, "sysrenewctl: %s\n(see sysrenewctl --help)\n", qUtf8Printable(commandLine.error));
        return ExitUsage;
    }
    // The parser must have set command whenever help, version and error are all unset.
    return commandLine.command->handler(commandLine, stdout, stderr);
}
