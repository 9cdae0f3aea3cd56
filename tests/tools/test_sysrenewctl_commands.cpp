// sysrenewctl's everyday commands against the real service in the sandbox.
#include "helpers/ctlrun.h"
#include "helpers/loopbackserver.h"
#include "helpers/sandboxrepo.h"
#include "helpers/schedulesearch.h"
#include "helpers/serviceprocess.h"
#include "helpers/slowprogram.h"
#include "helpers/waitfor.h"
#include "yb2core/yb2file.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// The comma operator drops what install() gives and makes the value true; the constant exists so
// that the call runs during static initialisation, before main starts any test.
const bool registered = (SandboxRepo::install(), true);
// A fixed path outside the temporary directories, so its content outlives a single test and has to
// be removed in SetUp.
const QString ScheduleFile = QStringLiteral("/keva/etc/installer/schedule.json");

// Gives each test its own running service, with the history and the event log in that service's
// own directory. SetUp returns once the service reports itself idle, so a test may start an
// upgrade straight away.
class Ctl : public testing::Test
{
protected:
    void SetUp() override
    {
        QFile::remove("/keva/etc/edition.json");
        // Removed before the service starts, so that it does not begin with a schedule an earlier
        // test stored; several tests expect to find none.
        QFile::remove("/keva/etc/installer/schedule.json");
        // The summary of a followed pass comes from the pass history in the event log.
        ASSERT_TRUE(service.startWithConfig(QJsonObject{{"history", service.etcDir() + "/history"},
                                                        {"kevalog", service.etcDir() + "/events/kevalog.db"}}));
        // The engine turns an upgrade down until its worker has parked.
        ASSERT_TRUE(waitFor([this] { return run({"status"}).out.contains("State          : idle"); }, 120));
    }

    // Each call is a separate run of the client, so whatever must last from one call to the next
    // is held by the service.
    CtlRun run(const QStringList &arguments) { return runCtl(QStringList{"--socket", service.socketPath()} + arguments); }

    ServiceProcess service;
};

} // namespace

