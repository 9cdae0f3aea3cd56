// What sysrenewctl decides on its own, before or without asking the service:
// the check of a schedule, the words for a package's dpkg state, the options a
// command takes, and what is wrong with config.json.
#include "ctlcommandline.h"
#include "ctlcommands.h"
#include "ctlpackagestate.h"
#include "ctlschedulecheck.h"
#include "helpers/ctlrun.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Text that does not parse as a JSON object gives an empty object, so a slip in a test string is
// judged like the {} case.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

// Supplies the program name, which the parser expects as the first word, so that the cases list
// just what a user types after it.
CtlCommandLine parse(const QStringList &words)
{
    return parseCtlCommandLine(QStringList{"sysrenewctl"} + words);
}

} // namespace

TEST(CtlScheduleCheck, RefusesWhatTheServiceWouldMisread)
{
    // The key for minutes is spelled "mintes", so the ordinary spelling is an unknown member. The
    // accepted rows show that an empty "hours" list is allowed and that a repeated minute counts
    // once: [5,5] is one start in each hour, while [0,30] is refused as two. A missing and an
    // empty "mintes" list are treated alike, as a start in every minute of the matching hours.
    const struct
    {
        const char *schedule;
        const char *problem; // a part of the message; null: accepted
    } cases[] = {
        {R"({"weeks":[7],"hours":[3],"mintes":[30]})", nullptr},
        {R"({"mintes":[0]})", nullptr},
        {R"({"months":[1,12],"days":[1,31],"hours":[0,23],"mintes":[59],"weeks":[1,7]})", nullptr},
        {R"({"hours":[],"mintes":[5,5]})", nullptr},
        {R"({"minutes":[30],"hours":[3]})", "unknown member \"minutes\": did you mean \"mintes\"?"},
        {R"({"mintes":[30],"hour":[3]})", "did you mean \"hours\"?"},
        {R"({"mintes":[30],"weekday":[1]})", "did you mean \"weeks\"?"},
        {R"({"mintes":[30],"Months":[1]})", "did you mean \"months\"?"},
        {R"({"mintes":[30],"when":"daily"})", "unknown member \"when\" (the members are weeks, months, days"},
        {R"({"weeks":[0],"mintes":[0]})", "\"weeks\" holds 0, out of range: weekdays are 1 = Monday ... 7 = Sunday"},
        {R"({"weeks":[8],"mintes":[0]})", "1 = Monday ... 7 = Sunday"},
        {R"({"months":[13],"mintes":[0]})", "\"months\" holds 13, out of range"},
        {R"({"days":[32],"mintes":[0]})", "\"days\" holds 32, out of range"},
        {R"({"hours":[24],"mintes":[0]})", "\"hours\" holds 24, out of range: hours are 0 to 23"},
        {R"({"hours":[-1],"mintes":[0]})", "\"hours\" holds -1, out of range"},
        {R"({"mintes":[60]})", "\"mintes\" holds 60, out of range: minutes are 0 to 59"},
        {R"({"hours":["3"],"mintes":[0]})", "\"hours\" holds \"3\", not a whole number"},
        {R"({"hours":[3.5],"mintes":[0]})", "\"hours\" holds 3.5, not a whole number"},
        {R"({"hours":[true],"mintes":[0]})", "holds true, not a whole number"},
        {R"({"hours":3,"mintes":[0]})", "\"hours\" must be a list of whole numbers"},
        {R"({"weeks":[2]})", "every minute of each hour it matches"},
        {R"({"hours":[3],"mintes":[]})", "every minute of each hour it matches"},
        {R"({"hours":[3],"mintes":[0,30]})", "2 times in each hour"},
        {R"({})", "schedule clear"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.schedule);
        // The second argument is false here: starts more frequent than once an hour have not been
        // asked for and are refused.
        const QString problem = CtlScheduleCheck::problem(object(c.schedule), false);
        // A null message marks a schedule that must be accepted, which problem() reports as an
        // empty string.
        if (!c.problem)
            EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
        else
            EXPECT_TRUE(problem.contains(QString::fromUtf8(c.problem))) << problem.toStdString();
    }
}

