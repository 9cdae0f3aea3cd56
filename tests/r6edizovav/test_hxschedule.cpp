/*
 * Checks how the next moment of a schedule is found, how a random delay is added to it, and which
 * delayed moment follows one that came due. Schedules are JSON texts that pass through parse into
 * nextScheduledDateTime or followingMoment, together with a reference moment and, save in one
 * test, a fixed today, so the answers do not hang on the day of the run. Expected answers come
 * from tables of fixed dates and from a slow minute-by-minute search. The local time zone is state
 * of the whole process: moments built with local() are read in whatever zone is in force at that
 * time.
 */
#include "hxschedule.h"

#include "helpers/qtprint.h"
#include "helpers/schedulesearch.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QTime>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The same arguments name another instant once the zone changes, so moments for a test that uses
// TimeZoneOverride have to be built after the override.
QDateTime local(int year, int month, int day, int hour, int minute, int second = 0, int msec = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, msec), Qt::LocalTime);
}

// A text that is no JSON object fails the test but still returns an empty object, which reads as
// the schedule "{}". Later mismatches in the same test may then be mere consequences. EXPECT is
// used because ASSERT cannot leave a function that returns a value.
QJsonObject parse(const char *json)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json));
    EXPECT_TRUE(document.isObject()) << json;
    return document.object();
}

// "No later moment" may come back as null or as a moment not after the reference.
bool nothingLater(const QDateTime &result, const QDateTime &reference)
{
    return !result.isValid() || result <= reference;
}

// The first scheduled moment after the reference that the brute-force search
// finds; null when there is none.
QDateTime bruteForceNext(const ScheduleMatcher &matcher, const QDateTime &reference, const QDate &today)
{
    const QDateTime localReference = reference.toLocalTime();
    QDateTime found;
    // Qt may build a skipped wall-clock time either as an invalid moment or as one moved to
    // another time, so the callback tests both the validity and the unchanged time.
    forEachScheduledMinute(matcher, reference, today, [&](const QDate &date, const QTime &time) {
        const QDateTime moment(date, time, Qt::LocalTime);
        // Wall-clock times that clocks skip do not exist, so they are never due.
        if (moment.isValid() && moment.time() == time && moment > localReference)
            found = moment;
        // True once a moment has been taken. The walk has to end there, since a further match
        // would overwrite found and the result would no longer be the first one.
        return found.isValid();
    });
    return found;
}

// Points the process's local time at another zone for the life of the object.
class TimeZoneOverride
{
public:
    // The old value is saved in the initializer list, before TZ is overwritten. tzset then makes
    // the C library take up the new value. The environment belongs to the whole process, so no
    // other thread should be working with local time meanwhile.
    explicit TimeZoneOverride(const char *zone)
        : hadZone_(qEnvironmentVariableIsSet("TZ")), savedZone_(qgetenv("TZ"))
    {
        qputenv("TZ", QByteArray(zone));
        tzset();
    }
    // An unset TZ and an empty one both read as an empty array but do not mean the same zone,
    // which is why hadZone_ decides between restoring the value and removing the variable.
    ~TimeZoneOverride()
    {
        if (hadZone_)
            qputenv("TZ", savedZone_);
        else
            qunsetenv("TZ");
        tzset();
    }
    // A copy would put the old zone back when it is destroyed, while the first object still counts
    // on its own.
    TimeZoneOverride(const TimeZoneOverride &) = delete;
    TimeZoneOverride &operator=(const TimeZoneOverride &) = delete;

private:
    bool hadZone_;
    QByteArray savedZone_;
};

} // namespace

