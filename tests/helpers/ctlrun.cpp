#include "ctlrun.h"

#include <QProcess>

CtlRun runCtl(const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.start(QStringLiteral(SYSRENEWCTL_BINARY), arguments);
    const bool ended = process.waitForFinished(timeoutMs);
    CtlRun run;
    run.status = ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}
