// A deferred scheduled pass against real apt and dpkg: tried again while its
// window lasts, with one deferral reported, then given up; or taken up by the
// try after the power came back. Runs only inside tests/sandbox/sandbox-run.
#include "helpers/sandboxrepo.h"
#include "helpers/testupgrader.h"
#include "helpers/waitfor.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <mutex>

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

// An engine on battery until Mains exists, whose deferrals are recorded as
// the worker and the schedule thread report them.
struct DeferringEngine
{
    explicit DeferringEngine(int windowMinutes)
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