// Fixed dates worked out by hand, so they hold even if the reading of schedules and the
// brute-force search were to change together.
TEST(HXSchedule, EdgeCases)
{
    struct Case {
        const char *schedule;
        QDate today;
        QDateTime reference;
        QDateTime expected; // null: nothing later
    };
    // The scan covers today's year and the next in full, here 2025 and 2026. So June 10 is
    // answered although it lies before today, and "{}" has nothing after 2026-12-31 23:59 although
    // the first minute of 2027 would match. The 29 February case needs a today in 2027 to reach
    // 2028.
    const QDate today2025(2025, 6, 15);
    // All given lists must match at once: days 1 and 15 with week day 7 (Sunday) after 2025-06-16
    // first meet on 2026-02-01. A member that is not a list restricts nothing, while a list with
    // only impossible entries, such as hour 24, leaves no match. Numbers may be written as text.
    // The minutes stand under the key "mintes"; an unknown key is ignored, as "other" shows, so a
    // schedule spelled differently would run at other minutes.
    const std::vector<Case> cases = {
        {R"({"hours":[3],"mintes":[30]})", today2025, local(2025, 6, 10, 3, 30), local(2025, 6, 11, 3, 30)},
        {R"({"hours":[3],"mintes":[30]})", today2025, local(2025, 6, 10, 3, 29, 59), local(2025, 6, 10, 3, 30)},
        {R"({"hours":[3],"mintes":[30]})", today2025, local(2025, 6, 10, 3, 29, 59, 999), local(2025, 6, 10, 3, 30)},
        // 2025-06-09 is a Monday.
        {R"({"weeks":[1],"hours":[2],"mintes":[0]})", today2025, local(2025, 6, 10, 10, 0), local(2025, 6, 16, 2, 0)},
        {R"({"weeks":[1],"hours":[2],"mintes":[0]})", today2025, local(2025, 6, 9, 1, 59), local(2025, 6, 9, 2, 0)},
        {R"({"weeks":[1],"hours":[2],"mintes":[0]})", today2025, local(2025, 6, 9, 2, 0), local(2025, 6, 16, 2, 0)},
        {R"({"months":[2],"days":[29],"hours":[0],"mintes":[0]})", QDate(2027, 5, 1), local(2027, 5, 1, 12, 0),
         local(2028, 2, 29, 0, 0)},
        {R"({"months":[2],"days":[29],"hours":[0],"mintes":[0]})", today2025, local(2025, 1, 1, 0, 0), QDateTime()},
        {R"({"days":[31],"months":[4]})", today2025, local(2025, 1, 1, 0, 0), QDateTime()},
        {"{}", today2025, local(2025, 6, 10, 10, 20, 30, 500), local(2025, 6, 10, 10, 21)},
        {"{}", today2025, local(2025, 6, 10, 10, 20), local(2025, 6, 10, 10, 21)},
        {"{}", today2025, local(2025, 6, 10, 23, 59, 30), local(2025, 6, 11, 0, 0)},
        {R"({"hours":[24]})", today2025, local(2025, 6, 10, 10, 0), QDateTime()},
        {R"({"days":[1,15],"weeks":[7]})", today2025, local(2025, 6, 16, 0, 0), local(2026, 2, 1, 0, 0)},
        {R"({"hours":["3"],"mintes":["30"]})", today2025, local(2025, 6, 10, 3, 30), local(2025, 6, 11, 3, 30)},
        {R"({"hours":[20,3,3],"mintes":[45,30,30]})", today2025, local(2025, 6, 10, 3, 30), local(2025, 6, 10, 3, 45)},
        {R"({"hours":[20,3,3],"mintes":[45,30,30]})", today2025, local(2025, 6, 10, 20, 45), local(2025, 6, 11, 3, 30)},
        {R"({"hours":3,"mintes":"30","weeks":{"a":1},"days":null})", today2025, local(2025, 6, 10, 10, 20, 30),
         local(2025, 6, 10, 10, 21)},
        {R"({"other":[1],"hours":[5],"mintes":[0]})", today2025, local(2025, 6, 10, 6, 0), local(2025, 6, 11, 5, 0)},
        {"{}", today2025, local(2025, 12, 31, 23, 59), local(2026, 1, 1, 0, 0)},
        {R"({"hours":[3],"mintes":[30]})", today2025, local(2026, 7, 1, 4, 0), local(2026, 7, 2, 3, 30)},
        {"{}", today2025, local(2026, 12, 31, 23, 59), QDateTime()},
        // A reference before today's year is answered from the scanned years.
        {R"({"hours":[3],"mintes":[30]})", today2025, local(2023, 7, 1, 4, 0), local(2025, 1, 1, 3, 30)},
    };
    for (const Case &c : cases) {
        const QDateTime result = nextScheduledDateTime(parse(c.schedule), c.reference, c.today);
        const std::string where = std::string(c.schedule) + " after "
            + c.reference.toString(Qt::ISODateWithMs).toStdString();
        // Without an expected moment there is no single right answer to compare with, so only the
        // condition that nothing later was found is checked.
        if (c.expected.isValid()) {
            EXPECT_EQ(result, c.expected) << where;
        } else {
            EXPECT_TRUE(nothingLater(result, c.reference)) << where << " gave "
                                                           << result.toString(Qt::ISODateWithMs).toStdString();
        }
    }
}

