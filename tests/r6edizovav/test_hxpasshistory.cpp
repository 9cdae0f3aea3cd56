// The pass history on real SQLite files: what a pass record reads back as, the
// newest-first listing, a database made before the history existed, passes cut
// short, and the event log writing beside it from its own thread.
#include "helpers/eventlogrows.h"
#include "hxlogger.h"
#include "hxpasshistory.h"
#include "yb2core/yb2dbsqlite.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <thread>

#include <gtest/gtest.h>

namespace {

// Both paths start with ":/", so the scripts come from the Qt resources built into the test. The
// same pair goes to HXLogger and to HXPassHistory, which is what lets either one make the file.
const QString Creator = QStringLiteral(":/hxlogger/creator.sql");
const QString Engine = QStringLiteral(":/hxlogger/engine.sql");

// One shape serves both ways: it is what addPackage and finishPackage are given and what pass() is
// expected to list. Reason and message become keys only when they are not empty, so comparing
// whole objects also proves that a key is absent.
QJsonObject entry(const QString &package, const QString &before, const QString &after, const QString &outcome,
                  const QString &reason = QString(), const QString &message = QString())
{
    QJsonObject result{{"package", package}, {"before", before}, {"after", after}, {"outcome", outcome}};
    if (!reason.isEmpty())
        result.insert("reason", reason);
    if (!message.isEmpty())
        result.insert("message", message);
    return result;
}

// Wants whole seconds and an explicit offset: "2026-12-16T10:00:00+00:00" matches, the same text
// without "+00:00" does not. A missing key turns into an empty string and fails too. Only digits
// are checked, not ranges, so a month 99 would pass.
bool isLocalIsoTime(const QJsonValue &value)
{
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d([+-]\\d\\d:\\d\\d|Z)$"));
    return form.match(value.toString()).hasMatch();
}

} // namespace

TEST(HXPassHistory, OutcomeFollowsTheCommands)
{
    // The first count is commands that succeeded, the second commands that failed. Two zeros are a
    // result of their own, "nothing", and not a success.
    EXPECT_EQ(HXPassHistory::outcomeOf(0, 0), "nothing");
    EXPECT_EQ(HXPassHistory::outcomeOf(3, 0), "succeeded");
    EXPECT_EQ(HXPassHistory::outcomeOf(0, 2), "failed");
    EXPECT_EQ(HXPassHistory::outcomeOf(1, 1), "partial");
}

