// The pass's own count of what dpkg holds, its rate that never falls, and the
// summary of the pass that ended.
#include "hxpassprogress.h"

#include <QJsonArray>

#include <thread>

#include <gtest/gtest.h>

namespace {

// The action is the same in each record, so the tests differ only in package and version.
K6QueueRecord record(const char *package, const char *version)
{
    return K6QueueRecord::fromJson(QJsonObject{{"package", package}, {"version", version}, {"action", 2}});
}

// One row of dpkg's package list as noteInstalled() takes it. The status is dpkg's two letters,
// wanted state first: "ii" is installed, "iF" is half-configured.
QJsonObject listed(const char *package, const char *status, const char *version)
{
    return QJsonObject{{"package", package}, {"status", status}, {"version", version}};
}

// chaina's new version needs chainz's, listed after it; tinya stands alone.
void queueOfThree(HXPassProgress &progress)
{
    // begin() clears the queue of the pass before, so it has to come before setQueue(). The
    // indexes used by the tests follow this order: 0 is chaina, 1 tinya, 2 chainz.
    progress.begin();
    progress.setQueue({record("chaina", "1.1"), record("tinya", "1.1"), record("chainz", "1.1")});
}

} // namespace

TEST(HXPassProgress, ADependencyInstalledByAnotherCommandCountsAsDone)
{
    HXPassProgress progress;
    queueOfThree(progress);
    EXPECT_EQ(progress.pending(), (QStringList{"chaina", "tinya", "chainz"}));
    // "chainz:amd64" must match the queued "chainz" despite its architecture suffix. tinya is
    // installed, but at 1.0 and not at the queued 1.1, so it stays pending.
    progress.noteInstalled({listed("chaina", "ii", "1.1"), listed("tinya", "ii", "1.0"),
                            listed("chainz:amd64", "ii", "1.1")});
    EXPECT_EQ(progress.done(), 2);
    EXPECT_EQ(progress.total(), 3);
    EXPECT_EQ(progress.pending(), QStringList{"tinya"});
    QJsonObject answer;
    progress.addTo(answer, false);
    EXPECT_EQ(answer.value("done"), 2);
    EXPECT_EQ(answer.value("total"), 3);
}

TEST(HXPassProgress, APackageHalfConfiguredOrAtAnotherVersionIsNotDone)
{
    HXPassProgress progress;
    queueOfThree(progress);
    // Each row fails one condition: chaina has the right version but the wrong state, chainz the
    // right state but version 1.2, and even a newer version than the queued one does not count.
    progress.noteInstalled({listed("chaina", "iF", "1.1"), listed("chainz", "ii", "1.2")});
    EXPECT_EQ(progress.done(), 0);
}

TEST(HXPassProgress, TheRateCountsWhatDpkgHoldsAndNeverFalls)
{
    HXPassProgress progress;
    queueOfThree(progress);
    EXPECT_DOUBLE_EQ(progress.rate(-1, 0, false), 0);
    // Each of the three records is worth a third of the pass, so 60 percent of the first is 60 / 3
    // = 20.
    EXPECT_DOUBLE_EQ(progress.rate(0, 60, false), 20);
    // chaina's command brought chainz along: two of three are there.
    progress.noteInstalled({listed("chaina", "ii", "1.1"), listed("chainz", "ii", "1.1")});
    progress.markHandled(0);
    // Two records of three are dealt with, 200 / 3. The 100 percent of index 0 adds nothing, as
    // that record is already counted.
    EXPECT_NEAR(progress.rate(0, 100, false), 200.0 / 3, 1e-9);
    // The index moves on before the next command's rate starts from 0.
    EXPECT_NEAR(progress.rate(1, 0, false), 200.0 / 3, 1e-9);
    // A figure read against an older state is reported as the one before.
    progress.noteInstalled({listed("chainz", "ii", "1.0")});
    EXPECT_NEAR(progress.rate(1, 0, false), 200.0 / 3, 1e-9);
    progress.markHandled(1);
    progress.markHandled(2);
    EXPECT_DOUBLE_EQ(progress.rate(-1, 0, false), 100);
    EXPECT_DOUBLE_EQ(progress.rate(-1, 0, true), 100);
}

TEST(HXPassProgress, ADownloadFirstIsTheFirstTenthAndABatchRunLiftsTheRecords)
{
    HXPassProgress progress;
    queueOfThree(progress);
    // The last argument is the download's percentage, scaled to a tenth of the pass: 50 gives 5,
    // 100 gives 10.
    EXPECT_DOUBLE_EQ(progress.rate(-1, 0, false, 0, 50), 5);
    EXPECT_DOUBLE_EQ(progress.rate(-1, 0, false, 0, 100), 10);
    // The download is over: the records fill the other nine tenths.
    EXPECT_DOUBLE_EQ(progress.rate(-1, 0, false), 10);
    // A batch run's share of the pass, before any record is handed out.
    EXPECT_DOUBLE_EQ(progress.rate(-1, 0, false, 50), 55);
    // By itself a share of 20 would give 10 + 0.9 * 20 = 28, which is below the 55 already
    // reported.
    EXPECT_DOUBLE_EQ(progress.rate(-1, 0, false, 20), 55) << "a smaller share read later does not pull it back";
    for (int index = 0; index < 3; ++index)
        progress.markHandled(index);
    EXPECT_DOUBLE_EQ(progress.rate(-1, 0, false), 100);
}

