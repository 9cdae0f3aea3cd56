#include "hxschedule.h"

#include "yb2core/yb2utils.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QList>
#include <QRandomGenerator>
#include <QTime>

#include <optional>
#include <vector>

namespace {

// The member's values within first..last, each once and in order. A schedule is
// read as sets: repeated values add nothing and values out of range never match,
// so a client's list of any length costs no more than the range. nullopt stands
// for any value: the member is missing, no array, or empty.
std::optional<QList<int>> readSet(const QJsonObject &schedule, const char *name, int first, int last)
{
    const QJsonValue value = schedule.value(QLatin1String(name));
    if (!value.isArray() || value.toArray().isEmpty())
        return std::nullopt;
    std::vector<bool> present(size_t(last - first + 1), false);
    for (const QJsonValue &element : value.toArray()) {
        const int number = toInt(element);
        if (number >= first && number <= last)
            present[size_t(number - first)] = true;
    }
    QList<int> set;
    for (int number = first; number <= last; ++number) {
        if (present[size_t(number - first)])
            set.append(number);
    }
    return set;
}

QList<int> readSetOrRange(const QJsonObject &schedule, const char *name, int first, int last)
{
    if (const std::optional<QList<int>> set = readSet(schedule, name, first, last))
        return *set;
    QList<int> range;
    for (int value = first; value <= last; ++value)
        range.append(value);
    return range;
}

// Any day stands for every day of the month, whose length depends on the month
// and year, so it cannot be filled in up front like the others.
QList<int> candidateDays(const std::optional<QList<int>> &days, int year, int month)
{
    const int monthDays = QDate(year, month, 1).daysInMonth();
    QList<int> result;
    if (!days) {
        for (int day = 1; day <= monthDays; ++day)
            result.append(day);
    } else {
        for (int day : *days) {
            if (day <= monthDays)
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

    const QList<int> weeks = readSetOrRange(schedule, "weeks", 1, 7);
    const QList<int> months = readSetOrRange(schedule, "months", 1, 12);
    const std::optional<QList<int>> days = readSet(schedule, "days", 1, 31);
    const QList<int> hours = readSetOrRange(schedule, "hours", 0, 23);
    const QList<int> minutes = readSetOrRange(schedule, "mintes", 0, 59);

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
                    for (int minute : minutes) {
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

QDateTime randomlyDelayed(const QDateTime &moment, int maxMinutes)
{
    if (!moment.isValid() || maxMinutes <= 0)
        return moment;
    const quint64 choices = quint64(maxMinutes) * 60 + 1;
    return moment.addSecs(qint64(QRandomGenerator::global()->generate64() % choices));
}

DelayedMoment followingMoment(const QJsonObject &schedule, const QDateTime &moment, const QDateTime &now,
                              int maxMinutes, const QDate &today,
                              const std::function<QDateTime(const QDateTime &, int)> &delay)
{
    // A moment longer ago than the longest delay is due by now whatever its
    // delay: a clock set forward by days is no backlog of passes.
    const QDateTime earliest = now.addSecs(-60LL * qMax(0, maxMinutes));
    QDateTime from = moment.isValid() && moment > earliest ? moment : earliest;
    for (;;) {
        const QDateTime next = nextScheduledDateTime(schedule, from, today);
        if (!next.isValid() || next <= from)
            return DelayedMoment();
        const QDateTime due = delay(next, maxMinutes);
        if (due > now)
            return DelayedMoment{next, due};
        from = next;
    }
}
