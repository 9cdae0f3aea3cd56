/*
 * Checks a schedule typed by a person and words the first thing wrong with it, and works out the
 * next start through nextScheduledDateTime(). The table of members drives both the check of names
 * and ranges and the hint for a misspelled name. problem() looks at names and values first and at
 * the number of starts in an hour last, because that count relies on "mintes" holding whole
 * numbers in range. The functions keep no state and report by return value: an empty string or a
 * null time means nothing found.
 */
#include "ctlschedulecheck.h"

#include "hxschedule.h"

#include <QJsonArray>
#include <QSet>

#include <cmath>
#include <vector>

namespace {

constexpr int MostEditsForAHint = 2;

// One member a schedule may have; first and last both belong to the range.
struct Member
{
    const char *name;
    int first;
    int last;
    const char *range; // how the error names the values it takes
};

// Keys are compared with these names letter for letter, "mintes" included, so a changed spelling
// here changes which schedules are accepted. The order counts too: nearMiss() prefers the earlier
// member when two are equally close.
const Member Members[] = {
    {"weeks", 1, 7, "weekdays are 1 = Monday ... 7 = Sunday"},
    {"months", 1, 12, "months are 1 = January ... 12 = December"},
    {"days", 1, 31, "days of the month are 1 to 31"},
    {"hours", 0, 23, "hours are 0 to 23"},
    {"mintes", 0, 59, "minutes are 0 to 59"},
};

// Words people write for a member that a few edits would not reach.
const struct
{
    const char *word;
    const char *member;
} Synonyms[] = {
    {"weekday", "weeks"}, {"weekdays", "weeks"}, {"dow", "weeks"},   {"day_of_week", "weeks"},
    {"dom", "days"},      {"monthday", "days"},  {"monthdays", "days"}, {"min", "mintes"},
    {"mins", "mintes"},   {"minute", "mintes"},  {"minutes", "mintes"},
};

// Counts the single-letter insertions, deletions and replacements that turn a into b, keeping one
// row of the usual table instead of all of it. From "hour" to "hours" it gives 1. Case counts as a
// difference, so nearMiss() lowers the name first.
int editDistance(const QString &a, const QString &b)
{
    std::vector<int> row(size_t(b.size()) + 1);
    for (size_t j = 0; j < row.size(); ++j)
        row[j] = int(j);
    for (int i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            // The old value must be saved before the cell is overwritten: it is the cost of a
            // deletion here and becomes the diagonal of the next column.
            const int above = row[size_t(j)];
            const int substitution = diagonal + (a.at(i - 1) == b.at(j - 1) ? 0 : 1);
            row[size_t(j)] = std::min({above + 1, row[size_t(j - 1)] + 1, substitution});
            diagonal = above;
        }
    }
    return row.back();
}

QString memberNames()
{
    return QStringLiteral("weeks, months, days, hours and mintes");
}

// An element as the person wrote it.
QString shown(const QJsonValue &element)
{
    if (element.isString())
        return QLatin1Char('"') + element.toString() + QLatin1Char('"');
    // With 17 digits a large whole number stays written out: 1000000 is shown as such, where the
    // default of 6 digits would give "1e+06".
    if (element.isDouble())
        return QString::number(element.toDouble(), 'g', 17);
    if (element.isBool())
        return element.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return element.isNull() ? QStringLiteral("null") : QStringLiteral("a nested list or object");
}

// Gives the first problem in the list, or an empty string. An empty list passes, and problem()
// deals with what it means for "mintes".
QString valuesProblem(const Member &member, const QJsonValue &value)
{
    const QString name = QLatin1String(member.name);
    if (!value.isArray())
        return QStringLiteral("\"%1\" must be a list of whole numbers, e.g. [%2]; %3")
            .arg(name)
            .arg(member.first)
            .arg(QLatin1String(member.range));
    for (const QJsonValue &element : value.toArray()) {
        const double number = element.toDouble();
        if (!element.isDouble() || number != std::trunc(number))
            return QStringLiteral("\"%1\" holds %2, not a whole number; %3")
                .arg(name, shown(element), QLatin1String(member.range));
        if (number < member.first || number > member.last)
            return QStringLiteral("\"%1\" holds %2, out of range: %3")
                .arg(name, shown(element), QLatin1String(member.range));
    }
    return QString();
}

} // namespace

QString CtlScheduleCheck::nearMiss(const QString &name)
{
    const QString lower = name.trimmed().toLower();
    // Synonyms come first since the distance cannot find them: "min" is 3 edits from "mintes", one
    // more than a hint allows.
    for (const auto &synonym : Synonyms) {
        if (lower == QLatin1String(synonym.word))
            return QLatin1String(synonym.member);
    }
    QString best;
    // Starting one above the limit makes the strict comparison below accept at most 2 edits.
    // "Hour" is lowered and gets "hours" at 1 edit; a name further from all members gets no hint.
    int bestEdits = MostEditsForAHint + 1;
    for (const Member &member : Members) {
        const int edits = editDistance(lower, QLatin1String(member.name));
        if (edits < bestEdits) {
            best = QLatin1String(member.name);
            bestEdits = edits;
        }
    }
    return best;
}

QString CtlScheduleCheck::problem(const QJsonObject &schedule, bool everyMinute)
{
    if (schedule.isEmpty())
        return QStringLiteral("an empty schedule names no moment; \"sysrenewctl schedule clear\" removes the stored one");
    for (auto it = schedule.begin(); it != schedule.end(); ++it) {
        const Member *known = nullptr;
        for (const Member &member : Members) {
            if (it.key() == QLatin1String(member.name))
                known = &member;
        }
        if (!known) {
            const QString hint = nearMiss(it.key());
            return QStringLiteral("unknown member \"%1\"%2 (the members are %3)")
                .arg(it.key(), hint.isEmpty() ? QString() : QStringLiteral(": did you mean \"%1\"?").arg(hint),
                     memberNames());
        }
        const QString values = valuesProblem(*known, it.value());
        if (!values.isEmpty())
            return values;
    }
    if (everyMinute)
        return QString();
    // A set drops repeats, so [0,0] counts as one start an hour and [0,30] as two.
    QSet<int> minutes;
    for (const QJsonValue &minute : schedule.value(QStringLiteral("mintes")).toArray())
        minutes.insert(minute.toInt());
    // A missing "mintes" and an empty list both end up here.
    if (minutes.isEmpty())
        return QStringLiteral("this schedule starts a pass every minute of each hour it matches, since no \"mintes\" "
                              "means every minute; name the minute, e.g. \"mintes\":[0], or give --every-minute if "
                              "that is what you mean");
    if (minutes.size() > 1)
        return QStringLiteral("this schedule starts a pass %1 times in each hour it matches (\"mintes\" names %1 "
                              "minutes); name one minute, or give --every-minute if that is what you mean")
            .arg(minutes.size());
    return QString();
}

QDateTime CtlScheduleCheck::next(const QJsonObject &schedule, const QDateTime &now)
{
    // Not later than now stands for none: see nextScheduledDateTime.
    const QDateTime next = nextScheduledDateTime(schedule, now);
    // Callers need to test only isValid(), as CtlSession::schedule() does.
    return next.isValid() && next > now ? next : QDateTime();
}
