// The event log on real SQLite files: what becomes a row, creation, bursts from
// several threads, a full queue, and readers that hold the database.
#include "helpers/eventlogrows.h"
#include "helpers/waitfor.h"
#include "hxlogger.h"
#include "yb2core/yb2dbsqlite.h"
#include "yb2core/yb2file.h"

#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// Paths beginning with ":/" are Qt resources, so both scripts must be compiled into the test
// program.
const QString Creator = QStringLiteral(":/hxlogger/creator.sql");
const QString Engine = QStringLiteral(":/hxlogger/engine.sql");

int rowCount(const QString &dbFile)
{
    return eventLogRows(dbFile).size();
}

// Points the logger at a new database and waits until its first row is there,
// so that the database exists before a test holds it.
bool storeFirstRow(HXLogger &logger, const QString &dbFile)
{
    logger.setStorage(dbFile, Creator, Engine);
    logger.write("Information", "first", "", "", "", "");
    return waitFor([&] { return rowCount(dbFile) == 1; }, 30);
}

void writeBurstEvent(HXLogger &logger, int n)
{
    logger.write("Information", QStringLiteral("burst %1").arg(n), "", "", "", "");
}

// Another connection to the database, as the appliance's own pages would hold one.
class OtherConnection
{
public:
    // A constructor cannot return a result, so it is kept in opened for the test to assert on. The
    // destructor closes the connection even when a failed assertion leaves the block before its
    // COMMIT.
    explicit OtherConnection(const QString &dbFile) { opened = database.openReadOnly(dbFile); }
    ~OtherConnection() { database.close(); }
    OtherConnection(const OtherConnection &) = delete;
    OtherConnection &operator=(const OtherConnection &) = delete;
    bool exec(const QString &sql)
    {
        // The change count, row id and rows are required by the call but dropped; the tests need
        // only success or failure.
        int changes = 0;
        int lastRowId = 0;
        QList<QJsonObject> rows;
        return database.exec(changes, lastRowId, rows, sql, QJsonObject());
    }

    YB2DBSqlite database;
    bool opened = false;
};

} // namespace

