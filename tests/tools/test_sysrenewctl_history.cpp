// How sysrenewctl writes the pass records of upgrade_history, and the command
// line of its history command.
#include "ctlcommandline.h"
#include "ctlhistory.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

const QJsonObject Upgraded{{"package", "tinya"}, {"before", "1.0"}, {"after", "1.1"}, {"outcome", "upgraded"}};
// The message spans two lines, so the tests can see what becomes of its line break.
const QJsonObject Failed{{"package", "failpost"},
                         {"before", "1.0"},
                         {"after", "1.1"},
                         {"outcome", "failed"},
                         {"reason", "maintainer-script"},
                         {"message", "failpost's post-installation script\nfailed with exit status 1"}};

// The counts agree with the package list, one upgraded and one failed; the two unchanged packages
// are counted but not listed.
QJsonObject passRecord()
{
    return QJsonObject{{"id", 7},      {"trigger", "scheduled"}, {"start", "2026-12-16T06:10:00+01:00"},
                       {"end", "2026-12-16T06:12:31+01:00"},     {"outcome", "partial"},
                       {"upgraded", 1}, {"failed", 1},           {"skipped", 0},
                       {"unchanged", 2}, {"packages", QJsonArray{Upgraded, Failed}}};
}

} // namespace

TEST(CtlHistory, OneLinePerPass)
{
    // The id is right-aligned in four columns, so 7 is preceded by three spaces.
    EXPECT_EQ(CtlHistory::passLine(passRecord()),
              "   7  2026-12-16T06:10:00+01:00  scheduled  partial  upgraded 1, failed 1, skipped 0, unchanged 2\n");
}

TEST(CtlHistory, PackagesWithTheirVersionsAndReasons)
{
    EXPECT_EQ(CtlHistory::packageLine(Upgraded), "  tinya 1.0 -> 1.1  upgraded\n");
    // The reason gets a line of its own, indented further, and the message's line break becomes a
    // space, so that one failure never takes more than these two lines.
    EXPECT_EQ(CtlHistory::packageLine(Failed), "  failpost 1.0 -> 1.1  failed\n"
                                               "    maintainer-script: failpost's post-installation script failed "
                                               "with exit status 1\n");
    // An empty "before" means that the package was not installed, and is written as "(none)".
    const QJsonObject fresh{{"package", "tinyc"}, {"before", ""}, {"after", "1.0"}, {"outcome", "upgraded"}};
    EXPECT_EQ(CtlHistory::packageLine(fresh), "  tinyc (none) -> 1.0  upgraded\n");
    // A reason without a message stands alone, with no colon after it.
    const QJsonObject held{{"package", "tinyb"}, {"before", "1.0"}, {"after", "1.0"}, {"outcome", "skipped"},
                           {"reason", "rules"}};
    EXPECT_EQ(CtlHistory::packageLine(held), "  tinyb 1.0 -> 1.0  skipped\n    rules\n");
}

TEST(CtlHistory, StatusNamesTheLastPassAndItsFailures)
{
    // Only failures are listed under the pass; the upgraded tinya does not appear.
    EXPECT_EQ(CtlHistory::lastPassLines(passRecord()),
              "Last pass      : partial (scheduled, ended 2026-12-16T06:12:31+01:00)\n"
              "  failed: failpost 1.0 -> 1.1 failed maintainer-script: failpost's post-installation script failed "
              "with exit status 1\n");
    // A running pass has no "end", so the line falls back to the start time and says "started" in
    // place of "ended". With no failed package in the list, nothing follows it.
    QJsonObject running = passRecord();
    running.remove("end");
    running.insert("outcome", "running");
    running.insert("packages", QJsonArray{Upgraded});
    EXPECT_EQ(CtlHistory::lastPassLines(running), "Last pass      : running (scheduled, started 2026-12-16T06:10:00+01:00)\n");
}

TEST(CtlHistory, TheCommandLineTakesALimitOrAPass)
{
    CtlCommandLine line = parseCtlCommandLine({"sysrenewctl", "history", "--limit", "3"});
    EXPECT_TRUE(line.error.isEmpty()) << line.error.toStdString();
    EXPECT_EQ(line.limit, 3);
    // limitGiven records that the option was present, separately from its value.
    EXPECT_TRUE(line.limitGiven);
    // Options may also follow the command's argument. The pass id stays a string in "arguments".
    line = parseCtlCommandLine({"sysrenewctl", "history", "12", "--json"});
    EXPECT_TRUE(line.error.isEmpty()) << line.error.toStdString();
    EXPECT_EQ(line.arguments, QStringList{"12"});
    EXPECT_TRUE(line.json);
    // A pass is named by one positive number: a word, zero and a second argument are each refused
    // with an error text.
    EXPECT_FALSE(parseCtlCommandLine({"sysrenewctl", "history", "last"}).error.isEmpty());
    EXPECT_FALSE(parseCtlCommandLine({"sysrenewctl", "history", "0"}).error.isEmpty());
    EXPECT_FALSE(parseCtlCommandLine({"sysrenewctl", "history", "1", "2"}).error.isEmpty());
}
