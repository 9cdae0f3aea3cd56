#ifndef CTLHISTORY_H
#define CTLHISTORY_H

#include <QJsonObject>
#include <QString>

// How sysrenewctl writes the pass records of upgrade_history: one line per
// pass, one per package of a pass.
class CtlHistory
{
public:
    // id, start, trigger, outcome and the package counts.
    static QString passLine(const QJsonObject &pass);
    // "  package before -> after  outcome", and "  reason: message" when it has one.
    static QString packageLine(const QJsonObject &package);
    // The last pass for status: its outcome and end, then its failed packages.
    static QString lastPassLines(const QJsonObject &pass);
};

#endif
