// The pre-flight checks of the real service in the sandbox: a pass on battery
// (a power command that says so until told otherwise) changes no package, ends
// "deferred" with one event-log row and shows why, though not during an undo
// pass; force goes past the check.
// This kernel has no md driver and so no /proc/mdstat to bind a recording
// over: test_hxpreflight_sandbox points the engine's mdstat path at them.
#include "helpers/ctlrun.h"
#include "helpers/eventlogrows.h"
#include "helpers/sandboxrepo.h"
#include "helpers/servicesession.h"
#include "helpers/waitfor.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

const bool registered = (SandboxRepo::install(), true);
const QString LogRoot = QStringLiteral("/var/lib/sysrenew-test");
const QString DbFile = LogRoot + QStringLiteral("/events/kevalog.db");
const QString Mains = QStringLiteral("/tmp/on-mains");

QString installed(const QString &package)
{
    QByteArray output;
    SandboxRepo::sh(QStringLiteral("dpkg-query -W -f='${Version}' -- ") + package, &output);
    return QString::fromUtf8(output);
}

// Asks for a pass and waits for its end; its record, without packages.
QJsonObject passEnded(ServiceSession &service, const QJsonValue &params = QJsonValue())
{
    const QJsonArray before = service.results("upgrade_history", QJsonObject{{"limit", 1}}).value("passes").toArray();
    const int lastId = before.isEmpty() ? 0 : before.at(0).toObject().value("id").toInt();
    if (service.call("upgrade_upgrade", params) != QJsonObject{{"err", 0}})
        return QJsonObject();
    QJsonObject newest;
    waitFor(
        [&] {
            newest = service.results("upgrade_history", QJsonObject{{"limit", 1}}).value("passes").toArray().at(0).toObject();
            return newest.value("id").toInt() > lastId && newest.contains("end") && !service.busy();
        },
        600);
    return newest;
}

QStringList warnings()
{
    QStringList descs;
    for (const QJsonObject &row : eventLogRows(DbFile)) {
        if (row.value("eventlevel") == "Warning")
            descs.append(row.value("eventdes").toString());
    }
    return descs;
}

void freshLog()
{
    QDir(LogRoot).removeRecursively();
    QFile::remove("/keva/etc/edition.json");
    QFile::remove(Mains);
}

} // namespace

TEST(Preflight, OnBatteryDefersUntilOnMains)
{
    freshLog();
    SandboxRepo::packagesAt("tinya=1.0");
    ServiceSession service(QJsonObject{{"kevalog", DbFile}, {"powercheck", "test -e " + Mains}});
    ASSERT_TRUE(service.started);

    const QJsonObject deferred = passEnded(service);
    EXPECT_EQ(deferred.value("outcome"), "deferred") << QJsonDocument(deferred).toJson().constData();
    EXPECT_EQ(installed("tinya"), "1.0");
    EXPECT_EQ(service.results("upgrade_progress").value("deferred"), "on battery");
    // Nothing listed is left for the next start to take up unchecked.
    EXPECT_FALSE(QFile::exists("/keva/etc/installer/upgrades.json"));
    const CtlRun status = runCtl({"--etcdir", service.process.etcDir(), "status"}, 60000);
    EXPECT_TRUE(status.out.contains("Deferred       : on battery")) << status.out.toStdString();
    ASSERT_TRUE(waitFor([] { return warnings().size() == 1; }, 30));
    EXPECT_EQ(warnings(), QStringList{"Upgrade deferred: on battery"});

    ASSERT_TRUE(QFile(Mains).open(QIODevice::WriteOnly));
    const QJsonObject upgraded = passEnded(service);
    EXPECT_EQ(upgraded.value("outcome"), "succeeded");
    EXPECT_EQ(installed("tinya"), "1.1");
    EXPECT_FALSE(service.results("upgrade_progress").contains("deferred"));
    EXPECT_EQ(warnings(), QStringList{"Upgrade deferred: on battery"});
}