TEST_F(Ctl, StatusCheckAndPackages)
{
    SandboxRepo::packagesAt("version-keva=1.0 tinya=1.0");
    // With these files gone, the status below can take neither a version nor a last upgrade from
    // an earlier test. It shows 1.0, the version of the version-keva package put in place above,
    // and "unknown" for the upgrade.
    QFile::remove("/keva/etc/version");
    QFile::remove("/keva/etc/upgrade.json");

    CtlRun status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.err.toStdString();
    EXPECT_EQ(status.out, "System version : 1.0\nLast upgrade   : unknown\nState          : idle\nReboot needed  : no\n");
    status = run({"--json", "status"});
    // The members are compared as a complete set: there is none for the last upgrade, which is
    // unknown, and none for the next one, as no schedule is stored.
    EXPECT_EQ(QJsonDocument::fromJson(status.out.toUtf8()).object(),
              (QJsonObject{{"version", "1.0"}, {"busy", 0}, {"reboot", 0}}));

    const CtlRun check = run({"check"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "A newer system version is available: 2.0 (installed: 1.0).\n");
    // Nothing is expected to listen on this loopback port. A failed check must leave standard
    // output empty, so that it cannot be read as "no update".
    const CtlRun checkUrl = run({"check", "http://127.0.0.1:9/nothing.json"});
    EXPECT_EQ(checkUrl.status, 1);
    EXPECT_EQ(checkUrl.out, "");

    const CtlRun installed = run({"installed", "tinya"});
    EXPECT_EQ(installed.out, "tinya 1.0\n");
    const CtlRun info = run({"info", "tinya"});
    EXPECT_TRUE(info.out.startsWith("Package: tinya\n")) << info.out.toStdString();

    // In these rows the service answers with an error, so the status is 1 and not the 2 of wrong
    // usage. A package name that looks like an option gets the same 9994 as an unknown package,
    // and a blank name counts as a missing parameter.
    const struct
    {
        QStringList arguments;
        const char *message;
    } refused[] = {
        {{"installed", "nosuchpackage"}, "nosuchpackage is not installed (err 9994)"},
        {{"info", "nosuchpackage"}, "no such package: nosuchpackage (err 9994)"},
        {{"info", "-oDir::Bin::dpkg=/bin/true"}, "err 9994"},
        {{"cancel", " "}, "a required parameter is missing or empty (err 9995)"},
        {{"call", "no_such_command"}, "the service has no command \"no_such_command\" (err 9972)"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CtlRun result = run(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.err.contains(c.message)) << result.err.toStdString();
    }
    // Cancelling succeeds although this test has started no upgrade.
    EXPECT_EQ(run({"cancel", "tinya"}).status, 0);
}

TEST_F(Ctl, Schedule)
{
    EXPECT_EQ(run({"schedule"}).out, "No upgrade schedule.\n");
    const QJsonObject schedule{{"hours", QJsonArray{3}}, {"mintes", QJsonArray{30}}};
    const CtlRun set = run({"schedule", "set", R"({"hours":[3],"mintes":[30]})"});
    EXPECT_EQ(set.status, 0) << set.err.toStdString();
    // Not run at 03:29 or 03:30, where "next" may move on during the test.
    const QString next = firstScheduledMinute(schedule, QDateTime::currentDateTime());
    EXPECT_EQ(set.out, "Upgrade schedule: {\"hours\":[3],\"mintes\":[30]}\nNext upgrade    : " + next + "\n");
    const CtlRun shown = run({"--json", "schedule", "show"});
    // With --json the answer is compact and on one line, unlike the indented form that "call"
    // prints.
    EXPECT_EQ(shown.out.count('\n'), 1);
    // The answer is the stored schedule with "next" added beside its own members.
    QJsonObject withNext = schedule;
    withNext.insert("next", next);
    EXPECT_EQ(QJsonDocument::fromJson(shown.out.toUtf8()).object(), withNext);
    EXPECT_TRUE(run({"status"}).out.endsWith("Next upgrade   : " + next + "\n"));

    // 30 February passes the check of the words, which would end in status 2, but no date ever
    // matches it, so the refusal comes with status 1.
    const CtlRun never = run({"schedule", "set", R"({"months":[2],"days":[30],"mintes":[0]})"});
    EXPECT_EQ(never.status, 1);
    EXPECT_TRUE(never.err.contains("no future moment")) << never.err.toStdString();
    // Clearing prints the same line as asking when nothing is stored.
    EXPECT_EQ(run({"schedule", "clear"}).out, "No upgrade schedule.\n");
    EXPECT_EQ(run({"schedule", "set", "[1]"}).status, 2);
    EXPECT_EQ(run({"schedule", "frobnicate"}).status, 2);
}

TEST_F(Ctl, RefusedSchedulesLeaveTheStoredOneAlone)
{
    ASSERT_EQ(run({"schedule", "set", R"({"months":[1],"days":[1],"hours":[3],"mintes":[30]})"}).status, 0);
    const QByteArray stored = YB2File::readAll(ScheduleFile);
    // An empty read here would make the comparisons in the loop pass without any schedule being
    // stored.
    ASSERT_FALSE(stored.isEmpty());
    // Status 2 marks schedules that are wrong in themselves; status 1 marks well-formed ones that
    // no calendar date matches, 30 February and 31 April.
    const struct
    {
        const char *schedule;
        int status;
        const char *message;
    } refused[] = {
        {R"({"weeks":[2]})", 2, "every minute"},
        {R"({"hours":[3]})", 2, "every minute"},
        {R"({"hours":[3],"mintes":[0,30]})", 2, "2 times in each hour"},
        {R"({"minutes":[30],"hours":[3]})", 2, "did you mean \"mintes\"?"},
        {R"({"weeks":[0],"mintes":[30]})", 2, "1 = Monday ... 7 = Sunday"},
        {R"({"hours":[24],"mintes":[30]})", 2, "out of range"},
        {R"({"hours":["3"],"mintes":[30]})", 2, "not a whole number"},
        {R"({"hours":3,"mintes":[30]})", 2, "must be a list"},
        {R"({})", 2, "schedule clear"},
        {R"({"months":[2],"days":[30],"mintes":[0]})", 1, "no future moment"},
        {R"({"months":[4],"days":[31],"hours":[1],"mintes":[0]})", 1, "stored schedule stays"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.schedule);
        const CtlRun result = run({"schedule", "set", c.schedule});
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.err.contains(c.message)) << result.err.toStdString();
        // Compared byte for byte after each refusal, so that even a rewrite with the same meaning
        // would be noticed.
        EXPECT_EQ(YB2File::readAll(ScheduleFile), stored);
    }
    // The counterpart of the refusals: without minutes this runs in every minute of the hour from
    // 04:00 on Tuesdays, and the option says that this is wanted.
    const CtlRun frequent = run({"schedule", "set", "--every-minute", R"({"weeks":[2],"hours":[4]})"});
    EXPECT_EQ(frequent.status, 0) << frequent.err.toStdString();
    // The new schedule replaces the old one as a whole; its months, days and minutes are gone
    // rather than merged.
    EXPECT_EQ(YB2File::readJsonObject(ScheduleFile), (QJsonObject{{"weeks", QJsonArray{2}}, {"hours", QJsonArray{4}}}));
}

TEST_F(Ctl, NextIsTheFirstMomentTheCalendarSearchFinds)
{
    const QDateTime now = QDateTime::currentDateTime();
    // Two hours ahead, which may fall on the next day: at 23:10 this gives hour 1, and the first
    // schedule then means 01:07 tomorrow.
    const QDateTime soon = now.addSecs(qint64{2} * 3600);
    // The schedules reach from minutes to months ahead and combine the members differently. Qt's
    // dayOfWeek() counts from 1 = Monday to 7 = Sunday, as "weeks" does. The minute two ahead
    // wraps at the hour: at 10:59 it is (59 + 2) % 60 = 1, so the next start is 11:01.
    const QJsonObject schedules[] = {
        QJsonObject{{"hours", QJsonArray{soon.time().hour()}}, {"mintes", QJsonArray{7}}},
        QJsonObject{{"weeks", QJsonArray{now.date().addDays(3).dayOfWeek()}}, {"hours", QJsonArray{0}}, {"mintes", QJsonArray{0}}},
        QJsonObject{{"months", QJsonArray{2}}, {"days", QJsonArray{28}}, {"hours", QJsonArray{1}}, {"mintes", QJsonArray{2}}},
        QJsonObject{{"months", QJsonArray{1}}, {"days", QJsonArray{1}}, {"hours", QJsonArray{0}}, {"mintes", QJsonArray{0}}},
        QJsonObject{{"days", QJsonArray{31}}, {"weeks", QJsonArray{5}}, {"hours", QJsonArray{23}}, {"mintes", QJsonArray{59}}},
        QJsonObject{{"mintes", QJsonArray{(now.time().minute() + 2) % 60}}},
        QJsonObject{{"weeks", QJsonArray{1, 3}}, {"hours", QJsonArray{12, 18}}, {"mintes", QJsonArray{15}}},
    };
    for (const QJsonObject &schedule : schedules) {
        const QString json = QString::fromUtf8(QJsonDocument(schedule).toJson(QJsonDocument::Compact));
        SCOPED_TRACE(json.toStdString());
        ASSERT_EQ(run({"schedule", "set", "--every-minute", json}).status, 0);
        // The minute may turn between the search and the service's answer.
        const QString before = firstScheduledMinute(schedule, QDateTime::currentDateTime());
        const CtlRun shown = run({"--json", "schedule", "show"});
        const QString after = firstScheduledMinute(schedule, QDateTime::currentDateTime());
        const QString next = QJsonDocument::fromJson(shown.out.toUtf8()).object().value("next").toString();
        // A missing "next" reads as an empty string, so an empty search result would match it and
        // hide the failure.
        ASSERT_FALSE(before.isEmpty());
        EXPECT_TRUE(next == before || next == after) << next.toStdString() << " searched " << before.toStdString();
    }
    EXPECT_EQ(run({"schedule", "clear"}).status, 0);
    // After clearing, the member is absent, not present with an empty value.
    EXPECT_FALSE(QJsonDocument::fromJson(run({"--json", "schedule"}).out.toUtf8()).object().contains("next"));
}

TEST_F(Ctl, CheckOfAnUnreadableDescriptionExitsOne)
{
    // Sets the installed version that the descriptions are compared with: 2.0 is newer, 1.0 is the
    // same.
    SandboxRepo::packagesAt("version-keva=1.0");
    const QByteArray description = R"({"latest":{"package":"version-keva","version":"2.0"}})";
    // One page for each outcome: a newer version, the installed version, an object that announces
    // nothing, and a page that does not exist. The one for the installed version names no package,
    // so the version alone must be enough.
    LoopbackServer server({{"/update.json", {"200 OK", "Content-Type: application/json\r\n", description}},
                           {"/current.json", {"200 OK", {}, R"({"latest":{"version":"1.0"}})"}},
                           {"/empty.json", {"200 OK", {}, "{}"}},
                           {"/missing.json", {"404 Not Found", "Content-Type: text/html\r\n", "<html>gone</html>"}}});
    // Reading can fail at three stages: connecting, the HTTP status and the content. Each must
    // give its own reason, so that the user can tell a dead server from a bad description.
    const struct
    {
        QString url;
        const char *why;
    } unreadable[] = {
        {"http://127.0.0.1:9/update.json", "fetch failed: Couldn't connect to server"},
        {server.url("/missing.json"), "the server answered HTTP status 404"},
        {server.url("/empty.json"), "announces no version"},
    };
    for (const auto &c : unreadable) {
        SCOPED_TRACE(c.url.toStdString());
        const CtlRun check = run({"check", c.url});
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.out, "");
        EXPECT_TRUE(check.err.startsWith("sysrenewctl: cannot read the update description at " + c.url + ": "))
            << check.err.toStdString();
        EXPECT_TRUE(check.err.contains(c.why)) << check.err.toStdString();
        // With --json the reason moves to the "error" member on standard output, while the exit
        // status stays 1.
        const CtlRun json = run({"--json", "check", c.url});
        EXPECT_EQ(json.status, 1);
        const QJsonObject answer = QJsonDocument::fromJson(json.out.toUtf8()).object();
        EXPECT_TRUE(answer.value("error").toString().contains(c.why)) << json.out.toStdString();
        // "update" is still present and 0, so a script that reads this member alone does not take
        // a failure for an update.
        EXPECT_EQ(answer.value("update"), 0);
    }

    const CtlRun newer = run({"check", server.url("/update.json")});
    EXPECT_EQ(newer.status, 0) << newer.err.toStdString();
    EXPECT_EQ(newer.out, "The update description announces system version 2.0 (installed: 1.0).\n");
    const CtlRun current = run({"check", server.url("/current.json")});
    EXPECT_EQ(current.status, 0) << current.err.toStdString();
    EXPECT_EQ(current.out, "The system is up to date: the update description announces 1.0, the version installed.\n");
}

