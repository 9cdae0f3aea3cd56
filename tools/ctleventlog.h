#ifndef CTLEVENTLOG_H
#define CTLEVENTLOG_H

#include "ctlcommandline.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdio>

// "sysrenewctl log": the newest rows of the service's event log, read straight
// from its database. The connection is read-only and holds its read lock only
// for one short query, so the service's writer is never kept waiting for long.
class CtlEventLog
{
public:
    CtlEventLog(const CtlCommandLine &commandLine, FILE *out, FILE *err);

    int run();

    // One line of the text listing.
    static QString eventLine(const QJsonObject &event);

private:
    const CtlCommandLine &m_commandLine;
    FILE *m_out;
    FILE *m_err;
};

#endif
