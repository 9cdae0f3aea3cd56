// The next scheduled moment, against a brute force: the input is a schedule in
// JSON (or, when it does not parse, the makings of one), and the moments to start
// from (today, "now", the time zone) come from it too. The brute force walks the
// wall clock minute by minute from "now" to the end of the year after today's
// (tests/helpers/schedulesearch.h, which the unit tests of the schedule share).
// A minute that clocks skip is never due.
#include "fuzzcheck.h"
#include "helpers/schedulesearch.h"

#include "hxschedule.h"
#include "yb2core/yb2rpcpacket.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <array>
#include <cstdlib>
#include <ctime>

namespace {

// Zones whose clocks do awkward things: none, the usual hour, DST at midnight
// (Santiago, Havana), half an hour (Lord Howe), two hours (Troll), negative DST
// (Dublin), DST suspended for a month (Casablanca), a whole day skipped in 2011
// (Apia), offsets of :30 and :45, and offset changes outside DST (Moscow).
const std::array<const char *, 14> Zones = {
    "UTC",           "Europe/Berlin",     "America/New_York", "America/Santiago", "America/Havana",
    "Australia/Lord_Howe", "Antarctica/Troll", "Europe/Dublin", "Africa/Casablanca", "Pacific/Apia",
    "America/St_Johns", "Asia/Kathmandu",   "Europe/Moscow",    "Asia/Gaza",
};
// Years of rare changes, to meet them more often than a uniform choice would.
const std::array<int, 6> RareYears = {2011, 2014, 2016, 2025, 2037, 2038};

// The moments at which the local clock shows this date and time: none inside a DST
// gap, two inside a repeated hour. The zone's offsets around it come from
// localtime, which, unlike mktime, has no say in which occurrence is meant.
QList<qint64> momentsShowing(const QDate &date, const QTime &time)
{
    const qint64 wall = QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch();
    const qint64 hours12 = qint64(12) * 3600 * 1000;
    QList<qint64> moments;
    for (const qint64 probe : {wall - 2 * hours12, wall - hours12, wall, wall + hours12, wall + 2 * hours12}) {
        const int offset = QDateTime::fromMSecsSinceEpoch(probe, Qt::LocalTime).offsetFromUtc();
        const qint64 moment = wall - qint64(offset) * 1000;
        const QDateTime shown = QDateTime::fromMSecsSinceEpoch(moment, Qt::LocalTime);
        if (shown.date() == date && shown.time() == time && !moments.contains(moment))
            moments.append(moment);
    }
    return moments;
}

// The right answers: the first scheduled wall-clock minute after "now" that falls
// later than it. A minute of a repeated hour whose earlier occurrence is not later
// may be passed over (QDateTime, through mktime, may take either occurrence, and
// the code then goes on), so each such minute adds its later occurrence and the
// walk goes on to the next minute.
struct Answers
{
    QList<qint64> moments; // milliseconds since the epoch
    bool noneLaterAllowed = true;
};

Answers rightAnswers(const ScheduleMatcher &matcher, const QDateTime &reference, const QDate &today)
{
    Answers answers;
    const qint64 now = reference.toMSecsSinceEpoch();
    forEachScheduledMinute(matcher, reference, today, [&](const QDate &date, const QTime &time) {
        const QList<qint64> moments = momentsShowing(date, time);
        int later = 0;
        for (const qint64 moment : moments) {
            if (moment > now) {
                answers.moments.append(moment);
                ++later;
            }
        }
        if (later > 0 && later == moments.size()) {
            answers.noneLaterAllowed = false;
            return true;
        }
        return false;
    });
    return answers;
}

QString show(const Answers &answers)
{
    QStringList moments;
    for (const qint64 moment : answers.moments)
        moments.append(QDateTime::fromMSecsSinceEpoch(moment, Qt::UTC).toString(Qt::ISODate));
    if (answers.noneLaterAllowed)
        moments.append(QStringLiteral("nothing later"));
    return moments.join(QStringLiteral(" or "));
}

void useZone(const char *zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

QDate someDay(FuzzChoices &choices, int year)
{
    const int month = choices.between(1, 12);
    return QDate(year, month, choices.between(1, QDate(year, month, 1).daysInMonth()));
}

// "Now" as a caller might hold it: local, UTC or at some offset, with or without
// seconds, anywhere from the year before today's to the year after the scanned ones,
// or close to a change of the zone's clocks.
QDateTime someReference(FuzzChoices &choices, const QTimeZone &zone, const QDate &today)
{
    const int year = today.year() + choices.between(-1, 2);
    QDateTime moment;
    if (choices.chance(40) && zone.hasTransitions()) {
        const QDateTime from(someDay(choices, year), QTime(0, 0), Qt::UTC);
        const QTimeZone::OffsetData change = zone.nextTransition(from);
        if (change.atUtc.isValid())
            moment = change.atUtc.addSecs(qint64(60) * choices.between(-180, 180));
    }
    if (!moment.isValid()) {
        const QTime time(choices.between(0, 23), choices.between(0, 59));
        moment = QDateTime(someDay(choices, year), time, Qt::LocalTime);
    }
    if (choices.chance(50))
        moment = moment.addMSecs(choices.chance(50) ? 1000 * choices.between(0, 59) : choices.between(0, 59999));
    switch (choices.between(0, 2)) {
    case 0:
        return moment.toLocalTime();
    case 1:
        return moment.toUTC();
    default:
        return moment.toOffsetFromUtc(60 * choices.between(-14 * 60, 14 * 60));
    }
}

// Most mutations of a JSON text no longer parse: such an input still makes a
// schedule, from the choices, so that every run is judged. Half the values lie
// next to the wall-clock time of "now", where the comparisons are closest.
QJsonObject someSchedule(FuzzChoices &choices, const QDateTime &now)
{
    const QDateTime local = now.toLocalTime();
    struct Member
    {
        const char *name;
        int first;
        int last;
        int near;
    };
    const Member members[] = {
        {"weeks", 1, 7, local.date().dayOfWeek()}, {"months", 1, 12, local.date().month()},
        {"days", 1, 31, local.date().day()},       {"hours", 0, 23, local.time().hour()},
        {"mintes", 0, 59, local.time().minute()},
    };
    QJsonObject schedule;
    for (const Member &member : members) {
        const int kind = choices.between(0, 9);
        if (kind == 0)
            continue;
        if (kind == 1) {
            schedule.insert(QLatin1String(member.name), member.first);
            continue;
        }
        QJsonArray values;
        for (int count = kind == 2 ? 0 : choices.between(1, 4); count > 0; --count) {
            const int value = choices.chance(50) ? member.near + choices.between(-1, 1)
                                                 : choices.between(member.first - 2, member.last + 2);
            values.append(choices.chance(70) ? QJsonValue(value) : QJsonValue(QString::number(value)));
        }
        schedule.insert(QLatin1String(member.name), values);
    }
    return schedule;
}

QString show(const QDateTime &moment)
{
    return moment.isValid() ? moment.toString(Qt::ISODateWithMs) + QStringLiteral(" (local ")
            + moment.toLocalTime().toString(Qt::ISODate) + QLatin1Char(')')
                            : QStringLiteral("null");
}

} // namespace

// Whether the local wall time of the moment also names another moment up to
// three hours away.
static bool repeatedLocally(const QDateTime &moment)
{
    const QDateTime local = moment.toLocalTime();
    for (const int minutes : {30, 60, 90, 120, 180}) {
        for (const int sign : {-1, 1}) {
            const QDateTime other = moment.addSecs(qint64(sign) * minutes * 60).toLocalTime();
            if (other.date() == local.date() && other.time() == local.time())
                return true;
        }
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzzBytes(data, size);
    // Schedules arrive in datagrams, and the decoder keeps from Qt what it leaks on.
    const QJsonDocument document =
        YB2RpcPacket::safeToParse(input) ? QJsonDocument::fromJson(input) : QJsonDocument();
    FuzzChoices choices(input);
    const char *zoneName = Zones.at(size_t(choices.between(0, int(Zones.size()) - 1)));
    useZone(zoneName);
    const QTimeZone zone(zoneName);
    const int year = choices.chance(30) ? RareYears.at(size_t(choices.between(0, int(RareYears.size()) - 1)))
                                        : choices.between(1980, 2080);
    const QDate today = someDay(choices, year);
    QList<QDateTime> references;
    for (int count = 0; count < 4; ++count) {
        const QDateTime reference = someReference(choices, zone, today);
        if (reference.isValid())
            references.append(reference);
    }
    if (references.isEmpty())
        return 0;
    const QJsonObject schedule = document.isObject() ? document.object() : someSchedule(choices, references.first());
    const ScheduleMatcher matcher = scheduleMatcherFor(schedule);

    for (const QDateTime &reference : references) {
        // In a local hour that comes twice (clocks set back) a local time names
        // two moments, and which one Qt 5 takes depends on glibc's mktime and
        // what it was asked before: the brute-force search counts each local
        // minute once, so such references and answers are not judged.
        if (repeatedLocally(reference))
            continue;
        const QDateTime result = nextScheduledDateTime(schedule, reference, today);
        if (result.isValid() && repeatedLocally(result))
            continue;
        const QString detail = QStringLiteral("TZ=%1 today %2 reference %3 schedule %4\ngave %5")
                                   .arg(QLatin1String(zoneName), today.toString(Qt::ISODate), show(reference),
                                        QString::fromUtf8(QJsonDocument(schedule).toJson(QJsonDocument::Compact)),
                                        show(result));
        // Whatever the elements, an answer is a whole minute.
        FUZZ_CHECK(!result.isValid() || (result.time().second() == 0 && result.time().msec() == 0), detail);
        if (matcher.unclear)
            continue;
        const Answers answers = rightAnswers(matcher, reference, today);
        if (result.isValid() && result > reference)
            FUZZ_CHECK(answers.moments.contains(result.toMSecsSinceEpoch()),
                       detail + QStringLiteral(", expected ") + show(answers));
        else
            FUZZ_CHECK(answers.noneLaterAllowed && (!result.isValid() || matcher.matches(result)),
                       detail + QStringLiteral(", expected ") + show(answers));
    }
    return 0;
}