TEST_F(Ctl, InstalledNamesWhatDpkgHolds)
{
    SandboxRepo::packagesAt("tinyb=1.0 confpkg=1.0");
    // Removing without purging keeps the configuration files, which leaves the package in dpkg's
    // "config-files" state.
    ASSERT_EQ(SandboxRepo::sh("dpkg --remove confpkg >/dev/null 2>&1"), 0);
    // Unpacking 1.1 over the installed 1.0 without configuring it leaves tinyb in the "unpacked"
    // state.
    ASSERT_EQ(SandboxRepo::sh("dpkg --unpack " + SandboxRepo::debFile("tinyb", "1.1") + " >/dev/null 2>&1"), 0);
    const struct
    {
        const char *package;
        const char *message;
    } cases[] = {
        {"tinyb", "tinyb is present but not fully installed: unpacked, not configured (err 9994)"},
        {"confpkg", "confpkg is not installed: it was removed and only its configuration files remain"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.package);
        const CtlRun installed = run({"installed", c.package});
        EXPECT_EQ(installed.status, 1);
        EXPECT_TRUE(installed.err.contains(c.message)) << installed.err.toStdString();
    }
    // Finishes the one package and purges the other, because the dpkg database is shared with the
    // tests that follow and they should not meet these half-way states.
    EXPECT_EQ(SandboxRepo::sh("dpkg --configure tinyb >/dev/null 2>&1 && dpkg --purge confpkg >/dev/null 2>&1"), 0);
}