TEST(HXPassHistory, APassReadsBackInTheOrderItRan)
{
    // Declared before the history, so it is destroyed after it: the directory is removed only once
    // the object using the database in it is gone.
    QTemporaryDir dir;
    const QString dbFile = dir.filePath("kevalog.db");
    HXPassHistory history;
    history.setStorage(dbFile, Creator, Engine);
    EXPECT_FALSE(QFile::exists(dbFile)) << "nothing is made before the first pass";

    const qint64 id = history.beginPass("requested");
    // An assertion that ends the test, because all calls below hang on this id. A negative id is
    // the answer when no pass can be recorded, as the tests of stop() and of the empty file name
    // show.
    ASSERT_GT(id, 0);
    const qint64 first = history.beginPackage(id, "tinya", "1.0");
    // Read in the middle of the pass: a package that was begun is already listed as "running", and
    // the "end" key is absent rather than empty.
    QJsonObject running = history.pass(id);
    EXPECT_EQ(running.value("outcome"), "running");
    EXPECT_FALSE(running.contains("end"));
    EXPECT_EQ(running.value("packages").toArray().at(0).toObject().value("outcome"), "running");

    // Reason and message are handed over here on purpose although the upgrade succeeded. The entry
    // read back below must be without both, while the skipped and the failed package keep theirs.
    history.finishPackage(first, entry("tinya", "1.0", "1.1", "upgraded", "unknown", "not kept: it succeeded"));
    history.addPackage(id, entry("tinyc", "2.0", "2.0", "skipped", "rules", "held back"));
    history.addPackage(id, entry("tinyd", "3.0", "3.0", "unchanged"));
    // Begun after two packages that were added in one step, so it must be listed last, at index 3.
    // Both ways of recording share one order.
    const qint64 last = history.beginPackage(id, "tinyb", "1.0");
    history.finishPackage(last, entry("tinyb", "1.0", "1.1", "failed", "maintainer-script",
                                      "tinyb's post-installation script failed with exit status 1"));
    history.endPass(id, false);

    const QJsonObject record = history.pass(id);
    EXPECT_EQ(record.value("id").toInt(), id);
    EXPECT_EQ(record.value("trigger"), "requested");
    // One upgraded and one failed package give "partial", as outcomeOf(1, 1) does. The skipped and
    // the unchanged one have counts of their own and do not change the outcome.
    EXPECT_EQ(record.value("outcome"), "partial");
    EXPECT_TRUE(isLocalIsoTime(record.value("start"))) << record.value("start").toString().toStdString();
    EXPECT_TRUE(isLocalIsoTime(record.value("end"))) << record.value("end").toString().toStdString();
    EXPECT_EQ(record.value("upgraded").toInt(), 1);
    EXPECT_EQ(record.value("failed").toInt(), 1);
    EXPECT_EQ(record.value("skipped").toInt(), 1);
    EXPECT_EQ(record.value("unchanged").toInt(), 1);
    const QJsonArray packages = record.value("packages").toArray();
    ASSERT_EQ(packages.size(), 4);
    EXPECT_EQ(packages.at(0).toObject(), entry("tinya", "1.0", "1.1", "upgraded"));
    EXPECT_EQ(packages.at(1).toObject(), entry("tinyc", "2.0", "2.0", "skipped", "rules", "held back"));
    EXPECT_EQ(packages.at(2).toObject(), entry("tinyd", "3.0", "3.0", "unchanged"));
    EXPECT_EQ(packages.at(3).toObject(),
              entry("tinyb", "1.0", "1.1", "failed", "maintainer-script",
                    "tinyb's post-installation script failed with exit status 1"));

    EXPECT_TRUE(history.pass(id + 1).isEmpty());
    // Counts commands, not packages: of the four entries only the upgraded one and the failed one
    // are expected here, under the names "succeeded" and "failed".
    const QMap<QString, qint64> commands = history.commandCounts();
    EXPECT_EQ(commands.value("succeeded"), 1);
    EXPECT_EQ(commands.value("failed"), 1);
}

TEST(HXPassHistory, PassesComeNewestFirstUpToTheLimit)
{
    QTemporaryDir dir;
    HXPassHistory history;
    history.setStorage(dir.filePath("kevalog.db"), Creator, Engine);
    // Asked before any pass was begun, the listing is empty and not an error.
    EXPECT_TRUE(history.passes(10).isEmpty());
    QList<qint64> ids;
    // These passes get no packages, so each must end as "nothing"; passCounts() below relies on
    // that for its 3.
    for (const QString trigger : {"scheduled", "requested", "preinstall"}) {
        ids.append(history.beginPass(trigger));
        history.endPass(ids.last(), false);
    }
    EXPECT_LT(ids.at(0), ids.at(1));
    EXPECT_LT(ids.at(1), ids.at(2));

    const QList<QJsonObject> two = history.passes(2);
    ASSERT_EQ(two.size(), 2);
    EXPECT_EQ(two.at(0).value("id").toInt(), ids.at(2));
    EXPECT_EQ(two.at(0).value("trigger"), "preinstall");
    EXPECT_EQ(two.at(0).value("outcome"), "nothing");
    // The listing gives the pass alone; its packages are read with pass(id).
    EXPECT_FALSE(two.at(0).contains("packages"));
    EXPECT_EQ(two.at(1).value("id").toInt(), ids.at(1));
    EXPECT_EQ(history.passes(1000).size(), 3);
    EXPECT_TRUE(history.passes(0).isEmpty());
    EXPECT_EQ(history.passCounts().value("nothing"), 3);
}

