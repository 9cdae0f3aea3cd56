// Deferred passes against real apt and dpkg: while an md array resyncs (the
// engine reads a /proc/mdstat from tests/data/storage; this kernel has no md
// driver), or on battery; a scheduled one tried again while its window lasts,
// with one deferral reported, then given up, or given up when its schedule is
// removed, or taken up by the try after the power came back. Runs only inside
// tests/sandbox/sandbox-run.
#include "helpers/sandboxrepo.h"
#include "hxstoragebusy.h"
#include "yb2core/yb2file.h"
#include "yb2core/yb2process.h"
#include "helpers/testupgrader.h"
#include "helpers/waitfor.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

const bool registered = (SandboxRepo::install(), true);
const QString Mains = QStringLiteral("/tmp/on-mains");

QString installed(const QString &package)
{
    QByteArray output;
    SandboxRepo::sh(QStringLiteral("dpkg-query -W -f='${Version}' -- ") + package, &output);
    return QString::fromUtf8(output);
}

// dpkg's state letters ("rc "), empty once the package is purged.
QString dpkgState(const QString &package)
{
    QByteArray output;
    SandboxRepo::sh(QStringLiteral("dpkg-query -W -f='${db:Status-Abbrev}' -- ") + package + " 2>/dev/null", &output);
    return QString::fromUtf8(output);
}

// An engine on battery until Mains exists, whose deferrals are recorded as
// the worker and the schedule thread report them.
struct DeferringEngine
{
    explicit DeferringEngine(int windowMinutes, const char *mdstat = "mdstat-idle.txt")
    {
        SandboxRepo::packagesAt("tinya=1.0");
        QDir().mkpath("/keva/etc");
        QFile::remove("/keva/etc/edition.json");
        QFile::remove(Mains);
        K6Settings settings;
        settings.cacheDir = QDir(QStringLiteral("/tmp/preflight-cache"));
        settings.scheduleFile = "/tmp/no-schedule.json";
        settings.powerCheck = "test -e " + Mains;
        settings.deferWindow = windowMinutes;
        settings.deferRetry = 5;
        settings.mdstatFile = QStringLiteral(SYSRENEW_TEST_DATA "/storage/") + QLatin1String(mdstat);
        engine.setSettings(settings);
        QObject::connect(
            &engine, &HXUpgrader::passDeferred, &engine,
            [this](const QString &reason, bool first) {
                std::lock_guard<std::mutex> lock(mutex);
                deferrals.append({reason, first});
            },
            Qt::DirectConnection);
        QObject::connect(
            &engine, &HXUpgrader::deferralGivenUp, &engine,
            [this](const QString &reason) {
                std::lock_guard<std::mutex> lock(mutex);
                givenUp.append(reason);
            },
            Qt::DirectConnection);
    }

    // Starts the engine, and once it is parked asks for a pass and waits for its end.
    bool requestedPass(bool force)
    {
        if (!engine.start() || !waitFor([this] { return engine.suspended() && stepOf(engine) == 30; }, 120))
            return false;
        return engine.aptUpgrade(QString(), QLatin1String(HXUpgrader::TriggerRequested), force)
            && waitFor([this] { return !engine.suspended(); }, 60)
            && waitFor([this] { return engine.suspended() && stepOf(engine) == 30; }, 600);
    }

    // Starts the engine with a schedule whose one moment a day is a minute or two ahead.
    bool startScheduled()
    {
        if (!engine.start() || !waitFor([this] { return engine.suspended() && stepOf(engine) == 30; }, 120))
            return false;
        const QDateTime due = QDateTime::currentDateTime().addSecs(60);
        return engine.activeSchedule(
            QJsonObject{{"hours", QJsonArray{due.time().hour()}}, {"mintes", QJsonArray{due.time().minute()}}});
    }

    QList<QPair<QString, bool>> takeDeferrals()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return deferrals;
    }
    QStringList takeGivenUp()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return givenUp;
    }

    std::mutex mutex;
    QList<QPair<QString, bool>> deferrals;
    QStringList givenUp;
    // Last, so that it is destroyed first and reports into nothing that is gone.
    TestUpgrader engine;
};

} // namespace