TEST(HXPassProgress, AFailedPackageCountsAsDealtWithButNotAsDone)
{
    HXPassProgress progress;
    queueOfThree(progress);
    for (int index = 0; index < 3; ++index)
        progress.markHandled(index);
    // Handled and done are kept apart: the rate is full because all three were handled, while
    // done() counts tinya alone.
    progress.markDone(1);
    EXPECT_DOUBLE_EQ(progress.rate(-1, 0, false), 100);
    EXPECT_EQ(progress.done(), 1);
}

TEST(HXPassProgress, TheNextPassStartsFromNothing)
{
    HXPassProgress progress;
    queueOfThree(progress);
    progress.markDone(0);
    // One record of three is a rate of about 33.3, enough to show below that the next pass does
    // not start from it.
    EXPECT_GT(progress.rate(0, 100, false), 30);
    progress.end();
    EXPECT_FALSE(progress.running());
    progress.begin();
    EXPECT_TRUE(progress.running());
    // The rule that the rate never falls holds within one pass; a new one must be able to start at
    // 0 again.
    EXPECT_DOUBLE_EQ(progress.rate(-1, 0, false), 0);
    EXPECT_EQ(progress.total(), 0);
    QJsonObject answer;
    progress.addTo(answer, false);
    EXPECT_TRUE(answer.isEmpty()) << "the repair runs before apt lists the pass's packages: nothing to count yet";
    progress.setQueue({});
    progress.addTo(answer, false);
    EXPECT_EQ(answer, (QJsonObject{{"done", 0}, {"total", 0}})) << "a pass with nothing to upgrade";
}

TEST(HXPassProgress, TheEndedPassShowsOnlyWhileParked)
{
    HXPassProgress progress;
    QJsonObject answer;
    progress.addTo(answer, true);
    EXPECT_TRUE(answer.isEmpty()) << "no pass has ended yet";

    // Set before begin(), and still there in the answer below, so begin() must not clear the id.
    progress.setPass(7);
    queueOfThree(progress);
    progress.markDone(0);
    answer = QJsonObject();
    progress.addTo(answer, false);
    EXPECT_EQ(answer, (QJsonObject{{"pass", 7}, {"done", 1}, {"total", 3}}));
    progress.end();
    progress.setPass(-1);
    // Called after end(), yet "last" below still carries 1 of 3: the counts have to outlive the
    // end of the pass.
    progress.setLast(7, "partial", "2026-12-16T10:00:00+00:00");

    answer = QJsonObject();
    progress.addTo(answer, true);
    EXPECT_EQ(answer.value("last"), (QJsonObject{{"pass", 7},
                                                 {"outcome", "partial"},
                                                 {"end", "2026-12-16T10:00:00+00:00"},
                                                 {"done", 1},
                                                 {"total", 3}}));
    answer = QJsonObject();
    progress.addTo(answer, false);
    EXPECT_TRUE(answer.isEmpty()) << "between the pass and parking: no pass runs and it is not parked yet";

    progress.setLast(-1, "succeeded", "2026-12-16T11:00:00+00:00");
    answer = QJsonObject();
    progress.addTo(answer, true);
    EXPECT_FALSE(answer.value("last").toObject().contains("pass")) << "without a history there is no id";
}

TEST(HXPassProgress, ReadersOnAnotherThreadSeeWholeStates)
{
    HXPassProgress progress;
    queueOfThree(progress);
    std::thread worker([&progress] {
        for (int round = 0; round < 200; ++round) {
            // chaina switches between its old and its new version, so the number of packages held
            // goes up and down while the other thread asks for a rate that may not.
            progress.noteInstalled({listed("chaina", "ii", round % 2 ? "1.1" : "1.0")});
            progress.markHandled(round % 3);
        }
    });
    double before = 0;
    for (int poll = 0; poll < 200; ++poll) {
        // The percentage drops from 99 to 0 at poll 100, and the index returns to 0 every third
        // poll, so the figures passed in fall many times.
        const double rate = progress.rate(poll % 3, poll % 100, false);
        // EXPECT and not ASSERT: leaving the test here would destroy the worker thread before it
        // is joined and terminate the program.
        EXPECT_GE(rate, before);
        before = rate;
        QJsonObject answer;
        progress.addTo(answer, false);
        EXPECT_EQ(answer.value("total"), 3);
    }
    worker.join();
}