TEST(HXSchedule, LongListsAreReadAsSets)
{
    // A client may store any number of repeated or out-of-range entries; they must
    // cost no more than the values they stand for (300,000 of them once held the
    // service for over a minute).
    QJsonObject large;
    // Each list holds an entry out of range (9, 13, 0, -1, 60). What remains is Wednesday 11 June
    // at hours 3 and 20, minutes 30 and 45.
    const struct
    {
        const char *member;
        QJsonArray values;
    } members[] = {
        {"weeks", {3, 9}}, {"months", {6, 13}}, {"days", {11, 0}}, {"hours", {20, 3, -1}}, {"mintes", {45, 30, 60}},
    };
    for (const auto &m : members) {
        QJsonArray repeated;
        // Cycles through the entries, so a list of two values holds each of them 150,000 times and
        // a list of three 100,000 times.
        for (int i = 0; i < 300000; ++i)
            repeated.append(m.values.at(i % m.values.size()));
        large.insert(QLatin1String(m.member), repeated);
    }
    // 2025-06-11 is a Wednesday: after 03:30 comes 03:45. Then 20:45 is the last
    // match of the two scanned years (2026-06-11 is a Thursday), so asking after
    // it scans them whole.
    const QDate today(2025, 6, 15);
    EXPECT_EQ(nextScheduledDateTime(large, local(2025, 6, 11, 3, 30), today), local(2025, 6, 11, 3, 45));
    const QDateTime last = local(2025, 6, 11, 20, 45);
    // Started only after the lists are built and the first question is answered, so the limit of
    // 2000 milliseconds applies to the one call that has to scan both years to their end.
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(nextScheduledDateTime(large, last, today), last);
    EXPECT_LT(timer.elapsed(), 2000);
}

TEST(HXSchedule, NothingLaterGivesLastMomentLookedAtOrNull)
{
    // A schedule with matches in the scanned years, all of them past, answers with its last one:
    // with today in 2027, 05:00 on 2028-02-29 gets back 00:00 of that day. With today in 2025
    // neither scanned year has a 29 February, so the answer is null. Callers therefore have to
    // compare the result with their reference and not only test whether it is valid.
    const QJsonObject leapDay = parse(R"({"months":[2],"days":[29],"hours":[0],"mintes":[0]})");
    EXPECT_EQ(nextScheduledDateTime(leapDay, local(2028, 2, 29, 5, 0), QDate(2027, 1, 1)), local(2028, 2, 29, 0, 0));
    EXPECT_FALSE(nextScheduledDateTime(leapDay, local(2025, 1, 1, 0, 0), QDate(2025, 1, 1)).isValid());
    EXPECT_FALSE(nextScheduledDateTime(parse(R"({"hours":[24]})"), local(2025, 1, 1, 0, 0), QDate(2025, 1, 1)).isValid());
    // A null reference gives a null answer even for "{}", which matches every minute.
    EXPECT_FALSE(nextScheduledDateTime(parse("{}"), QDateTime(), QDate(2025, 1, 1)).isValid());
}