TEST(HXPassHistory, ADatabaseFromBeforeTheHistoryGetsItsTablesAndKeepsItsRows)
{
    QTemporaryDir dir;
    const QString dbFile = dir.filePath("kevalog.db");
    {
        // Makes the file with the older creator script, and is destroyed at the end of the block,
        // before the history uses the same file.
        HXLogger logger;
        logger.setStorage(dbFile, QStringLiteral(SYSRENEW_TEST_DATA "/kevalog-creator-before-history.sql"), Engine);
        logger.write("Information", "Upgrade: tinya", "", "", "", "");
        logger.write("Error", "Upgrade: tinyb", "", "", "", "");
        // The logger writes from a thread of its own, so both rows must be flushed before the file
        // is read directly.
        logger.flush();
    }
    const QList<QJsonObject> configuration = eventLogRows(dbFile, "SYS_Configure");
    // The rows are compared with a later reading below; were they empty here, that comparison
    // would prove nothing.
    ASSERT_FALSE(configuration.isEmpty());
    ASSERT_TRUE(eventLogRows(dbFile, "UPGRADEPASS").isEmpty());

    HXPassHistory history;
    history.setStorage(dbFile, Creator, Engine);
    const qint64 id = history.beginPass("scheduled");
    history.addPackage(id, entry("tinya", "1.0", "1.1", "upgraded"));
    history.endPass(id, false);
    EXPECT_EQ(history.pass(id).value("outcome"), "succeeded");

    const QList<QJsonObject> events = eventLogRows(dbFile);
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events.at(0).value("eventdes"), "Upgrade: tinya");
    EXPECT_EQ(events.at(1).value("eventdes"), "Upgrade: tinyb");
    // Unchanged rows show that adding the tables did not run the creator's inserts a second time.
    EXPECT_EQ(eventLogRows(dbFile, "SYS_Configure"), configuration);
    EXPECT_EQ(eventLogRows(dbFile, "UPGRADEPACKAGE").size(), 1);
}

TEST(HXPassHistory, APassWithoutAnEndIsStoppedAtTheNextOpen)
{
    QTemporaryDir dir;
    const QString dbFile = dir.filePath("kevalog.db");
    // Kept outside the block because the id has to outlive the history that gave it.
    qint64 id = -1;
    {
        // Leaves the block without endPass(), with tinya upgraded and tinyb begun but never
        // finished: the state a pass cut short leaves behind.
        HXPassHistory cut;
        cut.setStorage(dbFile, Creator, Engine);
        id = cut.beginPass("requested");
        cut.addPackage(id, entry("tinya", "1.0", "1.1", "upgraded"));
        cut.beginPackage(id, "tinyb", "1.0");
    }
    HXPassHistory history;
    history.setStorage(dbFile, Creator, Engine);
    const QJsonObject record = history.pass(id);
    // The counts below are one upgraded and one failed, which would make "partial" for a pass that
    // ended by itself. Being cut short takes precedence.
    EXPECT_EQ(record.value("outcome"), "stopped");
    EXPECT_TRUE(isLocalIsoTime(record.value("end")));
    EXPECT_EQ(record.value("upgraded").toInt(), 1);
    EXPECT_EQ(record.value("failed").toInt(), 1);
    const QJsonObject inFlight = record.value("packages").toArray().at(1).toObject();
    EXPECT_EQ(inFlight.value("package"), "tinyb");
    EXPECT_EQ(inFlight.value("before"), "1.0");
    EXPECT_EQ(inFlight.value("outcome"), "failed");
    // The package in flight is closed as failed with a reason and a message of its own, though
    // nobody called finishPackage() for it.
    EXPECT_EQ(inFlight.value("reason"), "interrupted");
    EXPECT_FALSE(inFlight.value("message").toString().isEmpty());

    const qint64 next = history.beginPass("requested");
    EXPECT_GT(next, id);
    history.endPass(next, false);
    EXPECT_EQ(history.pass(id).value("outcome"), "stopped") << "an open ends only the passes it found";
}

