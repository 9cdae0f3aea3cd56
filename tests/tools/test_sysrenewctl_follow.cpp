// The follow display's count of the pass's packages, from upgrade_progress
// answers of a service that counts them and of one that does not.
#include "ctlpassfollower.h"

#include <gtest/gtest.h>

namespace {

// "done" and "total" make the count, here 37/159; "packagerate" is the current package's own
// percentage, apart from the pass's "rate".
const QJsonObject Counted{{"state", 11},        {"rate", 23.27},   {"reboot", 0}, {"package", "chaina"},
                          {"packagerate", 40}, {"done", 37},      {"total", 159}, {"pass", 12}};
// The same answer without "done", "total" and "pass".
const QJsonObject Older{{"state", 11}, {"rate", 23.27}, {"reboot", 0}, {"package", "chaina"}, {"packagerate", 40}};

} // namespace

TEST(SysrenewctlFollow, TheCountStandsBesideTheBar)
{
    EXPECT_EQ(CtlPassFollower::packageCount(Counted), "37/159 packages");
    // The frame shows the rate of 23.27 as 23%, then the count, two spaces and the words for the
    // state.
    const QString frame = CtlPassFollower::bar(23.27, CtlPassFollower::packageCount(Counted) + "  "
                                                          + CtlPassFollower::stateWords(Counted, QString(), true));
    EXPECT_TRUE(frame.endsWith("]  23%  37/159 packages  upgrading packages: chaina 40%")) << frame.toStdString();
}

TEST(SysrenewctlFollow, AnOlderServiceShowsNoCount)
{
    EXPECT_EQ(CtlPassFollower::packageCount(Older), QString());
    QJsonObject text = Counted;
    // "total" is still a number here, so one unusable half is enough to drop the whole count.
    text.insert("done", "37");
    EXPECT_EQ(CtlPassFollower::packageCount(text), QString()) << "a count that is no number is not shown";
}

TEST(SysrenewctlFollow, NothingDoneYetIsCountedAsSuch)
{
    QJsonObject start = Counted;
    // A zero must be told from a missing value: the first gives "0/159 packages", the second an
    // empty string.
    start.insert("done", 0);
    EXPECT_EQ(CtlPassFollower::packageCount(start), "0/159 packages");
}