TEST_F(Ctl, UpgradeFollowedWithoutATerminal)
{
    SandboxRepo::packagesAt("tinya=1.0 tinyb=1.0");
    // The repair's "dpkg --configure -a", slowed so that the client, which asks
    // every 500 ms, sees the repair however fast the machine is.
    const SlowProgram slowRepair("dpkg", 1000);
    // Without the slowed program in place the repair could pass between two polls, and the check
    // for its line would fail now and then.
    ASSERT_TRUE(slowRepair.inPlace());
    const CtlRun upgrade = run({"upgrade", "--follow"});
    EXPECT_EQ(upgrade.status, 0) << upgrade.err.toStdString();
    // Empty parts are skipped, so the final newline does not become the last line, which is
    // examined below.
    const QStringList lines = upgrade.out.split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.contains("upgrading packages: tinya")) << upgrade.out.toStdString();
    EXPECT_TRUE(lines.contains("repairing the package system")) << upgrade.out.toStdString();
    EXPECT_TRUE(lines.last().startsWith("Upgrade finished: system version ")) << upgrade.out.toStdString();
    // One line per change: no line twice in a row.
    for (int i = 1; i < lines.size(); ++i)
        EXPECT_NE(lines.at(i), lines.at(i - 1));

    // The pass above has upgraded the package, so it is set back to give the next pass something
    // to do.
    SandboxRepo::packagesAt("tinya=1.0");
    // Without --follow and without a terminal the client returns at once. The hint repeats the
    // --socket given, so that the printed command reaches the same service.
    EXPECT_EQ(run({"upgrade"}).out,
              "Upgrade started; follow with: sysrenewctl --socket " + service.socketPath() + " upgrade --follow\n");
}

