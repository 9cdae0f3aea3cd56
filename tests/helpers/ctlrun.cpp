#include "ctlrun.h"

#include <QProcess>

namespace {

CtlRun run(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.start(program, arguments);
    const bool ended = process.waitForFinished(timeoutMs);
    CtlRun result;
    result.status = ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

} // namespace

CtlRun runCtl(const QStringList &arguments, int timeoutMs)
{
    return run(QStringLiteral(SYSRENEWCTL_BINARY), arguments, timeoutMs);
}

CtlRun runCtlAs(const QString &user, const QStringList &arguments, int timeoutMs)
{
    return run(QStringLiteral("setpriv"),
               QStringList{QStringLiteral("--reuid=") + user, QStringLiteral("--regid=") + user,
                           QStringLiteral("--init-groups"), QStringLiteral("--"), QStringLiteral(SYSRENEWCTL_BINARY)}
                   + arguments,
               timeoutMs);
}