TEST(PreflightSandbox, ScheduledDeferralTriesUntilItsWindowEndsThenGivesUp)
{
    DeferringEngine deferring(1);
    ASSERT_TRUE(deferring.startScheduled());
    ASSERT_TRUE(waitFor([&] { return !deferring.takeGivenUp().isEmpty(); }, 300));
    EXPECT_EQ(deferring.takeGivenUp(), QStringList{"on battery"});
    const QList<QPair<QString, bool>> deferrals = deferring.takeDeferrals();
    ASSERT_GE(deferrals.size(), 2) << "the moment was tried again within its window";
    EXPECT_EQ(deferrals.first(), qMakePair(QStringLiteral("on battery"), true));
    for (int i = 1; i < deferrals.size(); ++i)
        EXPECT_EQ(deferrals.at(i), qMakePair(QStringLiteral("on battery"), false)) << i;
    EXPECT_EQ(installed("tinya"), "1.0");
    EXPECT_FALSE(deferring.engine.progress(false).contains("deferred"));
    // Given up, the moment is not tried again.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    EXPECT_EQ(deferring.takeDeferrals().size(), deferrals.size());
    EXPECT_TRUE(deferring.engine.m_scheduleActive);
}

TEST(PreflightSandbox, ScheduledDeferralIsTakenUpWhenThePowerReturns)
{
    DeferringEngine deferring(10);
    ASSERT_TRUE(deferring.startScheduled());
    ASSERT_TRUE(waitFor([&] { return !deferring.takeDeferrals().isEmpty(); }, 300));
    EXPECT_EQ(deferring.engine.progress(false).value("deferred"), "on battery");
    EXPECT_EQ(installed("tinya"), "1.0");
    ASSERT_TRUE(QFile(Mains).open(QIODevice::WriteOnly));
    ASSERT_TRUE(waitFor([] { return installed("tinya") == "1.1"; }, 300));
    ASSERT_TRUE(waitFor([&] { return deferring.engine.suspended(); }, 300));
    EXPECT_EQ(deferring.takeDeferrals(), (QList<QPair<QString, bool>>{{"on battery", true}}));
    EXPECT_TRUE(deferring.takeGivenUp().isEmpty());
    EXPECT_FALSE(deferring.engine.progress(false).contains("deferred"));
}

TEST(PreflightSandbox, RemovingTheScheduleGivesUpItsDeferredMoment)
{
    DeferringEngine deferring(120);
    K6Settings settings = deferring.engine.settings();
    settings.deferRetry = 600;
    deferring.engine.setSettings(settings);
    ASSERT_TRUE(deferring.startScheduled());
    ASSERT_TRUE(waitFor([&] { return !deferring.takeDeferrals().isEmpty(); }, 300));
    ASSERT_TRUE(waitFor([&] { return deferring.engine.suspended(); }, 60));
    EXPECT_EQ(deferring.engine.progress(false).value("deferred"), "on battery");
    EXPECT_FALSE(deferring.engine.activeSchedule(QJsonObject()));
    EXPECT_EQ(deferring.takeGivenUp(), QStringList{"on battery"});
    EXPECT_FALSE(deferring.engine.progress(false).contains("deferred"));
    EXPECT_EQ(deferring.takeDeferrals().size(), 1);
}

