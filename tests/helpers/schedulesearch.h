#ifndef SCHEDULESEARCH_H
#define SCHEDULESEARCH_H

// A brute-force search of the calendar for the moments a schedule names, to
// judge the schedule code against: membership tables built straight from the
// JSON as hxschedule.h describes it, sharing nothing with the code under test.
// Header-only, since the fuzz targets use it too and link no test library.

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1String>
#include <QString>
#include <QTime>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

// Membership of each value of each list. "unclear" marks an element that has no
// meaning as a schedule value (a fraction, text that is no decimal number, a
// boolean...): such a schedule is still computed, but the search cannot judge it.
struct ScheduleMatcher
{
    std::array<bool, 13> months{};
    std::array<bool, 32> days{};
    std::array<bool, 8> weeks{};
    std::array<bool, 24> hours{};
    std::array<bool, 60> minutes{};
    bool unclear = false;

    bool matchesDate(const QDate &date) const
    {
        return months.at(std::size_t(date.month())) && days.at(std::size_t(date.day()))
            && weeks.at(std::size_t(date.dayOfWeek()));
    }

    bool matches(const QDateTime &moment) const
    {
        const QDateTime local = moment.toLocalTime();
        const QTime time = local.time();
        return matchesDate(local.date()) && hours.at(std::size_t(time.hour()))
            && minutes.at(std::size_t(time.minute())) && time.second() == 0 && time.msec() == 0;
    }
};

template <std::size_t N>
void fillScheduleTable(std::array<bool, N> &table, bool &unclear, const QJsonObject &schedule, const char *name)
{
    const QJsonValue member = schedule.value(QLatin1String(name));
    if (!member.isArray() || member.toArray().isEmpty()) {
        table.fill(true);
        return;
    }
    for (const QJsonValue &element : member.toArray()) {
        double number = -1;
        if (element.isDouble()) {
            number = element.toDouble();
            if (number != std::trunc(number))
                unclear = true;
        } else if (element.isString()) {
            bool decimal = false;
            const qlonglong value = element.toString().toLongLong(&decimal, 10);
            // Decimal text beyond the range of int is out of range too, but the
            // code reads it as 0: such text is left unjudged.
            if (!decimal || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
                unclear = true;
            else
                number = int(value);
        } else {
            unclear = true;
        }
        if (number >= 0 && number < double(N))
            table.at(std::size_t(number)) = true;
    }
}

inline ScheduleMatcher scheduleMatcherFor(const QJsonObject &schedule)
{
    ScheduleMatcher matcher;
    fillScheduleTable(matcher.months, matcher.unclear, schedule, "months");
    fillScheduleTable(matcher.days, matcher.unclear, schedule, "days");
    fillScheduleTable(matcher.weeks, matcher.unclear, schedule, "weeks");
    fillScheduleTable(matcher.hours, matcher.unclear, schedule, "hours");
    fillScheduleTable(matcher.minutes, matcher.unclear, schedule, "mintes");
    return matcher;
}

// Walks the wall clock's whole minutes from the one after the reference's to the
// end of the year after today's, skipping days whose date cannot match, and hands
// each scheduled date and time to visit(date, time) until that returns true. A
// reference before today's year starts the walk at that year's first minute.
template <typename Visit>
void forEachScheduledMinute(const ScheduleMatcher &matcher, const QDateTime &reference, const QDate &today,
                            Visit visit)
{
    const QDateTime localReference = reference.toLocalTime();
    QDate date = localReference.date();
    int minuteOfDay = localReference.time().hour() * 60 + localReference.time().minute() + 1;
    const QDate firstScanned(today.year(), 1, 1);
    if (date < firstScanned) {
        date = firstScanned;
        minuteOfDay = 0;
    }
    const QDate lastScanned(today.year() + 1, 12, 31);
    for (; date <= lastScanned; date = date.addDays(1), minuteOfDay = 0) {
        if (!matcher.matchesDate(date))
            continue;
        for (; minuteOfDay < 24 * 60; ++minuteOfDay) {
            const int hour = minuteOfDay / 60;
            const int minute = minuteOfDay % 60;
            if (matcher.hours.at(std::size_t(hour)) && matcher.minutes.at(std::size_t(minute))
                && visit(date, QTime(hour, minute)))
                return;
        }
    }
}

// The first scheduled minute after reference, as the service writes "next" of
// upgrade_schedule_load; empty when the walk finds none.
inline QString firstScheduledMinute(const QJsonObject &schedule, const QDateTime &reference)
{
    QString found;
    forEachScheduledMinute(scheduleMatcherFor(schedule), reference, QDate::currentDate(),
                           [&found](const QDate &date, const QTime &time) {
                               found = QDateTime(date, time).toString(QStringLiteral("yyyy-MM-ddTHH:mm"));
                               return true;
                           });
    return found;
}

#endif