TEST(HXLogger, RecordsBecomeRowsOfANewDatabase)
{
    QTemporaryDir dir;
    const QString dbFile = dir.filePath("var/events/kevalog.db");
    {
        // The rows are read after this block without a flush, so the logger's destructor has to
        // store whatever is still pending.
        HXLogger logger;
        logger.setStorage(dbFile, Creator, Engine);
        // Six writes make three rows: a blank description, a level that is a number and an absent
        // level are each refused without disturbing the events around them.
        logger.write(QJsonObject{{"level", "Information"}, {"desc", "   "}});
        logger.write(QJsonObject{{"level", 1}, {"desc", "a level that is not a string"}});
        logger.write(QJsonObject{{"desc", "no level"}});
        logger.write(QJsonObject{{"level", " Information "}, {"desc", "kept as given"}, {"app", true}});
        logger.write("  Error ", " Upgrade: openssl ", " webui ", "", "", "");
        logger.write(QJsonObject{{"level", "Warning"}, {"desc", "only two keys"}});
    }

    const QList<QJsonObject> rows = eventLogRows(dbFile);
    ASSERT_EQ(rows.size(), 3);
    // The record form stores values as received; a boolean binds as NULL.
    EXPECT_EQ(withoutEventTime(rows.at(0)), (QJsonObject{{"eventlevel", " Information "}, {"eventdes", "kept as given"}}));
    // The six-string form trims, and empty texts stay empty strings.
    EXPECT_EQ(withoutEventTime(rows.at(1)),
              (QJsonObject{{"eventlevel", "Error"}, {"eventdes", "Upgrade: openssl"}, {"appname", "webui"},
                           {"username", ""}, {"ipaddr", ""}, {"devicename", ""}}));
    // Keys that the record leaves out do not turn into empty strings, unlike the empty texts of
    // the six-string form above.
    EXPECT_EQ(withoutEventTime(rows.at(2)), (QJsonObject{{"eventlevel", "Warning"}, {"eventdes", "only two keys"}}));

    const QList<QJsonObject> configuration = eventLogRows(dbFile, "SYS_Configure");
    ASSERT_EQ(configuration.size(), 5);
    const char *const keys[] = {"System.Id", "System.Version", "Database.Id", "Database.Version"};
    const char *const values[] = {"KEVA6.installer", "1", "KEVA6.installer", "1"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(configuration.at(i).value("cfg_key"), keys[i]);
        EXPECT_EQ(configuration.at(i).value("cfg_value"), values[i]);
    }
    EXPECT_EQ(configuration.at(4).value("cfg_key"), "Database.First.Date");
    // The date differs from run to run, so only its length is checked: 19 characters, as in
    // "yyyy-MM-dd HH:mm:ss".
    EXPECT_EQ(configuration.at(4).value("cfg_value").toString().size(), 19);

    // The directory the log made for itself is 755.
    struct stat info{};
    // Neither var nor var/events existed before. The mask 07777 drops the file type but keeps the
    // set-id and sticky bits, so an extra bit would fail the comparison too.
    ASSERT_EQ(::stat(qPrintable(dir.filePath("var/events")), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755U);
}

TEST(HXLogger, FlushReturnsOnceEveryEventIsStored)
{
    QTemporaryDir dir;
    const QString dbFile = dir.filePath("kevalog.db");
    HXLogger logger;
    logger.setStorage(dbFile, Creator, Engine);
    constexpr int Events = 300;
    for (int i = 0; i < Events; ++i)
        logger.write("Information", QStringLiteral("Upgrade: manypkg%1").arg(i), "", "", "", "");
    // The count is taken straight after this call, with the logger still alive and no polling, so
    // flush() itself must have waited for all 300 events.
    logger.flush();
    EXPECT_EQ(rowCount(dbFile), Events);

    // Also when nothing can be stored.
    HXLogger unstored;
    unstored.setStorage(dir.filePath("not-a-directory/kevalog.db"), Creator, Engine);
    // A plain file takes the name of the directory the database needs. Unlike missing permissions,
    // this also stops a test run by root.
    ASSERT_TRUE(YB2File::saveBinary("a file", dir.filePath("not-a-directory")));
    unstored.write("Information", "dropped", "", "", "", "");
    // The event can never be stored, so a flush that waited for success would hang here; it has to
    // count a dropped event as dealt with.
    unstored.flush();
    EXPECT_FALSE(QFile::exists(dir.filePath("not-a-directory/kevalog.db")));
}

TEST(HXLogger, CreationIsWholeOrNothing)
{
    QTemporaryDir dir;
    const QString dbFile = dir.filePath("kevalog.db");
    const QString brokenCreator = dir.filePath("broken.sql");
    QFile script(brokenCreator);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The first statement is valid and the second is malformed. If the script took effect
    // statement by statement, a database holding only SYS_Configure would remain.
    script.write("CREATE TABLE SYS_Configure (CFG_Key TEXT, CFG_Value TEXT);\nCREATE TABLE KEVALOG (;\n");
    script.close();
    {
        HXLogger logger;
        logger.setStorage(dbFile, brokenCreator, Engine);
        logger.write("Information", "lost with the failed creation", "", "", "", "");
    }
    // The logger is gone by now, so the failed creation is over and cannot put the file back after
    // this check.
    EXPECT_FALSE(QFile::exists(dbFile));

    // The next logger finds no half-made file and creates the database.
    {
        // One row is expected, not two: the event written during the failed creation is not kept
        // for a later logger.
        HXLogger logger;
        logger.setStorage(dbFile, Creator, Engine);
        logger.write("Information", "stored", "", "", "", "");
    }
    EXPECT_EQ(rowCount(dbFile), 1);
}

TEST(HXLogger, ADeletedDatabaseIsNotRecreated)
{
    QTemporaryDir dir;
    const QString dbFile = dir.filePath("kevalog.db");
    HXLogger logger;
    logger.setStorage(dbFile, "", "");
    logger.write("Information", "first", "", "", "", "");
    // Waiting for the row makes sure the database has been created before it is removed; otherwise
    // the logger's first creation could come after the removal.
    ASSERT_TRUE(waitFor([&] { return rowCount(dbFile) == 1; }, 30));
    ASSERT_TRUE(QFile::remove(dbFile));
    logger.write("Information", "into the deleted file", "", "", "", "");
    // Something that must not happen gives no signal to wait for, so the worker simply gets 300 ms
    // to handle the second event.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(QFile::exists(dbFile));
}

TEST(HXLogger, FourWritersLoseNothingAndKeepTheirOrder)
{
    QTemporaryDir dir;
    const QString dbFile = dir.filePath("kevalog.db");
    const int writers = 4;
    // Four times 25000 makes 100000 events, ten times the 10000 that may be pending, so writers
    // can also meet a full queue here.
    const int each = 25000;
    {
        HXLogger logger;
        logger.setStorage(dbFile, Creator, Engine);
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&logger, w] {
                for (int n = 0; n < each; ++n)
                    logger.write("Information", QStringLiteral("%1 %2").arg(w).arg(n), "", "", "", "");
            });
        }
        // The threads use the logger by reference, so all of them must end before the block
        // destroys it.
        for (std::thread &thread : threads)
            thread.join();
    }

    const QList<QJsonObject> rows = eventLogRows(dbFile);
    ASSERT_EQ(rows.size(), writers * each);
    // Writers may interleave, but each one's numbers must rise without gaps. next holds the number
    // due from each writer: "2 0", "0 0", "2 1" passes, while "2 1" ahead of "2 0" fails at once.
    // A lost or doubled event shows in the same way.
    std::vector<int> next(writers, 0);
    for (const QJsonObject &row : rows) {
        const QStringList parts = row.value("eventdes").toString().split(' ');
        ASSERT_EQ(parts.size(), 2);
        const int w = parts.at(0).toInt();
        ASSERT_EQ(parts.at(1).toInt(), next.at(w)) << "writer " << w;
        ++next[w];
    }
}