TEST(Preflight, EachRequestedDeferralHasItsRowAndForceGoesOn)
{
    freshLog();
    SandboxRepo::packagesAt("tinya=1.0");
    ServiceSession service(QJsonObject{{"kevalog", DbFile}, {"powercheck", "exit 1"}});
    ASSERT_TRUE(service.started);

    EXPECT_EQ(passEnded(service).value("outcome"), "deferred");
    EXPECT_EQ(passEnded(service).value("outcome"), "deferred");
    ASSERT_TRUE(waitFor([] { return warnings().size() == 2; }, 30));
    EXPECT_EQ(warnings(), QStringList({"Upgrade deferred: on battery", "Upgrade deferred: on battery"}));
    EXPECT_EQ(installed("tinya"), "1.0");

    const QJsonObject forced = passEnded(service, QJsonObject{{"force", 1}});
    EXPECT_EQ(forced.value("outcome"), "succeeded");
    EXPECT_EQ(installed("tinya"), "1.1");
    EXPECT_FALSE(service.results("upgrade_progress").contains("deferred"));
    EXPECT_EQ(warnings().size(), 2);
}

// The preinstall packages are installed after start and after each pass, but
// not after one that was deferred: that would change packages on battery.
TEST(Preflight, ADeferredPassInstallsNoPreinstallPackage)
{
    freshLog();
    SandboxRepo::packagesAt("tinya=1.0");
    SandboxRepo::sh("dpkg --purge tinyc >/dev/null 2>&1");
    ServiceSession service(QJsonObject{{"kevalog", DbFile}, {"powercheck", "exit 1"}, {"preinstall", QJsonArray{"tinyc"}}});
    ASSERT_TRUE(service.started);
    ASSERT_TRUE(waitFor([&] { return installed("tinyc") == "1.0" && !service.busy(); }, 120)) << "installed at start";
    ASSERT_EQ(SandboxRepo::sh("dpkg --purge tinyc"), 0);

    EXPECT_EQ(passEnded(service).value("outcome"), "deferred");
    EXPECT_NE(installed("tinyc"), "1.0") << "installed after the deferred pass";
    EXPECT_EQ(installed("tinya"), "1.0");

    EXPECT_EQ(passEnded(service, QJsonObject{{"force", 1}}).value("outcome"), "succeeded");
    EXPECT_EQ(installed("tinyc"), "1.0");
    EXPECT_EQ(installed("tinya"), "1.1");
}

TEST(Preflight, ForceFromTheClient)
{
    freshLog();
    SandboxRepo::packagesAt("tinya=1.0");
    ServiceSession service(QJsonObject{{"kevalog", DbFile}, {"powercheck", "exit 1"}});
    ASSERT_TRUE(service.started);
    const CtlRun forced = runCtl({"--etcdir", service.process.etcDir(), "upgrade", "--force", "--wait"}, 600000);
    EXPECT_EQ(forced.status, 0) << forced.out.toStdString() << forced.err.toStdString();
    EXPECT_EQ(installed("tinya"), "1.1");
    EXPECT_TRUE(warnings().isEmpty()) << warnings().join('\n').toStdString();
}

