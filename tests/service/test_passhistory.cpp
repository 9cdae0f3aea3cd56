// The pass history of the real service in the sandbox: a pass with a failing
// maintainer script, passes that fail on a broken dependency, a cut download
// and a full disk, and passes cut by a power cut and by a stop, as
// upgrade_history and sysrenewctl show them afterwards.
#include "helpers/ctlrun.h"
#include "helpers/eventlogrows.h"
#include "helpers/packagefault.h"
#include "helpers/powercut.h"
#include "helpers/sandboxrepo.h"
#include "helpers/servicesession.h"
#include "helpers/waitfor.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <csignal>
#include <memory>

#include <signal.h>

#include <gtest/gtest.h>

namespace {

const bool registered = (PackageFault::installRepo(), true);
const QString LogRoot = QStringLiteral("/var/lib/sysrenew-test");
const QString DbFile = LogRoot + QStringLiteral("/events/kevalog.db");

QJsonObject packageOf(const QJsonObject &pass, const QString &package)
{
    for (const QJsonValue &entry : pass.value("packages").toArray()) {
        if (entry.toObject().value("package") == package)
            return entry.toObject();
    }
    return QJsonObject();
}

QJsonArray passesOf(ServiceSession &service, const QJsonObject &params)
{
    return service.results("upgrade_history", params).value("passes").toArray();
}

QJsonObject passWithPackages(ServiceSession &service, qint64 id)
{
    return passesOf(service, QJsonObject{{"pass", id}}).at(0).toObject();
}

// Asks for a pass and waits until a package command of it runs; the pass's id.
qint64 passInFlight(ServiceSession &service, const QString &package)
{
    if (service.call("upgrade_upgrade") != QJsonObject{{"err", 0}})
        return -1;
    qint64 id = -1;
    const bool running = waitFor(
        [&] {
            const QJsonObject newest = passesOf(service, QJsonObject{{"limit", 1}}).at(0).toObject();
            id = newest.value("trigger") == "requested" ? newest.value("id").toInt() : -1;
            return id > 0 && packageOf(passWithPackages(service, id), package).value("outcome") == "running";
        },
        300);
    return running ? id : -1;
}

// A started service with tinya 1.0 to upgrade and an event log of its own.
std::unique_ptr<ServiceSession> serviceWithPassInFlight()
{
    QDir(LogRoot).removeRecursively();
    SandboxRepo::packagesAt("tinya=1.0");
    QFile::remove("/keva/etc/edition.json");
    return std::make_unique<ServiceSession>(QJsonObject{{"kevalog", DbFile}});
}

// A started service with an event log of its own after one pass with the fault
// in place, the fault taken away again; null when the pass could not run.
std::unique_ptr<ServiceSession> serviceAfterPassUnder(const PackageFault &fault)
{
    QDir(LogRoot).removeRecursively();
    QFile::remove("/keva/etc/edition.json");
    fault.putInPlace();
    if (testing::Test::HasFatalFailure())
        return nullptr;
    auto service = std::make_unique<ServiceSession>(QJsonObject{{"kevalog", DbFile}});
    const bool passed = service->started && service->pass();
    EXPECT_TRUE(fault.takeAway());
    if (!passed)
        return nullptr;
    return service;
}

void expectInterrupted(const QJsonObject &pass, const QString &package)
{
    EXPECT_EQ(pass.value("outcome"), "stopped") << QJsonDocument(pass).toJson().constData();
    EXPECT_TRUE(pass.contains("end"));
    const QJsonObject entry = packageOf(pass, package);
    EXPECT_EQ(entry.value("outcome"), "failed");
    EXPECT_EQ(entry.value("reason"), "interrupted");
    EXPECT_EQ(entry.value("before"), "1.0");
}

} // namespace

TEST(PassHistory, AFailingPostinstIsNamedWithItsReason)
{
    QDir(LogRoot).removeRecursively();
    SandboxRepo::packagesAt("tinya=1.0 failpost=1.0");
    QFile::remove("/keva/etc/edition.json");
    ServiceSession service(QJsonObject{{"kevalog", DbFile}});
    ASSERT_TRUE(service.started);
    EXPECT_EQ(passesOf(service, QJsonObject()), QJsonArray()) << "no pass yet, and no file made for asking";
    EXPECT_FALSE(QFile::exists(DbFile));
    ASSERT_TRUE(service.pass());

    const QJsonArray passes = passesOf(service, QJsonObject());
    ASSERT_EQ(passes.size(), 1);
    const QJsonObject listed = passes.at(0).toObject();
    EXPECT_EQ(listed.value("trigger"), "requested");
    EXPECT_EQ(listed.value("outcome"), "partial");
    EXPECT_EQ(listed.value("upgraded").toInt(), 1);
    EXPECT_EQ(listed.value("failed").toInt(), 1);
    EXPECT_FALSE(listed.contains("packages"));

    const qint64 id = listed.value("id").toInt();
    const QJsonObject pass = passWithPackages(service, id);
    EXPECT_EQ(packageOf(pass, "tinya"),
              (QJsonObject{{"package", "tinya"}, {"before", "1.0"}, {"after", "1.1"}, {"outcome", "upgraded"}}));
    const QJsonObject failed = packageOf(pass, "failpost");
    EXPECT_EQ(failed.value("outcome"), "failed");
    EXPECT_EQ(failed.value("before"), "1.0");
    EXPECT_EQ(failed.value("reason"), "maintainer-script");
    EXPECT_TRUE(failed.value("message").toString().contains("post-installation script"))
        << failed.value("message").toString().toStdString();
    EXPECT_EQ(service.call("upgrade_history", QJsonObject{{"pass", id + 1}}), (QJsonObject{{"err", 9994}}));

    const CtlRun history = runCtl({"--etcdir", service.process.etcDir(), "history", QString::number(id)}, 60000);
    EXPECT_EQ(history.status, 0) << history.err.toStdString();
    EXPECT_TRUE(history.out.contains("partial")) << history.out.toStdString();
    EXPECT_TRUE(history.out.contains("failpost 1.0 -> ")) << history.out.toStdString();
    EXPECT_TRUE(history.out.contains("maintainer-script: ")) << history.out.toStdString();
    const CtlRun status = runCtl({"--etcdir", service.process.etcDir(), "status"}, 60000);
    EXPECT_TRUE(status.out.contains("Last pass      : partial")) << status.out.toStdString();
    EXPECT_TRUE(status.out.contains("failpost")) << status.out.toStdString();
    // Half configured, it would fail the next test's installs.
    EXPECT_EQ(SandboxRepo::sh("dpkg --purge failpost >/dev/null"), 0);
}

