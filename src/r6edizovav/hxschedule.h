#ifndef HXSCHEDULE_H
#define HXSCHEDULE_H

#include <QDate>
#include <QDateTime>
#include <QJsonObject>

#include <functional>

// When the next scheduled upgrade pass is due.
//
// A schedule is a JSON object of optional arrays: "weeks" (1 = Monday .. 7 = Sunday),
// "months" (1..12), "days" (days of the month, 1..31), "hours" (0..23) and "mintes"
// (0..59; the member is spelled so on the wire). Elements may be numbers or numeric
// strings. A missing member, one that is not an array, or an empty array means any
// value; values out of range never match; other members are ignored.
//
// The answer is the first local moment (seconds and milliseconds 0) strictly later
// than reference that matches every list, looking no further than the end of the
// year after today's year. When there is no such moment the answer is either null
// or a matching moment that is not later than reference, so callers compare it with
// reference rather than only testing isValid(). A local time that does not exist
// because clocks skip it (a DST gap) is never answered; the next existing matching
// moment is. An invalid reference or today gives null.
QDateTime nextScheduledDateTime(const QJsonObject &schedule, const QDateTime &reference);
// Takes the scanned years from today instead of the system date, which keeps the
// result independent of the day it is computed on.
QDateTime nextScheduledDateTime(const QJsonObject &schedule, const QDateTime &reference,
                                const QDate &today);

// moment moved later by a random whole number of seconds up to maxMinutes
// minutes, so that appliances on one schedule do not all start at once.
QDateTime randomlyDelayed(const QDateTime &moment, int maxMinutes);

// The scheduled moment after moment, which came due (its delay over) at now,
// and the time it comes due: the first after moment whose own delay ends after
// now. Every moment has a delay of its own, so the one after is not looked for
// only after now: with delays longer than the time between moments that would
// pass over a moment. One whose delay ends by now is covered by the pass that
// starts now. Null moment and due when the schedule has nothing later.
struct DelayedMoment
{
    QDateTime moment;
    QDateTime due;
};
DelayedMoment followingMoment(const QJsonObject &schedule, const QDateTime &moment, const QDateTime &now,
                              int maxMinutes, const QDate &today = QDate::currentDate(),
                              const std::function<QDateTime(const QDateTime &, int)> &delay = randomlyDelayed);

#endif