TEST(HXPassHistory, AStopEndsTheRunningPassAndRecordsNothingAfter)
{
    QTemporaryDir dir;
    HXPassHistory history;
    history.setStorage(dir.filePath("kevalog.db"), Creator, Engine);
    const qint64 id = history.beginPass("scheduled");
    const qint64 inFlight = history.beginPackage(id, "tinya", "1.0");
    // Comes before the two calls that would make this a successful pass. They must change nothing:
    // the record read below stays "stopped" and its package "interrupted".
    history.stop();
    history.finishPackage(inFlight, entry("tinya", "1.0", "1.1", "upgraded"));
    history.endPass(id, false);
    EXPECT_LT(history.beginPass("requested"), 0);

    HXPassHistory reader;
    reader.setStorage(dir.filePath("kevalog.db"), Creator, Engine);
    const QJsonObject record = reader.pass(id);
    EXPECT_EQ(record.value("outcome"), "stopped");
    EXPECT_EQ(record.value("packages").toArray().at(0).toObject().value("reason"), "interrupted");
    // One pass only, so the beginPass() refused after the stop left no row either.
    EXPECT_EQ(reader.passes(10).size(), 1);
}

TEST(HXPassHistory, WithoutAFileNameNothingIsRecorded)
{
    HXPassHistory history;
    history.setStorage(QString(), Creator, Engine);
    EXPECT_LT(history.beginPass("requested"), 0);
    EXPECT_TRUE(history.passes(10).isEmpty());
    EXPECT_TRUE(history.passCounts().isEmpty());
}

TEST(HXPassHistory, TheAdditionsAreTheCreatorsTablesAndIndexes)
{
    // Four traps in one script: a semicolon inside a comment, an INSERT, lower-case keywords and a
    // table without IF NOT EXISTS. Only statements that can be run again on an existing database
    // are kept: the INSERT could repeat rows, and creating B twice would be an SQL error.
    const QString additions = HXPassHistory::additionsOf(
        "CREATE TABLE IF NOT EXISTS A (X TEXT); -- a comment; with a semicolon\n"
        "INSERT INTO A (X) VALUES ('y');\ncreate index if not exists A_X on A (X);\nCREATE TABLE B (Y TEXT);");
    EXPECT_EQ(additions, "CREATE TABLE IF NOT EXISTS A (X TEXT);\ncreate index if not exists A_X on A (X);");
}

// The event log's worker and the history both make the file and write to it
// at once; neither loses a row, and the file is made once.
TEST(HXPassHistory, TheEventLogWritesBesideItWithoutLosingRows)
{
    QTemporaryDir dir;
    const QString dbFile = dir.filePath("kevalog.db");
    const int Events = 300;
    const int Passes = 40;
    HXPassHistory history;
    history.setStorage(dbFile, Creator, Engine);
    {
        HXLogger logger;
        logger.setStorage(dbFile, Creator, Engine);
        std::thread events([&logger] {
            for (int n = 0; n < Events; ++n)
                logger.write("Information", QStringLiteral("event %1").arg(n), "", "", "", "");
        });
        // Reads through the same history object the main thread is writing with, so this also
        // exercises one object used from two threads.
        std::thread reader([&history] {
            for (int n = 0; n < Passes; ++n)
                history.passes(5);
        });
        for (int n = 0; n < Passes; ++n) {
            const qint64 id = history.beginPass("requested");
            // The inner call runs first, as its id is the argument of the outer one.
            history.finishPackage(history.beginPackage(id, "tinya", "1.0"), entry("tinya", "1.0", "1.1", "upgraded"));
            history.endPass(id, false);
        }
        // Both joins come before the block ends, since destroying a std::thread that is still
        // joinable terminates the program. The flush follows them so that it covers the last event
        // written.
        events.join();
        reader.join();
        logger.flush();
    }
    EXPECT_EQ(eventLogRows(dbFile).size(), Events);
    EXPECT_EQ(history.passes(1000).size(), Passes);
    EXPECT_EQ(history.passCounts().value("succeeded"), Passes);
    EXPECT_EQ(eventLogRows(dbFile, "SYS_Configure").size(), 5) << "the file was made once";
}
