#ifndef CTLSCHEDULECHECK_H
#define CTLSCHEDULECHECK_H

#include <QDateTime>
#include <QJsonObject>
#include <QString>

// What sysrenewctl checks in a schedule before it sends it. The service takes
// any object and reads only what it knows, so a misspelled member or a value out
// of range would be stored and then silently mean "any": a pass every minute.
class CtlScheduleCheck
{
public:
    // Why the schedule is unusable as written, or empty: only the members the
    // service reads, each a list of whole numbers within its range, and not
    // more than one start in any hour unless everyMinute allows it.
    static QString problem(const QJsonObject &schedule, bool everyMinute);
    // The member a person most likely meant by name, or empty.
    static QString nearMiss(const QString &name);
    // The next start by the service's own reckoning, or null when there is none
    // after now.
    static QDateTime next(const QJsonObject &schedule, const QDateTime &now);
    // How "next" of upgrade_schedule_load is written: local time to the minute.
    static constexpr char NextFormat[] = "yyyy-MM-ddTHH:mm";
};

#endif