TEST(CtlScheduleCheck, EveryMinuteAllowsOnlyFrequentStarts)
{
    // With true, the two refusals about frequency fall away: no minutes at all, and more than one
    // minute in an hour.
    EXPECT_TRUE(CtlScheduleCheck::problem(object(R"({"weeks":[2]})"), true).isEmpty());
    EXPECT_TRUE(CtlScheduleCheck::problem(object(R"({"hours":[3],"mintes":[0,30]})"), true).isEmpty());
    // The other rules stay in force: an unknown member, an hour out of range and an empty schedule
    // are refused even when frequent starts are allowed.
    EXPECT_FALSE(CtlScheduleCheck::problem(object(R"({"minutes":[0]})"), true).isEmpty());
    EXPECT_FALSE(CtlScheduleCheck::problem(object(R"({"hours":[25]})"), true).isEmpty());
    EXPECT_FALSE(CtlScheduleCheck::problem(object(R"({})"), true).isEmpty());
}

// The guesses cover other case, abbreviations such as "dow" and "dom", singular forms and small
// slips: "mintues" is one letter away from "mintes". An empty string means that no member is close
// enough to suggest, which keeps "x" or "timezone" from getting a misleading hint.
TEST(CtlScheduleCheck, NearMisses)
{
    const struct
    {
        const char *written;
        const char *meant;
    } cases[] = {
        {"minutes", "mintes"}, {"minute", "mintes"}, {"mins", "mintes"},   {"MINTES", "mintes"},
        {"mintues", "mintes"}, {"week", "weeks"},    {"dow", "weeks"},     {"month", "months"},
        {"day", "days"},       {"dom", "days"},      {"hour", "hours"},    {"houres", "hours"},
        {"schedule", ""},      {"x", ""},            {"timezone", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CtlScheduleCheck::nearMiss(QString::fromUtf8(c.written)), QString::fromUtf8(c.meant)) << c.written;
}

TEST(CtlScheduleCheck, NoMomentAheadIsNone)
{
    // Noon is fixed so that the expected day does not depend on the hour at which the test runs.
    const QDateTime now(QDate::currentDate(), QTime(12, 0));
    // 30 February passes the range checks member by member, since months go up to 12 and days up
    // to 31, but no such date exists. The search must end and return an invalid time instead of
    // running on.
    EXPECT_FALSE(CtlScheduleCheck::next(object(R"({"months":[2],"days":[30],"mintes":[0]})"), now).isValid());
    const QDateTime next = CtlScheduleCheck::next(object(R"({"hours":[3],"mintes":[30]})"), now);
    // At noon 03:30 has already passed today, so the first match is tomorrow.
    EXPECT_EQ(next, QDateTime(QDate::currentDate().addDays(1), QTime(3, 30)));
}

TEST(CtlPackageState, NamesDpkgStates)
{
    // The columns are the selection dpkg holds for the package, its state, and the beginning of
    // the description. Two empty strings stand for a package dpkg has no record of, and read the
    // same as "not-installed". In the last row the state is fine and the selection is what needs
    // explaining.
    const struct
    {
        const char *want;
        const char *state;
        const char *text;
    } cases[] = {
        {"", "", "tinya is not installed"},
        {"unknown", "not-installed", "tinya is not installed"},
        {"install", "unpacked", "tinya is present but not fully installed: unpacked, not configured"},
        {"install", "half-installed", "tinya is present but not fully installed: half-installed: its installation or "
                                      "removal did not finish"},
        {"install", "half-configured", "tinya is present but not fully installed: half-configured"},
        {"install", "triggers-awaited", "tinya is present but not fully installed: triggers awaited"},
        {"install", "triggers-pending", "tinya is present but not fully installed: triggers pending"},
        {"deinstall", "config-files", "tinya is not installed: it was removed and only its configuration files remain "
                                      "(config-files)"},
        {"hold", "installed", "tinya is installed, but dpkg has it selected as \"hold\", not \"install\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        // Compared by its beginning, so the description may go on after the part that matters
        // here.
        EXPECT_TRUE(CtlPackageState::describe("tinya", c.want, c.state).startsWith(QString::fromUtf8(c.text)))
            << CtlPackageState::describe("tinya", c.want, c.state).toStdString();
    }
}

TEST(CtlCommandLine, OptionsOfAnotherCommandAreRefused)
{
    // An option may stand before or after the command, so whether it fits can be judged only once
    // the command is known: "--limit 5 log" is accepted and "--follow status" refused. --json and
    // --timeout are taken with status as general options. The last two rows show that the schedule
    // itself is also checked while parsing, before any service is asked.
    const struct
    {
        QStringList words;
        const char *error; // null: accepted
    } cases[] = {
        {{"--limit", "5", "log"}, nullptr},
        {{"status", "--limit", "5"}, "--limit is an option of log and history, not of status"},
        {{"--follow", "status"}, "--follow is an option of upgrade, not of status"},
        {{"upgrade", "--no-follow"}, nullptr},
        {{"schedule", "show", "--no-follow"}, "--no-follow is an option of upgrade, not of schedule"},
        {{"schedule", "set", R"({"weeks":[2]})", "--every-minute"}, nullptr},
        {{"--every-minute", "upgrade"}, "--every-minute is an option of schedule, not of upgrade"},
        {{"--json", "--timeout", "3", "status"}, nullptr},
        {{"schedule", "set", R"({"weeks":[2]})"}, "every minute"},
        {{"schedule", "set", R"({"minutes":[0]})"}, "did you mean \"mintes\"?"},
    };
    for (const auto &c : cases) {
        // Joined into one line, since the trace takes a single text and several rows share the
        // same command.
        SCOPED_TRACE(c.words.join(' ').toStdString());
        const CtlCommandLine line = parse(c.words);
        if (!c.error)
            EXPECT_TRUE(line.error.isEmpty()) << line.error.toStdString();
        else
            EXPECT_TRUE(line.error.contains(QString::fromUtf8(c.error))) << line.error.toStdString();
    }
}

TEST(CtlCommandLine, ConfigProblemsNameTheFile)
{
    QTemporaryDir dir;
    CtlCommandLine line = parse({"status"});
    // Replaces the directory the parser chose, so that the messages are about the temporary one
    // and not the machine's own configuration.
    line.etcDir = dir.path();
    const QString file = dir.filePath("config.json");
    QString error;

    // The directory is still empty at this point. This has to come before the loop, which creates
    // config.json and leaves it in place.
    EXPECT_TRUE(ctlSocketName(line, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("no socket: %1 does not exist; give --socket NAME").arg(file));

    // The contents fail one stage later each time: text that is cut off, valid JSON that is an
    // array, and an object without the wanted member. The two functions share the first two
    // reasons but name different members in the third, "locallisten" for the socket and "kevalog"
    // for the event log.
    const struct
    {
        QByteArray content;
        QString socketError;
        QString logError;
    } cases[] = {
        {"{\"locallisten\": ", QStringLiteral("no socket: %1 is not valid JSON: ").arg(file),
         QStringLiteral("no event log: %1 is not valid JSON: ").arg(file)},
        {"[\"locallisten\"]", QStringLiteral("no socket: %1 is not a JSON object").arg(file),
         QStringLiteral("no event log: %1 is not a JSON object").arg(file)},
        {"{}", QStringLiteral("no socket: %1 names no \"locallisten\"").arg(file),
         QStringLiteral("no event log: %1 names no \"kevalog\"").arg(file)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        QFile config(file);
        // Truncating matters because the loop reuses one file: the remainder of a longer earlier
        // content would otherwise follow the shorter new one.
        ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write(c.content);
        // Closing writes out the buffered bytes, so that the functions below read the complete
        // content.
        config.close();
        // Cleared before each call, so that a message left from the call before cannot satisfy the
        // check.
        error.clear();
        EXPECT_TRUE(ctlSocketName(line, &error).isEmpty());
        // Just the beginning is compared, because for malformed JSON the parser's own explanation
        // follows the colon.
        EXPECT_TRUE(error.startsWith(c.socketError)) << error.toStdString();
        error.clear();
        EXPECT_TRUE(ctlEventLogFile(line, &error).isEmpty());
        EXPECT_TRUE(error.startsWith(c.logError)) << error.toStdString();
    }
}

TEST(CtlCommandLine, VersionIsTheBuiltOne)
{
    const CtlRun run = runCtl({"--version"});
    EXPECT_EQ(run.status, 0);
    // At least two numeric parts are required: "2.0" and "2.0.1" fit, "2" does not, and nothing
    // may follow the newline.
    EXPECT_TRUE(QRegularExpression("^sysrenewctl [0-9]+\\.[0-9]+(\\.[0-9]+)*\n$").match(run.out).hasMatch())
        << run.out.toStdString();
    // The whole line is compared, so ctlVersion() includes the program name as well as the number.
    EXPECT_EQ(run.out.trimmed(), ctlVersion());
}
