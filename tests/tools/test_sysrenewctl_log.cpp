// "sysrenewctl log" on event-log databases written by the service's own logger.
#include "hxlogger.h"

#include "helpers/ctlrun.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Gives each test its own temporary directory, with a config.json that names the database path.
// The database itself is not created here, so a test starts without one until a logger or the test
// writes it.
class CtlLog : public testing::Test
{
protected:
    void SetUp() override { configure(QJsonObject{{"kevalog", dbFile()}}); }

    QString dbFile() const { return dir.filePath("kevalog.db"); }
    // Replaces the whole file, since opening it WriteOnly truncates it; settings from an earlier
    // call do not survive.
    void configure(const QJsonObject &config)
    {
        QFile file(dir.filePath("config.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
    }
    CtlRun log(const QStringList &arguments = {})
    {
        return runCtl(QStringList{"--etcdir", dir.path(), "log"} + arguments, 60000);
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(CtlLog, NewestEventsOldestFirst)
{
    {
        // The inner block destroys the logger before sysrenewctl, a separate process, reads the
        // database.
        HXLogger logger;
        logger.setStorage(dbFile(), QString(), QString());
        logger.write("Information", "Starting to upgrade", "", "", "", "");
        logger.write("Error", "Upgrade: failpre", "webui", "", "", "");
        logger.write("Information", "Upgrade: tinya", "webui", "", "", "");
    }

    // Of three events the limit keeps the newest two, and these are printed in the order they were
    // written: failpre, then tinya.
    const CtlRun two = log({"--limit", "2"});
    EXPECT_EQ(two.status, 0);
    const QStringList lines = two.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << two.out.toStdString();
    // The first 19 characters are the time, which varies from run to run. The level is padded to a
    // common width, so the descriptions line up.
    EXPECT_EQ(lines.at(0).mid(19), "  Error        Upgrade: failpre  [webui]");
    EXPECT_EQ(lines.at(1).mid(19), "  Information  Upgrade: tinya  [webui]");

    const CtlRun all = log({"--json"});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.out.count('\n'), 1) << "one JSON document per line";
    const QJsonArray events = QJsonDocument::fromJson(all.out.toUtf8()).array();
    ASSERT_EQ(events.size(), 3);
    QJsonObject first = events.at(0).toObject();
    // take() removes the varying time, so the remaining object can be compared whole; an extra or
    // missing key would fail too.
    EXPECT_EQ(first.take("time").toString().size(), 19);
    EXPECT_EQ(first, (QJsonObject{{"level", "Information"}, {"desc", "Starting to upgrade"}, {"app", ""},
                                  {"userid", ""}, {"ipaddr", ""}, {"device", ""}}));
}

TEST_F(CtlLog, NothingToShowAndFailures)
{
    // A configured database that does not exist yet is an empty log, not an error, hence status 0.
    const CtlRun none = log();
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "No events recorded yet.\n");
    EXPECT_EQ(log({"--json"}).out, "[]\n");
    EXPECT_FALSE(QFile::exists(dbFile())) << "reading must never create the database";

    QFile garbage(dbFile());
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    // Now the file exists but holds no database, which is a failure at run time: status 1.
    garbage.write(QByteArray(4096, 'x'));
    garbage.close();
    const CtlRun broken = log();
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(broken.err.contains("event log")) << broken.err.toStdString();

    // Status 2 is for a bad command line or configuration. The garbage file is still in place, so
    // getting 2 and not 1 shows that the limit is refused before the database matters.
    EXPECT_EQ(log({"--limit", "0"}).status, 2);
    configure(QJsonObject{{"locallisten", "/tmp/x.sock"}});
    const CtlRun unconfigured = log();
    EXPECT_EQ(unconfigured.status, 2);
    EXPECT_TRUE(unconfigured.err.contains("\"kevalog\"")) << unconfigured.err.toStdString();
}