TEST(PreflightSandbox, ResyncingArrayDefersARequestedPassAndForceGoesOn)
{
    {
        DeferringEngine deferring(120, "mdstat-resync.txt");
        ASSERT_TRUE(QFile(Mains).open(QIODevice::WriteOnly));
        // Left with only its conffile: the repair a pass begins with would purge it.
        SandboxRepo::packagesAt("leftrc=1.0");
        ASSERT_EQ(SandboxRepo::sh("dpkg -r leftrc >/dev/null"), 0);
        ASSERT_EQ(dpkgState("leftrc"), "rc ");
        ASSERT_TRUE(deferring.requestedPass(false));
        EXPECT_EQ(deferring.takeDeferrals(), (QList<QPair<QString, bool>>{{"storage busy", true}}));
        EXPECT_EQ(deferring.engine.progress(false).value("deferred"), "storage busy");
        EXPECT_EQ(installed("tinya"), "1.0");
        EXPECT_EQ(dpkgState("leftrc"), "rc ") << "a deferred pass repaired packages";
        EXPECT_FALSE(QFile::exists("/tmp/preflight-cache/upgrades.json"));
        // A requested pass is not tried again.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        EXPECT_EQ(deferring.takeDeferrals().size(), 1);
    }
    DeferringEngine forced(120, "mdstat-resync.txt");
    ASSERT_TRUE(forced.requestedPass(true));
    EXPECT_TRUE(forced.takeDeferrals().isEmpty());
    EXPECT_EQ(installed("tinya"), "1.1");
    EXPECT_EQ(dpkgState("leftrc"), "") << "the pass that went on repaired";
}

TEST(PreflightSandbox, StorageCheckOffPassesBesideAResync)
{
    DeferringEngine deferring(120, "mdstat-check.txt");
    ASSERT_TRUE(QFile(Mains).open(QIODevice::WriteOnly));
    K6Settings settings = deferring.engine.settings();
    settings.storageCheck = false;
    deferring.engine.setSettings(settings);
    ASSERT_TRUE(deferring.requestedPass(false));
    EXPECT_TRUE(deferring.takeDeferrals().isEmpty());
    EXPECT_EQ(installed("tinya"), "1.1");
}

// The real commands on a real btrfs (Debian's btrfs-progs, on a loop device of
// the sandbox's own; the mount point has a blank, which /proc/self/mounts escapes).
TEST(PreflightSandbox, RealBtrfsIsBusyOnlyWhileItsScrubRuns)
{
    ASSERT_EQ(SandboxRepo::sh("command -v mkfs.btrfs >/dev/null && command -v btrfs >/dev/null"), 0)
        << "btrfs-progs is not installed (scripts/install-deps)";
    ASSERT_EQ(SandboxRepo::sh("[ -e /dev/loop-control ] || mknod /dev/loop-control c 10 237; "
                              "truncate -s 400M /tmp/bt.img && mkfs.btrfs -q -f /tmp/bt.img && L=$(losetup -f) && "
                              "{ [ -e \"$L\" ] || mknod \"$L\" b 7 \"${L#/dev/loop}\"; } && losetup \"$L\" /tmp/bt.img && "
                              "mkdir -p '/mnt/b t' && mount -t btrfs \"$L\" '/mnt/b t' && "
                              "dd if=/dev/urandom of='/mnt/b t/data' bs=1M count=300 status=none && sync"),
              0);
    K6Settings settings;
    settings.mdstatFile = QStringLiteral(SYSRENEW_TEST_DATA "/storage/mdstat-idle.txt");
    EXPECT_TRUE(HXStorageBusy::btrfsMountPoints(QString::fromUtf8(YB2File::readAll(settings.mountsFile)))
                    .contains("/mnt/b t"));
    EXPECT_FALSE(HXStorageBusy::busy(settings));

    ASSERT_EQ(SandboxRepo::sh("btrfs scrub start '/mnt/b t' >/dev/null"), 0);
    const auto scrubRunning = [] {
        return HXStorageBusy::btrfsScrubRunning(
            YB2Process::text(YB2Process::run("btrfs", {"scrub", "status", "/mnt/b t"}).output));
    };
    // A scrub running before and after the check was running during it.
    bool caught = false;
    for (int i = 0; i < 200; ++i) {
        const bool before = scrubRunning();
        const bool busy = HXStorageBusy::busy(settings);
        const bool after = scrubRunning();
        if (before && after) {
            caught = true;
            EXPECT_TRUE(busy);
        }
        if (!after)
            break;
    }
    std::cout << "btrfs scrub caught running: " << (caught ? "yes" : "no, it ended first") << std::endl;
    ASSERT_TRUE(waitFor([&] { return !HXStorageBusy::busy(settings); }, 120));
    EXPECT_EQ(SandboxRepo::sh("umount '/mnt/b t' && losetup -D"), 0);
}
