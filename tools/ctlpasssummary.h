#ifndef CTLPASSSUMMARY_H
#define CTLPASSSUMMARY_H

#include <QJsonObject>
#include <QString>
#include <QStringList>

// What a pass did, in the words an admin reads at the end of a followed pass,
// and the exit status that scripts act on. Reads a pass record of the
// "upgrade_history" answer, packages included.
class CtlPassSummary
{
public:
    explicit CtlPassSummary(QJsonObject record);

    // A line that names the pass, then the history's lines of each package that
    // changed or failed.
    QStringList lines() const;
    // The closing line: the outcome, the system version and whether a reboot is due.
    QString closingLine(const QString &systemVersion, bool reboot) const;
    // 0 when every package succeeded or nothing was to do; 1 otherwise.
    int exitStatus() const;
    // What the bar ends on: "done", or the first package that failed with its
    // reason, or the outcome when no package failed.
    QString endState() const;
    bool failed() const;

private:
    QJsonObject m_record;
};

#endif