TEST(Preflight, ScheduleShowsTheRandomlyDelayedMoment)
{
    freshLog();
    QFile::remove("/keva/etc/installer/schedule.json");
    ServiceSession service(QJsonObject{{"randomdelay", 45}});
    ASSERT_TRUE(service.started);
    // Three hours ahead, so that neither the moment nor its delay passes during the test.
    const QDateTime moment = QDateTime::currentDateTime().addSecs(qint64(3) * 3600);
    const QJsonObject schedule{{"hours", QJsonArray{moment.time().hour()}},
                               {"mintes", QJsonArray{moment.time().minute()}}};
    ASSERT_EQ(service.call("upgrade_schedule_save", schedule), (QJsonObject{{"err", 0}}));
    const QDateTime scheduled(moment.date(), QTime(moment.time().hour(), moment.time().minute()));
    const QJsonObject loaded = service.results("upgrade_schedule_load");
    const QDateTime next = QDateTime::fromString(loaded.value("next").toString(), "yyyy-MM-ddTHH:mm");
    EXPECT_GE(next, scheduled) << loaded.value("next").toString().toStdString();
    EXPECT_LE(next, scheduled.addSecs(qint64(45) * 60)) << loaded.value("next").toString().toStdString();
    QJsonObject stored = loaded;
    stored.remove("next");
    EXPECT_EQ(stored, schedule);
    const CtlRun shown = runCtl({"--etcdir", service.process.etcDir(), "--json", "schedule", "show"}, 60000);
    EXPECT_EQ(QJsonDocument::fromJson(shown.out.toUtf8()).object().value("next"), loaded.value("next"));
    QFile::remove("/keva/etc/installer/schedule.json");
}

// A delayed moment is acted on up to 20 seconds after it is due; until then it
// is still the next run, not "none".
TEST(Preflight, ADueDelayedMomentStaysTheNextRunUntilItStarts)
{
    freshLog();
    QFile::remove("/keva/etc/installer/schedule.json");
    ServiceSession service(QJsonObject{{"kevalog", DbFile}, {"randomdelay", 1}});
    ASSERT_TRUE(service.started);
    QJsonArray everyHour;
    for (int hour = 0; hour < 24; ++hour)
        everyHour.append(hour);
    ASSERT_EQ(service.call("upgrade_schedule_save", QJsonObject{{"hours", everyHour}}), (QJsonObject{{"err", 0}}));
    // The moment is within two minutes, and its pass starts within 20 seconds after.
    bool shown = true;
    const bool started = waitFor(
        [&] {
            shown = service.results("upgrade_schedule_load").contains("next");
            return !shown || service.newestPass().value("trigger") == "scheduled";
        },
        170);
    EXPECT_TRUE(shown) << "no next run at " << QDateTime::currentDateTime().toString(Qt::ISODate).toStdString();
    EXPECT_TRUE(started) << "the scheduled pass did not start";
    QFile::remove("/keva/etc/installer/schedule.json");
}

// The reason of a deferral stays until the next upgrade pass, but an undo pass
// that runs before it is no waiting and shows none.
TEST(Preflight, AnUndoPassAfterADeferredOneShowsNoDeferral)
{
    freshLog();
    SandboxRepo::packagesAt("tinya=1.0");
    // With a health check the pass keeps the versions it replaces, to be undone.
    ServiceSession service(QJsonObject{
        {"kevalog", DbFile}, {"powercheck", "test -e " + Mains}, {"healthcheck", QJsonArray{"true"}}});
    ASSERT_TRUE(service.started);
    ASSERT_TRUE(QFile(Mains).open(QIODevice::WriteOnly));
    ASSERT_EQ(passEnded(service).value("outcome"), "succeeded");
    ASSERT_EQ(installed("tinya"), "1.1");
    ASSERT_TRUE(QFile::remove(Mains));
    ASSERT_EQ(passEnded(service).value("outcome"), "deferred");

    ASSERT_EQ(service.call("upgrade_rollback"), (QJsonObject{{"err", 0}}));
    QList<QJsonObject> undoing;
    ASSERT_TRUE(waitFor(
        [&] {
            const QJsonObject answer = service.results("upgrade_progress");
            if (answer.value("state") != 30)
                undoing << answer;
            return service.newestPass().value("trigger") == "undo" && !service.busy();
        },
        600));
    EXPECT_FALSE(undoing.isEmpty());
    for (const QJsonObject &answer : std::as_const(undoing))
        EXPECT_FALSE(answer.contains("deferred")) << QJsonDocument(answer).toJson(QJsonDocument::Compact).constData();
    EXPECT_EQ(installed("tinya"), "1.0");
}