TEST_F(Ctl, UpgradeOnATerminalDrawsABar)
{
    // Enough packages that the overall rate is seen between 0 and 100.
    SandboxRepo::packagesAt("tinya=1.0 manypkg01=1.0 manypkg02=1.0 manypkg03=1.0 manypkg04=1.0 manypkg05=1.0");
    // "script" runs the client on a pseudo-terminal and records what it drew.
    QProcess terminal;
    // -e makes "script" exit with the status of the client, without which the check of the exit
    // code would say nothing about it. -q leaves out the start and end messages, and -O names the
    // file that receives the output. No --follow is given: on a terminal the client follows by
    // itself.
    terminal.start("script", {"-q", "-e", "-O", "/tmp/ctl-terminal.log", "-c",
                              QString(SYSRENEWCTL_BINARY) + " --socket " + service.socketPath() + " upgrade"});
    // Ten minutes instead of Qt's default of 30 seconds, as the client stays until the whole pass
    // has ended.
    ASSERT_TRUE(terminal.waitForFinished(600000));
    EXPECT_EQ(terminal.exitCode(), 0);
    const QByteArray drawn = YB2File::readAll("/tmp/ctl-terminal.log");
    // A carriage return followed by the bracket shows that the bar is redrawn at the start of its
    // line, and "##" that it was drawn at least partly filled.
    EXPECT_TRUE(drawn.contains("\r[")) << drawn.constData();
    EXPECT_TRUE(drawn.contains("##")) << drawn.constData();
    // The shortened name matches whichever of the numbered packages was on screen when the line
    // was drawn.
    EXPECT_TRUE(drawn.contains("upgrading packages: manypkg0")) << drawn.constData();
    EXPECT_TRUE(drawn.contains("Upgrade finished: system version")) << drawn.constData();
}
