// Packages that fail in each way apt and dpkg can fail during a real upgrade
// pass: every failure is reported, and the pass after the fault is gone puts
// the package right. The err of a report reaches only the engine's listeners;
// the service keeps it as the level of an event-log row, so both are checked.
#include "helpers/eventlogrows.h"
#include "helpers/sandboxrepo.h"
#include "helpers/servicesession.h"
#include "helpers/waitfor.h"
#include "helpers/testupgrader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <iterator>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

namespace {

// repo-server cuts a download short while this file names it; the server is
// started by the sandbox environment with this process's environment.
const QString CutControl = QStringLiteral("/tmp/sysrenew-repo-cut");
const bool registered = (qputenv("REPO_SERVER_CUT", CutControl.toLocal8Bit()), SandboxRepo::install(), true);
const QString FixedRepo = QStringLiteral("/tmp/sysrenew-repos/fixed");
const QString LogRoot = QStringLiteral("/var/lib/sysrenew-test");
const QString DbFile = LogRoot + QStringLiteral("/events/kevalog.db");

// In the order apt lists them, which the pass follows.
const struct Case
{
    const char *package;
    const char *fault;
    const char *why;           // in apt's output of the failed command
    const char *reason;        // the reason code of the failed command
    const char *afterFailure;  // dpkg's status and version
    const char *afterRepair;   // the version installed by the next pass
    bool upgradedByRepair;     // the pass's repair reinstalls it before the listing: no report
} Cases[] = {
    {"depbreak", "needs a version of tinyc no repository holds", "unmet dependencies", "dependency", "ii 1.0", "1.2", false},
    {"failpost", "postinst fails", "post-installation script", "maintainer-script", "iF 1.1", "1.2", true},
    {"failpre", "preinst fails", "pre-installation script", "maintainer-script", "ii 1.0", "1.2", false},
    {"failprermup", "the old and the new prerm fail", "pre-removal script", "maintainer-script", "ii 1.0", "1.2", false},
    {"tinya", "the download is cut off", "Failed to fetch", "download", "ii 1.0", "1.1", false},
};
// Upgraded after failpost is left half configured: apt configures failpost again
// in every later command, and fails, while this package's own upgrade succeeds.
const char *const Bystander = "tinyb";

bool useRepo(const QString &name)
{
    return SandboxRepo::sh(QStringLiteral(SYSRENEW_SOURCE_DIR "/tests/sandbox/use-repo %1 %2 && apt-get update -q >/dev/null")
                               .arg(SandboxRepo::instance().port())
                               .arg(name))
        == 0;
}

// Every case at its old version, with its fault in place: the full repository
// offers the failing versions, and the download of tinya 1.1 is cut halfway.
void faultsInPlace()
{
    ASSERT_TRUE(useRepo(QStringLiteral("full")));
    QStringList specs{QStringLiteral("%1=1.0").arg(Bystander)};
    for (const Case &c : Cases)
        specs << QStringLiteral("%1=1.0").arg(c.package);
    SandboxRepo::packagesAt(specs.join(QLatin1Char(' ')));
    QFile::remove(QStringLiteral("/keva/etc/edition.json"));
    const qint64 size = QFileInfo(SandboxRepo::debFile(QStringLiteral("tinya"), QStringLiteral("1.1"))).size();
    ASSERT_GT(size, 0);
    // Plainly written: the service's writer refuses /tmp itself, where the server looks.
    QFile control(CutControl);
    ASSERT_TRUE(control.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_GT(control.write(QStringLiteral("tinya_1.1_all.deb %1\n").arg(size / 2).toUtf8()), 0);
}

// The network is well again, and the vendor has published repaired versions.
void faultsRemoved()
{
    static const bool built =
        SandboxRepo::sh(QStringLiteral(SYSRENEW_SOURCE_DIR "/tests/sandbox/make-repo --fixes ") + FixedRepo
                        + QStringLiteral(" >/dev/null"))
        == 0;
    ASSERT_TRUE(built);
    QFile::remove(CutControl);
    ASSERT_TRUE(useRepo(QStringLiteral("fixed")));
}

struct Report
{
    QString package;
    int err;
    QString errmsg;
    QString reason;
    int installed; // of the package's record in the work queue; -1 without one
};

// The engine as the service sets it up, its reports recorded from its worker.
class Engine
{
public:
    Engine()
    {
        K6Settings settings;
        settings.cacheDir = QDir(QStringLiteral("/tmp/packagefailures-cache"));
        settings.scheduleFile = QStringLiteral("/tmp/no-schedule.json");
        engine.setSettings(settings);
        QObject::connect(
            &engine, &K6Common::executed, &engine,
            [this](const QString &package, int, int err, const QJsonObject &result) {
                int installed = -1;
                for (const K6QueueRecord &record : engine.workQueue().records()) {
                    if (record.package == package)
                        installed = record.installed.value_or(-1);
                }
                std::lock_guard<std::mutex> lock(mutex);
                reports.append({package, err, result.value(QStringLiteral("errmsg")).toString(),
                                result.value(QStringLiteral("reason")).toString(), installed});
            },
            Qt::DirectConnection);
    }

    bool parked()
    {
        bool atGate = false;
        return engine.step(atGate) == HXProtocol::StepParked && atGate;
    }

    // The reports of one whole pass.
    QList<Report> pass()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            reports.clear();
        }
        EXPECT_TRUE(waitFor([this] { return parked(); }, 60));
        EXPECT_TRUE(engine.aptUpgrade(QString()));
        EXPECT_TRUE(waitFor([this] { return parked(); }, 600));
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

    std::mutex mutex;
    QList<Report> reports; // guarded by mutex
    // Last, so that it is destroyed first: its destructor waits for the worker.
    TestUpgrader engine;
};

QJsonObject eventRow(bool failed, const QString &package)
{
    return QJsonObject{{"eventlevel", failed ? "Error" : "Information"},
                       {"eventdes", "Upgrade: " + package},
                       {"appname", "webui"},
                       {"username", ""},
                       {"ipaddr", ""},
                       {"devicename", ""}};
}

// The rows written since the first `skip`, once `count` of them are there.
QList<QJsonObject> newRows(int skip, int count)
{
    EXPECT_TRUE(waitFor([&] { return eventLogRows(DbFile).size() >= skip + count; }, 30));
    QList<QJsonObject> rows;
    const QList<QJsonObject> all = eventLogRows(DbFile);
    for (int i = skip; i < all.size(); ++i)
        rows << withoutEventTime(all.at(i));
    return rows;
}

} // namespace

