#ifndef CTLBLOCKLIST_H
#define CTLBLOCKLIST_H

#include <QJsonObject>
#include <QString>

// "sysrenewctl blocked": the answer of upgrade_blocked as a table, one line per
// blocked package with the version kept out, since when, the check that failed
// and the first line of what it said.
class CtlBlockList
{
public:
    static QString text(const QJsonObject &answer);
    // The entry's ISO 8601 time as "yyyy-MM-dd HH:mm" in the time it was written in.
    static QString since(const QString &time);
};

#endif
