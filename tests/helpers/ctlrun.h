#ifndef CTLRUN_H
#define CTLRUN_H

#include <QString>
#include <QStringList>

// One run of the built sysrenewctl: its exit status (-1 when it crashed or did
// not end in time) and what it printed, as UTF-8.
struct CtlRun
{
    int status = -1;
    QString out;
    QString err;
};

// An upgrade followed to its end takes minutes in the sandbox; the default
// timeout leaves room for that.
CtlRun runCtl(const QStringList &arguments, int timeoutMs = 600000);
// The same on a pseudo-terminal of its own: out is everything it drew there
// (standard error included, with the terminal's "\r\n" line ends).
CtlRun runCtlOnTerminal(const QStringList &arguments, int timeoutMs = 600000);
// The same as the account user, with its primary and supplementary groups.
CtlRun runCtlAs(const QString &user, const QStringList &arguments, int timeoutMs = 600000);

#endif