TEST(PassHistory, APassFailedByAFaultNamesItsReason)
{
    for (const char *what : {"a dependency no repository holds", "the server closes the connection halfway"}) {
        SCOPED_TRACE(what);
        const PackageFault *fault = PackageFault::named(what);
        ASSERT_NE(fault, nullptr);
        const auto service = serviceAfterPassUnder(*fault);
        ASSERT_TRUE(service);

        const QJsonObject listed = passesOf(*service, QJsonObject{{"limit", 1}}).at(0).toObject();
        EXPECT_EQ(listed.value("outcome"), "failed") << QJsonDocument(listed).toJson().constData();
        EXPECT_EQ(listed.value("failed").toInt(), 1);
        EXPECT_EQ(listed.value("upgraded").toInt(), 0);
        const QJsonObject entry = packageOf(passWithPackages(*service, listed.value("id").toInt()), fault->package);
        EXPECT_EQ(entry.value("outcome"), "failed") << QJsonDocument(entry).toJson().constData();
        EXPECT_EQ(entry.value("before"), "1.0");
        EXPECT_EQ(entry.value("reason"), fault->reason);
        EXPECT_EQ(entry.value("message"), fault->message);
    }
}

// The space check sees that the download cannot fit before apt runs out of
// room: the pass is deferred and its package untouched, not failed.
TEST(PassHistory, APassWithoutRoomInAptsCacheIsDeferredNotFailed)
{
    const PackageFault *fault = PackageFault::named("no space left in apt's download cache");
    ASSERT_NE(fault, nullptr);
    const auto service = serviceAfterPassUnder(*fault);
    ASSERT_TRUE(service);

    const QJsonObject listed = passesOf(*service, QJsonObject{{"limit", 1}}).at(0).toObject();
    EXPECT_EQ(listed.value("outcome"), "deferred") << QJsonDocument(listed).toJson().constData();
    EXPECT_EQ(listed.value("failed").toInt(), 0);
    EXPECT_EQ(listed.value("upgraded").toInt(), 0);
    QByteArray version;
    SandboxRepo::sh("dpkg-query -W -f '${Version}' tinya", &version);
    EXPECT_EQ(version, "1.0");
}

TEST(PassHistory, APassCutByAPowerCutIsStoppedAfterTheRestart)
{
    const auto service = serviceWithPassInFlight();
    ASSERT_TRUE(service->started);
    const qint64 id = passInFlight(*service, "tinya");
    ASSERT_GT(id, 0);
    powerCut(pid_t(service->process.pid()));
    service->process.waitForExit(10000);
    ASSERT_TRUE(service->restart());

    expectInterrupted(passWithPackages(*service, id), "tinya");
    // The next pass repairs and upgrades as usual, under a new id.
    ASSERT_TRUE(service->pass());
    const QJsonObject newest = passesOf(*service, QJsonObject{{"limit", 1}}).at(0).toObject();
    EXPECT_GT(newest.value("id").toInt(), id);
    EXPECT_NE(newest.value("outcome"), "stopped");
}

TEST(PassHistory, AStopDuringAPassEndsItStopped)
{
    const auto service = serviceWithPassInFlight();
    ASSERT_TRUE(service->started);
    const qint64 id = passInFlight(*service, "tinya");
    ASSERT_GT(id, 0);
    const QList<ProcessInfo> commands = descendantsOf(pid_t(service->process.pid()));
    service->process.signal(SIGTERM);
    EXPECT_EQ(service->process.waitForExit(30000), 0);

    // Ended by the stop itself, before any restart.
    const QList<QJsonObject> passes = eventLogRows(DbFile, "UPGRADEPASS");
    ASSERT_EQ(passes.size(), 1);
    EXPECT_EQ(passes.at(0).value("outcome"), "stopped");
    EXPECT_TRUE(passes.at(0).contains("endtime"));
    // The stop leaves the package command running, held by its terminal; it
    // goes as a power cut would take it, and the next start repairs.
    for (const ProcessInfo &left : commands)
        ::kill(left.pid, SIGKILL);
    ASSERT_TRUE(service->restart());
    expectInterrupted(passWithPackages(*service, id), "tinya");
}