TEST(HXSchedule, UsesTheSystemDateWithoutToday)
{
    // Noon lies away from midnight and from the hours in which clocks usually change, so the next
    // minute is exactly 60 seconds on.
    const QDateTime reference(QDate::currentDate(), QTime(12, 0), Qt::LocalTime);
    EXPECT_EQ(nextScheduledDateTime(parse("{}"), reference), reference.addSecs(60));
}

// Asks every schedule from every reference and compares with the brute-force search. The expected
// moments rest on how scheduleMatcherFor reads a schedule, so a change to that reading moves them
// along; the dates in EdgeCases stay put.
TEST(HXSchedule, AgreesWithBruteForce)
{
    const std::vector<const char *> schedules = {
        "{}",
        R"({"hours":[3],"mintes":[30]})",
        R"({"weeks":[1],"hours":[2],"mintes":[0]})",
        R"({"months":[2],"days":[29],"hours":[0],"mintes":[0]})",
        R"({"days":[31],"months":[4]})",
        R"({"hours":[24]})",
        R"({"days":[1,15],"weeks":[7]})",
        R"({"hours":["3"],"mintes":["30","5"]})",
        R"({"hours":[23,1,23,1],"mintes":[59,0,59]})",
        R"({"weeks":"1","hours":{"a":1},"mintes":5,"days":true})",
        R"({"days":[31]})",
        R"({"days":[30,31],"months":[2]})",
        R"({"days":[29],"months":[2]})",
        R"({"months":[12],"days":[31],"hours":[23],"mintes":[59]})",
        R"({"months":[1],"days":[1],"hours":[0],"mintes":[0]})",
        R"({"weeks":[6,7],"hours":[12]})",
        R"({"weeks":[0,8]})",
        R"({"weeks":[5],"days":[13]})",
        R"({"mintes":[60,-1]})",
        R"({"mintes":[0,15,30,45]})",
        R"({"hours":[0,12],"mintes":[0]})",
        R"({"months":[3,9],"days":[1],"weeks":[1]})",
        R"({"months":[13,0,-1]})",
        R"({"days":[0,32]})",
        R"({"months":[6],"days":[15],"hours":[12],"mintes":[34,35]})",
        R"({"weeks":[1,2,3,4,5],"hours":[9,17],"mintes":[30]})",
        R"({"months":[2],"days":[28,29],"hours":[23],"mintes":[59]})",
        R"({"days":[1],"hours":[0],"mintes":[0]})",
        R"({"days":[15],"months":[6],"weeks":[7]})",
        R"({"hours":[],"mintes":[],"days":[],"weeks":[],"months":[]})",
        R"({"unknown":[1],"hours":[5]})",
        R"({"months":[11,2,2,11],"days":[30,28],"hours":[6]})",
        R"({"weeks":[3],"months":[12],"days":[31]})",
        R"({"months":["12","1"],"days":["31","1"],"hours":["23","0"],"mintes":["59","0"]})",
        R"({"hours":[-1,0],"mintes":[-5,59],"weeks":[7,-7]})",
    };
    struct Window {
        QDate today;
        std::vector<QDateTime> references;
    };
    // The references sit on edges: the end of February, the turn of the year, seconds and
    // milliseconds inside a minute, 2024-12-31 before the scanned years and 2026-12-31 23:59 with
    // nothing left after it. The second window brings in the leap year 2028.
    const std::vector<Window> windows = {
        {QDate(2025, 6, 15),
         {local(2025, 1, 1, 0, 0), local(2025, 2, 28, 23, 59, 59, 999), local(2025, 6, 15, 12, 34),
          local(2025, 4, 30, 23, 30), local(2025, 12, 31, 23, 59), local(2026, 3, 1, 0, 0, 30),
          local(2024, 12, 31, 23, 59), local(2026, 12, 31, 23, 59)}},
        {QDate(2027, 3, 1),
         {local(2027, 3, 1, 8, 0), local(2028, 2, 28, 23, 59, 59), local(2028, 2, 29, 0, 0),
          local(2027, 12, 31, 23, 59, 59, 500), local(2028, 12, 31, 23, 58)}},
    };
    int checked = 0;
    for (const char *text : schedules) {
        const QJsonObject schedule = parse(text);
        const ScheduleMatcher matcher = scheduleMatcherFor(schedule);
        // The matcher serves as the yardstick below, so the whole test ends at the first schedule
        // for which it is unclear.
        ASSERT_FALSE(matcher.unclear) << text;
        for (const Window &window : windows) {
            for (const QDateTime &reference : window.references) {
                const QDateTime result = nextScheduledDateTime(schedule, reference, window.today);
                const QDateTime expected = bruteForceNext(matcher, reference, window.today);
                const std::string where = std::string(text) + " after "
                    + reference.toString(Qt::ISODateWithMs).toStdString() + " today "
                    + window.today.toString(Qt::ISODate).toStdString();
                if (expected.isValid()) {
                    EXPECT_EQ(result, expected) << where;
                } else {
                    EXPECT_TRUE(nothingLater(result, reference)) << where;
                    if (result.isValid()) {
                        // An answer that is not later must still be a moment of the schedule, not
                        // just any past time.
                        EXPECT_TRUE(matcher.matches(result)) << where;
                    }
                }
                ++checked;
            }
        }
    }
    // 35 schedules with 8 and 5 references make 455 comparisons. The floor of 300 leaves room to
    // drop a few entries but fails if a loop runs over nothing.
    EXPECT_GE(checked, 30 * 10);
}