TEST(HXLogger, AWriterWaitsWhileTenThousandEventsArePending)
{
    QTemporaryDir dir;
    const QString dbFile = dir.filePath("kevalog.db");
    HXLogger logger;
    // The database has to exist before it is held, or there would be nothing for the second
    // connection to open.
    ASSERT_TRUE(storeFirstRow(logger, dbFile));

    const int burst = 20000;
    std::atomic<int> written{0};
    std::thread writer;
    {
        // Holding the database keeps the worker from writing, so events pile up.
        OtherConnection other(dbFile);
        ASSERT_TRUE(other.opened);
        ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE;"));
        writer = std::thread([&] {
            for (int n = 0; n < burst; ++n) {
                writeBurstEvent(logger, n);
                // Counted after the write returns, so an event whose writer is still blocked is
                // not included.
                ++written;
            }
        });
        // Reaching 10000 shows that writers are not held up early; the pause that follows gives a
        // writer that does not block time to run past the limit.
        ASSERT_TRUE(waitFor([&] { return written >= 10000; }, 30));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Blocked: at most the worker's one batch taken beyond the 10000 pending.
        EXPECT_LT(written, burst);
        // That makes 11001 at the most, well short of the 20000 events of the burst.
        EXPECT_LE(written, 10000 + 1000 + 1);
        // The hold must end before the join below: the writer can go on only when the worker takes
        // events from the queue again.
        ASSERT_TRUE(other.exec("COMMIT;"));
    }
    writer.join();
    EXPECT_EQ(written, burst);
    // The logger is still alive and has not been flushed, so the total of 20001 rows is polled
    // for.
    ASSERT_TRUE(waitFor([&] { return rowCount(dbFile) == 1 + burst; }, 60));
}

TEST(HXLogger, AReaderHoldingTheDatabaseDelaysButDoesNotDropEvents)
{
    QTemporaryDir dir;
    const QString dbFile = dir.filePath("kevalog.db");
    const int burst = 5000;
    {
        HXLogger logger;
        ASSERT_TRUE(storeFirstRow(logger, dbFile));

        // Declared after the logger and therefore destroyed before it, so the connection is closed
        // by the time the logger's destructor stores the remaining events.
        OtherConnection reader(dbFile);
        ASSERT_TRUE(reader.opened);
        // A read transaction keeps its shared lock until it ends.
        ASSERT_TRUE(reader.exec("BEGIN; SELECT count(*) FROM KEVALOG;"));
        // The burst of 5000 stays below the 10000 pending events at which a writer blocks. This
        // thread also ends the read transaction, so blocking here would leave nobody to release
        // the database.
        for (int n = 0; n < burst; ++n)
            writeBurstEvent(logger, n);
        // Holding on for two seconds after the burst makes the worker meet the lock with events in
        // hand.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_TRUE(reader.exec("COMMIT;"));
    }
    // The logger's destructor has run, so all 5001 rows must be there without further waiting.
    EXPECT_EQ(rowCount(dbFile), 1 + burst);
}
