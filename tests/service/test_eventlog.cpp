// The event log of the real service in the sandbox: the rows an upgrade pass and
// scheduled starts leave, and sysrenewctl reading them while the service runs.
#include "helpers/busypeer.h"
#include "helpers/ctlrun.h"
#include "helpers/eventlogrows.h"
#include "helpers/sandboxrepo.h"
#include "helpers/servicesession.h"
#include "helpers/waitfor.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTime>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// Each test empties the log directory, starts the service on its own database file, drives it
// through service calls and waits until the expected rows can be read back. Rows are compared
// whole except for their time, so an unexpected user, address or device name fails a test too.
// Both tests use the same database path, so the removal at the start of each keeps one test's rows
// out of the other's counts and positions.
const bool registered = (SandboxRepo::install(), true);
const QString LogRoot = QStringLiteral("/var/lib/sysrenew-test");
const QString DbFile = LogRoot + QStringLiteral("/events/kevalog.db");

// Returns the first row with this description, whatever its level. With no match the object is
// empty, which lets a wait poll for a row not yet written and makes a comparison with an expected
// row fail.
QJsonObject rowOf(const QList<QJsonObject> &rows, const QString &desc)
{
    for (const QJsonObject &row : rows) {
        if (row.value("eventdes") == desc)
            return withoutEventTime(row);
    }
    return QJsonObject();
}

QJsonObject eventRow(const QString &level, const QString &desc, const QString &app)
{
    return QJsonObject{{"eventlevel", level}, {"eventdes", desc}, {"appname", app},
                       {"username", ""},      {"ipaddr", ""},     {"devicename", ""}};
}

QString sysrenewctl(const QStringList &arguments)
{
    // A failing exit status marks the test failed but does not end it: gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    const CtlRun run = runCtl(arguments, 60000);
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    return run.out;
}

} // namespace

TEST(EventLog, APassLeavesOneEventPerPackage)
{
    QDir(LogRoot).removeRecursively();
    SandboxRepo::packagesAt("tinya=1.0 failpre=1.0");
    QFile::remove("/keva/etc/edition.json");
    // The blanks around both settings must be dropped by the service: the rows are looked for at
    // the bare path and under plain "webui".
    ServiceSession service(QJsonObject{{"kevalog", " " + DbFile + " "}, {"appname", " webui "}});
    ASSERT_TRUE(service.started);

    EXPECT_EQ(service.call("upgrade_upgrade"), (QJsonObject{{"err", 0}}));
    // Without this check, the wait below could succeed before the pass had begun.
    ASSERT_TRUE(service.busy());
    ASSERT_TRUE(waitFor([&] { return !service.busy(); }, 600));
    ASSERT_TRUE(waitFor([&] { return !rowOf(eventLogRows(DbFile), "Upgrade: failpre").isEmpty(); }, 30));

    const QList<QJsonObject> rows = eventLogRows(DbFile);
    EXPECT_EQ(rowOf(rows, "Upgrade: tinya"), eventRow("Information", "Upgrade: tinya", "webui"));
    EXPECT_EQ(rowOf(rows, "Upgrade: failpre"), eventRow("Error", "Upgrade: failpre", "webui"));
    struct stat info{};
    ASSERT_EQ(::stat(qPrintable(LogRoot + "/events"), &info), 0);
    // The mask keeps the setuid, setgid and sticky bits, so 02755 would fail as well.
    EXPECT_EQ(info.st_mode & 07777, 0755U);

    // The client reads the log the service is writing.
    const QStringList ctl{"--etcdir", service.process.etcDir(), "log"};
    const QStringList lines = sysrenewctl(ctl).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().contains(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  ")))
        << lines.last().toStdString();
    bool listed = false;
    // The level is padded to a column: "Error" (5) and 8 blanks take 13 characters, as
    // "Information" (11) and 2 would.
    for (const QString &line : lines)
        listed = listed || line.endsWith("  Error        Upgrade: failpre  [webui]");
    EXPECT_TRUE(listed) << lines.join('\n').toStdString();

    const QJsonArray events =
        QJsonDocument::fromJson(sysrenewctl(ctl + QStringList{"--json", "--limit", "1"}).toUtf8()).array();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.at(0).toObject().value("desc"), rows.last().value("eventdes"));
    EXPECT_EQ(events.at(0).toObject().value("app"), "webui");
}

TEST(EventLog, ScheduledStartsAreLoggedWithoutAnApplication)
{
    QDir(LogRoot).removeRecursively();
    QFile::remove("/keva/etc/edition.json");
    QTemporaryDir dir;
    // While the peer is busy the scheduled pass waits, so the next moment finds the engine at work.
    BusyPeer peer(dir.filePath("peer.sock"));
    ASSERT_TRUE(peer.listening());
    ServiceSession service(
        QJsonObject{{"kevalog", DbFile}, {"appname", "webui"}, {"anotherlisten", dir.filePath("peer.sock")}});
    ASSERT_TRUE(service.started);

    // Cutting the seconds off leaves more than 10 and at most 70 seconds: 10:00:49 gives 10:01:00,
    // while 10:00:50 gives 10:02:00.
    QDateTime first = QDateTime::currentDateTime().addSecs(70);
    first.setTime(QTime(first.time().hour(), first.time().minute()));
    const QDateTime second = first.addSecs(60);
    const QJsonObject schedule{{"hours", QJsonArray{first.time().hour(), second.time().hour()}},
                               {"mintes", QJsonArray{first.time().minute(), second.time().minute()}}};
    EXPECT_EQ(service.call("upgrade_schedule_save", schedule), (QJsonObject{{"err", 0}}));

    // The second moment is at most 130 seconds away, so the limit leaves ample time for its row.
    ASSERT_TRUE(waitFor([&] { return eventLogRows(DbFile).size() >= 2; }, 240));
    const QList<QJsonObject> rows = eventLogRows(DbFile);
    EXPECT_EQ(withoutEventTime(rows.at(0)), eventRow("Information", "Starting to upgrade", ""));
    EXPECT_EQ(withoutEventTime(rows.at(1)), eventRow("Warning", "Upgrading in progress", ""));

    // The schedule is emptied while the peer still holds the pass back; only then is the pass let
    // go and waited for.
    EXPECT_EQ(service.call("upgrade_schedule_save", QJsonObject()), (QJsonObject{{"err", 0}}));
    peer.stop();
    ASSERT_TRUE(waitFor([&] { return !service.busy(); }, 600));
}