// In Europe/Berlin clocks go from 02:00 to 03:00 on 2025-03-30 and from 03:00 back to
// 02:00 on 2025-10-26. A scheduled time that does not exist is passed over (that day's
// pass is missed), so the answer always shows the scheduled hour and minute; in the
// repeated hour the answer must still be truly later than the reference.
TEST(HXSchedule, DaylightSavingChanges)
{
    // Has to come before the first local() below, as each moment is built in the zone then in
    // force. The former zone returns when the test ends.
    const TimeZoneOverride berlin("Europe/Berlin");
    const QDate today(2025, 1, 1);
    const QJsonObject twoThirty = parse(R"({"hours":[2],"mintes":[30]})");

    // Only the missing 02:30 is passed over, not the day: with hour 3 also listed, 03:30 of the
    // same day is found. For "{}" the minute after 01:59 is 03:00.
    EXPECT_EQ(nextScheduledDateTime(twoThirty, local(2025, 3, 30, 1, 0), today), local(2025, 3, 31, 2, 30));
    EXPECT_EQ(nextScheduledDateTime(parse(R"({"hours":[2,3],"mintes":[30]})"), local(2025, 3, 30, 1, 0), today),
              local(2025, 3, 30, 3, 30));
    EXPECT_EQ(nextScheduledDateTime(parse("{}"), local(2025, 3, 30, 1, 59), today), local(2025, 3, 30, 3, 0));
    // Only 2025-03-30 matches (a Sunday, unlike 2026-03-30), and its 02:30 does not exist.
    const QJsonObject gapOnly = parse(R"({"months":[3],"days":[30],"weeks":[7],"hours":[2],"mintes":[30]})");
    EXPECT_FALSE(nextScheduledDateTime(gapOnly, local(2025, 3, 30, 1, 0), today).isValid());
    // Asked after the gap, the answer is null too: the missing 02:30 does not count as a last
    // match that could be handed back.
    EXPECT_FALSE(nextScheduledDateTime(gapOnly, local(2025, 3, 30, 4, 0), today).isValid());

    const QDateTime beforeFold = local(2025, 10, 26, 1, 0);
    // 02:30 comes twice this night and either one is accepted, so the checks ask for the date, the
    // wall-clock time and a moment after the reference, not for one instant.
    const QDateTime atFold = nextScheduledDateTime(twoThirty, beforeFold, today);
    EXPECT_TRUE(atFold.isValid());
    EXPECT_GT(atFold, beforeFold);
    EXPECT_EQ(atFold.date(), QDate(2025, 10, 26));
    EXPECT_EQ(atFold.time(), QTime(2, 30));

    // Each 02:30 of the night has passed, or its wall-clock time has: the next day's is due.
    const QDateTime firstTwoThirty = QDateTime(QDate(2025, 10, 26), QTime(0, 30), Qt::UTC).toLocalTime();
    // Built from UTC because local() cannot say which of the two is meant: 00:30 UTC is 02:30 in
    // summer time, 01:30 UTC is 02:30 in winter time.
    const QDateTime secondTwoThirty = QDateTime(QDate(2025, 10, 26), QTime(1, 30), Qt::UTC).toLocalTime();
    // From the first 02:30 the second, an hour later, is not answered, so the schedule does not
    // come due twice in one night.
    EXPECT_EQ(nextScheduledDateTime(twoThirty, firstTwoThirty, today), local(2025, 10, 27, 2, 30));
    EXPECT_EQ(nextScheduledDateTime(twoThirty, secondTwoThirty, today), local(2025, 10, 27, 2, 30));

    // After the second 02:15 any 02:30 answered must still lie ahead.
    const QDateTime secondTwoFifteen = QDateTime(QDate(2025, 10, 26), QTime(1, 15), Qt::UTC).toLocalTime();
    // 02:15 in winter time is 01:15 UTC. The first 02:30 was 45 minutes ago and the second is 15
    // minutes ahead, so an answer picking the first would lie in the past.
    const QDateTime afterSecond = nextScheduledDateTime(twoThirty, secondTwoFifteen, today);
    EXPECT_TRUE(afterSecond.isValid());
    EXPECT_GT(afterSecond, secondTwoFifteen);
    EXPECT_EQ(afterSecond.time(), QTime(2, 30));

    // The whole brute-force comparison again across both changes.
    const ScheduleMatcher every = scheduleMatcherFor(parse("{}"));
    // One second before the spring jump, 02:59 in the repeated hour, and a moment known to lie in
    // its second run. Here both searches must agree on the exact instant.
    for (const QDateTime &reference : {local(2025, 3, 30, 1, 59, 59), local(2025, 10, 26, 2, 59), secondTwoFifteen}) {
        EXPECT_EQ(nextScheduledDateTime(parse("{}"), reference, today), bruteForceNext(every, reference, today))
            << reference.toString(Qt::ISODateWithMs).toStdString();
    }
}

