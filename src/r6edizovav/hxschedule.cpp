#include "hxschedule.h"

#include "yb2core/yb2utils.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QList>
#include <QTime>

namespace {

QList<int> readList(const QJsonObject &schedule, const char *name)
{
    const QJsonValue value = schedule.value(QLatin1String(name));
    return value.isArray() ? toSortList(value.toArray()) : QList<int>();
}

QList<int> readListOrRange(const QJsonObject &schedule, const char *name, int first, int last)
{
    QList<int> list = readList(schedule, name);
    if (list.isEmpty()) {
        for (int value = first; value <= last; ++value)
            list.append(value);
    }
    return list;
}

// An empty days list stands for every day of the month, whose length depends on
// the month and year, so it cannot be filled in up front like the others.
QList<int> candidateDays(const QList<int> &days, int year, int month)
{
    const int monthDays = (month >= 1 && month <= 12) ? QDate(year, month, 1).daysInMonth() : 0;
    QList<int> result;
    if (days.isEmpty()) {
        for (int day = 1; day <= monthDays; ++day)
            result.append(day);
    } else {
        for (int day : days) {
            if (day >= 1 && day <= monthDays)
                result.append(day);
        }
    }
    return result;
}

const int msecsPerMinute = 60 * 1000;

} // namespace

QDateTime nextScheduledDateTime(const QJsonObject &schedule, const QDateTime &reference)
{
    return nextScheduledDateTime(schedule, reference, QDate::currentDate());
}

QDateTime nextScheduledDateTime(const QJsonObject &schedule, const QDateTime &reference,
                                const QDate &today)
{
    if (!reference.isValid() || !today.isValid())
        return QDateTime();

    const QList<int> weeks = readListOrRange(schedule, "weeks", 1, 7);
    const QList<int> months = readListOrRange(schedule, "months", 1, 12);
    const QList<int> days = readList(schedule, "days");
    const QList<int> hours = readListOrRange(schedule, "hours", 0, 23);
    const QList<int> minutes = readListOrRange(schedule, "mintes", 0, 59);

    // Schedules are wall-clock times, so a reference given in UTC or with an offset
    // is judged by the local date and time it stands for.
    const QDateTime localReference = reference.toLocalTime();
    const QDate startDay = localReference.date();
    const int referenceMsecs = localReference.time().msecsSinceStartOfDay();

    // The last moment looked at that was not later than the reference, kept as parts
    // so that the many moments of the start day cost no QDateTime each.
    QDate lastDate;
    int lastMsecs = 0;

    for (int year = today.year(); year <= today.year() + 1; ++year) {
        for (int month : months) {
            for (int day : candidateDays(days, year, month)) {
                const QDate date(year, month, day);
                if (date < startDay || !weeks.contains(date.dayOfWeek()))
                    continue;
                for (int hour : hours) {
                    if (hour < 0 || hour > 23)
                        continue;
                    for (int minute : minutes) {
                        if (minute < 0 || minute > 59)
                            continue;
                        const int msecs = (hour * 60 + minute) * msecsPerMinute;
                        if (date == startDay && msecs <= referenceMsecs) {
                            lastDate = date;
                            lastMsecs = msecs;
                            continue;
                        }
                        // Only moments later by the clock get built. A wall-clock time
                        // inside a DST gap comes back moved (or invalid), and one in the
                        // repeated hour may resolve to its earlier occurrence, before the
                        // reference; such a moment is passed over and the scan goes on, so
                        // the answer always shows the scheduled hour and minute and is
                        // truly later. The scan is bounded by its two years either way.
                        const QTime time(hour, minute);
                        const QDateTime candidate(date, time, Qt::LocalTime);
                        if (candidate.isValid() && candidate.date() == date && candidate.time() == time
                            && candidate > localReference)
                            return candidate;
                    }
                }
            }
        }
    }

    if (!lastDate.isValid())
        return QDateTime();
    const QDateTime last(lastDate, QTime::fromMSecsSinceStartOfDay(lastMsecs), Qt::LocalTime);
    // Qt moves a time in a DST gap forward, which could carry it past the reference;
    // a not-later answer must stay not later.
    return (last.isValid() && last <= localReference) ? last : QDateTime();
}