TEST(PackageFailures, EachFailureIsReportedAndTheNextPassRepairs)
{
    faultsInPlace();
    Engine harness;
    ASSERT_TRUE(harness.engine.start());

    QList<Report> reports = harness.pass();
    ASSERT_EQ(reports.size(), int(std::size(Cases)) + 1);
    for (int i = 0; i < int(std::size(Cases)); ++i) {
        const Case &c = Cases[i];
        SCOPED_TRACE(std::string(c.package) + ": " + c.fault);
        EXPECT_EQ(reports.at(i).package, c.package);
        EXPECT_EQ(reports.at(i).err, 9999);
        EXPECT_EQ(reports.at(i).installed, 0);
        EXPECT_TRUE(reports.at(i).errmsg.contains(c.why)) << reports.at(i).errmsg.toStdString();
        EXPECT_EQ(reports.at(i).reason, c.reason);
        EXPECT_EQ(SandboxRepo::state(c.package), c.afterFailure);
    }
    EXPECT_EQ(reports.last().package, Bystander);
    EXPECT_EQ(reports.last().err, 0) << reports.last().errmsg.toStdString();
    EXPECT_EQ(reports.last().installed, 1);
    // apt failed on failpost again, which is not the bystander's failure.
    EXPECT_EQ(reports.last().reason, "");
    EXPECT_EQ(SandboxRepo::state(Bystander), "ii 1.1");

    faultsRemoved();
    reports = harness.pass();
    QStringList reported;
    for (const Report &report : reports) {
        EXPECT_EQ(report.err, 0) << report.package.toStdString() << ": " << report.errmsg.toStdString();
        EXPECT_EQ(report.installed, 1) << report.package.toStdString();
        reported << report.package;
    }
    QStringList upgraded;
    for (const Case &c : Cases) {
        SCOPED_TRACE(std::string(c.package) + ": " + c.fault);
        EXPECT_EQ(SandboxRepo::state(c.package), QStringLiteral("ii ") + c.afterRepair);
        if (!c.upgradedByRepair)
            upgraded << c.package;
    }
    EXPECT_EQ(reported, upgraded);
}

TEST(PackageFailures, TheServiceLogsEachFailureAndItsRepair)
{
    QDir(LogRoot).removeRecursively();
    faultsInPlace();
    ServiceSession service(QJsonObject{{"kevalog", DbFile}, {"appname", "webui"}});
    ASSERT_TRUE(service.started);

    EXPECT_EQ(service.call("upgrade_upgrade"), (QJsonObject{{"err", 0}}));
    ASSERT_TRUE(waitFor([&] { return !service.busy(); }, 600));
    QList<QJsonObject> expected;
    for (const Case &c : Cases)
        expected << eventRow(true, c.package);
    expected << eventRow(false, Bystander);
    EXPECT_EQ(newRows(0, expected.size()), expected);

    faultsRemoved();
    const int before = eventLogRows(DbFile).size();
    EXPECT_EQ(service.call("upgrade_upgrade"), (QJsonObject{{"err", 0}}));
    ASSERT_TRUE(waitFor([&] { return !service.busy(); }, 600));
    expected.clear();
    for (const Case &c : Cases) {
        if (!c.upgradedByRepair)
            expected << eventRow(false, c.package);
    }
    EXPECT_EQ(newRows(before, expected.size()), expected);
    for (const Case &c : Cases) {
        SCOPED_TRACE(c.package);
        EXPECT_EQ(service.results("installer_installed", QJsonObject{{"package", c.package}}).value("version"),
                  c.afterRepair);
    }
}