TEST(RandomlyDelayed, WithinTheDelayAndSpread)
{
    const QDateTime moment = local(2025, 6, 2, 2, 0);
    QSet<qint64> seen;
    // If the draws are evenly spread, about 430 of the 500 values differ, and the chance that none
    // exceeds 20 of the 30 minutes is about (2/3)^500. The two checks after the loop therefore do
    // not fail by bad luck.
    for (int i = 0; i < 500; ++i) {
        const QDateTime delayed = randomlyDelayed(moment, 30);
        ASSERT_GE(delayed, moment);
        ASSERT_LE(delayed, moment.addSecs(qint64(30) * 60));
        seen.insert(moment.secsTo(delayed));
    }
    // 500 draws of 1801 seconds: a constant or a handful of values is no spread.
    EXPECT_GT(seen.size(), 100);
    // The whole range is reachable, not only its first minutes.
    EXPECT_GT(*std::max_element(seen.cbegin(), seen.cend()), 20 * 60);
}

TEST(RandomlyDelayed, NoDelayOrNoMomentKeepsIt)
{
    const QDateTime moment = local(2025, 6, 2, 2, 0);
    EXPECT_EQ(randomlyDelayed(moment, 0), moment);
    // Null stays null whatever the delay, so "nothing scheduled" cannot turn into a date.
    EXPECT_FALSE(randomlyDelayed(QDateTime(), 30).isValid());
}

