// When a deferred pass is tried again, when its moment is given up, and which
// deferrals begin a new one (the event log gets one row each).
#include "hxdeferral.h"

#include <limits>

#include <gtest/gtest.h>

using namespace std::chrono;
using Due = HXDeferral::Due;

namespace {

const HXDeferral::Clock::time_point Start{hours(1)};

} // namespace

TEST(HXDeferral, ScheduledTriesUntilTheWindowEndsThenGivesUp)
{
    HXDeferral deferral;
    EXPECT_EQ(deferral.due(Start), Due::Nothing);
    EXPECT_TRUE(deferral.defer("storage busy", true, Start, minutes(30), minutes(10)));
    EXPECT_EQ(deferral.reason(), "storage busy");
    EXPECT_EQ(deferral.due(Start + minutes(9)), Due::Nothing);
    EXPECT_EQ(deferral.due(Start + minutes(10)), Due::Retry);
    // Told once; the engine may be busy, and is not asked again at once.
    EXPECT_EQ(deferral.due(Start + minutes(10)), Due::Nothing);

    deferral.passStarting();
    EXPECT_EQ(deferral.reason(), "");
    EXPECT_FALSE(deferral.defer("on battery", true, Start + minutes(11), minutes(30), minutes(10)));
    EXPECT_EQ(deferral.reason(), "on battery");
    EXPECT_EQ(deferral.due(Start + minutes(21)), Due::Retry);
    EXPECT_FALSE(deferral.defer("on battery", true, Start + minutes(22), minutes(30), minutes(10)));
    // The window counts from the first deferral, not from the last try.
    EXPECT_EQ(deferral.due(Start + minutes(30)), Due::GiveUp);
    EXPECT_EQ(deferral.giveUp(), "on battery");
    EXPECT_EQ(deferral.reason(), "");
    EXPECT_EQ(deferral.due(Start + minutes(40)), Due::Nothing);

    // The next scheduled moment begins a deferral of its own.
    EXPECT_TRUE(deferral.defer("storage busy", true, Start + hours(24), minutes(30), minutes(10)));
}

// A moment that comes when an earlier one's window is over is not a further
// try of it: the engine gives that one up first, so this one begins its own.
TEST(HXDeferral, AMomentAfterTheWindowBeginsADeferralOfItsOwn)
{
    HXDeferral deferral;
    EXPECT_FALSE(deferral.windowOver(Start));
    EXPECT_TRUE(deferral.defer("storage busy", true, Start, minutes(120), minutes(10)));
    EXPECT_FALSE(deferral.windowOver(Start + minutes(60)));
    EXPECT_FALSE(deferral.defer("storage busy", true, Start + minutes(60), minutes(120), minutes(10)))
        << "within the window, a further try";
    EXPECT_TRUE(deferral.windowOver(Start + minutes(120)));
    EXPECT_EQ(deferral.giveUp(), "storage busy");
    EXPECT_FALSE(deferral.windowOver(Start + minutes(120)));
    EXPECT_TRUE(deferral.defer("storage busy", true, Start + minutes(120), minutes(120), minutes(10)));
    EXPECT_EQ(deferral.due(Start + minutes(130)), Due::Retry);
    EXPECT_EQ(deferral.due(Start + minutes(239)), Due::Retry);
    EXPECT_EQ(deferral.due(Start + minutes(240)), Due::GiveUp);
    // A requested pass has no window to be over.
    HXDeferral requested;
    EXPECT_TRUE(requested.defer("on battery", false, Start, minutes(120), minutes(10)));
    EXPECT_FALSE(requested.windowOver(Start + hours(5)));
}

TEST(HXDeferral, GivingUpEndsOnlyAScheduledDeferralAndOnlyOnce)
{
    HXDeferral deferral;
    EXPECT_EQ(deferral.giveUp(), "");
    EXPECT_TRUE(deferral.defer("on battery", false, Start, minutes(120), minutes(10)));
    EXPECT_EQ(deferral.giveUp(), "");
    EXPECT_EQ(deferral.reason(), "on battery");
    deferral.passStarting();
    EXPECT_TRUE(deferral.defer("storage busy", true, Start, minutes(120), minutes(10)));
    EXPECT_EQ(deferral.giveUp(), "storage busy");
    // The window's end, seen a moment before the schedule was removed, ends nothing more.
    EXPECT_EQ(deferral.giveUp(), "");
    EXPECT_EQ(deferral.reason(), "");
    EXPECT_EQ(deferral.due(Start + minutes(10)), Due::Nothing);
    EXPECT_EQ(deferral.due(Start + hours(3)), Due::Nothing);
}

TEST(HXDeferral, TheLongestWindowIsNeverOver)
{
    HXDeferral deferral;
    EXPECT_TRUE(deferral.defer("on battery", true, Start, minutes(std::numeric_limits<int>::max()), minutes(10)));
    EXPECT_EQ(deferral.due(Start + hours(24 * 365 * 200)), Due::Retry);
}

TEST(HXDeferral, RequestedPassesAreNotRetriedAndEachBeginsADeferral)
{
    HXDeferral deferral;
    EXPECT_TRUE(deferral.defer("on battery", false, Start, minutes(120), minutes(10)));
    EXPECT_EQ(deferral.reason(), "on battery");
    EXPECT_EQ(deferral.due(Start + hours(3)), Due::Nothing);
    deferral.passStarting();
    EXPECT_TRUE(deferral.defer("on battery", false, Start + minutes(1), minutes(120), minutes(10)));
}

TEST(HXDeferral, APassThatGoesOnEndsTheDeferral)
{
    HXDeferral deferral;
    EXPECT_TRUE(deferral.defer("storage busy", true, Start, minutes(120), minutes(10)));
    deferral.passStarting();
    deferral.clear();
    EXPECT_EQ(deferral.due(Start + minutes(10)), Due::Nothing);
    EXPECT_EQ(deferral.due(Start + hours(3)), Due::Nothing);
    EXPECT_TRUE(deferral.defer("storage busy", true, Start + hours(4), minutes(120), minutes(10)));
}

TEST(HXDeferral, ANoughtWindowGivesUpAtOnce)
{
    HXDeferral deferral;
    EXPECT_TRUE(deferral.defer("storage busy", true, Start, minutes(0), minutes(10)));
    EXPECT_EQ(deferral.due(Start), Due::GiveUp);
}