// The moment after one that came due: each moment keeps its own delay, so
// delays longer than the time between moments pass over none; one whose delay
// ends before the pass that starts now is covered by it.
TEST(FollowingMoment, EachMomentHasItsOwnDelay)
{
    const QDate today(2025, 6, 2);
    const QJsonObject oneAndTwo = parse(R"({"hours":[1,2],"mintes":[0]})");
    // Stand in for the random draw, so the due times can be checked exactly: longest takes the
    // full delay, none takes no delay at all.
    const auto longest = [](const QDateTime &moment, int minutes) { return moment.addSecs(qint64(minutes) * 60); };
    const auto none = [](const QDateTime &moment, int) { return moment; };
    // In the first case 02:00 is already past at 02:15, but its due time is 02:00 plus 90 minutes,
    // 03:30, so it is still taken. In the second its due time is 02:00 itself, before now, so the
    // search goes on to 01:00 the next day.
    const struct
    {
        const char *name;
        // The moment that came due last; null when there was none, and then the search starts from
        // now.
        QDateTime moment;
        QDateTime now;
        int delay;
        std::function<QDateTime(const QDateTime &, int)> draw;
        QDateTime expectMoment;
        QDateTime expectDue;
    } cases[] = {
        {"01:00 came due at 02:15; 02:00's delay ends later", local(2025, 6, 2, 1, 0), local(2025, 6, 2, 2, 15), 90,
         longest, local(2025, 6, 2, 2, 0), local(2025, 6, 2, 3, 30)},
        {"02:00's delay ended before 02:15: covered", local(2025, 6, 2, 1, 0), local(2025, 6, 2, 2, 15), 90, none,
         local(2025, 6, 3, 1, 0), local(2025, 6, 3, 1, 0)},
        {"no delay: the first moment after now", local(2025, 6, 2, 1, 0), local(2025, 6, 2, 1, 0, 20), 0, none,
         local(2025, 6, 2, 2, 0), local(2025, 6, 2, 2, 0)},
        {"a clock set forward by days: no backlog", local(2025, 5, 20, 1, 0), local(2025, 6, 2, 9, 0), 30, longest,
         local(2025, 6, 3, 1, 0), local(2025, 6, 3, 1, 30)},
        {"no moment before", QDateTime(), local(2025, 6, 2, 1, 30), 30, longest, local(2025, 6, 2, 2, 0),
         local(2025, 6, 2, 2, 30)},
    };
    // In the case of the clock set forward, the last moment before now is 02:00 on 2 June, due
    // 02:30 at the latest. All moments since 20 May are thus covered at 09:00, and a single pass
    // on 3 June follows.
    for (const auto &c : cases) {
        const DelayedMoment next = followingMoment(oneAndTwo, c.moment, c.now, c.delay, today, c.draw);
        EXPECT_EQ(next.moment, c.expectMoment) << c.name;
        EXPECT_EQ(next.due, c.expectDue) << c.name;
    }
    // The scanned years are 2025 and 2026, and 2026-01-01 00:00 is the only match after today. A
    // search from there may hand back that same moment, which must come out as null here and not
    // as due once more.
    const DelayedMoment ended =
        followingMoment(parse(R"({"months":[1],"days":[1],"hours":[0],"mintes":[0]})"), local(2026, 1, 1, 0, 0),
                        local(2026, 1, 1, 0, 1), 30, QDate(2025, 6, 2), longest);
    EXPECT_FALSE(ended.moment.isValid()) << "nothing later within the years looked at";
    EXPECT_FALSE(ended.due.isValid());
}
