/*
 * Exercises the upgrade engine through TestUpgrader, from its static readers of versions and apt
 * output up to its running threads. The middle tests set queue, progress and schedule state on an
 * engine directly, without starting it. The last two start the engine and need a fixed order:
 * settings first, then start, then the wait until it is parked, and only then further requests.
 * Waits on another thread poll its state up to a time limit, so a hang there shows as a failure.
 */
#include "helpers/testupgrader.h"

#include "helpers/busypeer.h"
#include "helpers/rootedsettings.h"
#include "helpers/waitfor.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

TEST(HXUpgrader, CompareVersionsIsDebianOrder)
{
    // In Debian order 1.10 is above 1.9 because digits compare as numbers, a tilde sorts before
    // the end of the text (1.0~rc1 below 1.0), and an epoch outweighs the rest (1:0.9 above 2.0).
    const struct
    {
        const char *a;
        const char *b;
        int sign;
    } cases[] = {
        {"1.0", "1.0", 0},        {"1.0", "1.1", -1},     {"1.10", "1.9", 1},  {"1.0~rc1", "1.0", -1},
        {"1:0.9", "2.0", 1},      {"6.1.3", "6.1.2", 1},  {"1.0-1", "1.0", 1}, {"", "0", -1},
    };
    for (const auto &c : cases) {
        const int result = HXUpgrader::compareVersions(c.a, c.b);
        // Only the sign of the result counts, so it is reduced to -1, 0 or 1 before comparing.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(HXUpgrader, UpgradablesPutTheSystemVersionPackageLast)
{
    // version-keva stands first in the listing but must come out last, while the other two keep
    // their order. The heading and the line without the marker give no record, and the part after
    // the slash is dropped from the name.
    const QByteArray listing = "Listing...\n"
                               "version-keva/stable 6.1.3 all [upgradable from: 6.1.2]\n"
                               "tinya/stable,now 1.1 all [upgradable from: 1.0]\n"
                               "libfoo1/bookworm-security 2.0-1 amd64 [upgradable from: 1.9-1]\n"
                               "broken line without marker\n";
    const QList<QJsonObject> records = HXUpgrader::aptUpgradablesIn(listing, "version-keva");
    EXPECT_EQ(records, (QList<QJsonObject>{
                           QJsonObject{{"package", "tinya"}, {"version", "1.1"}, {"action", 2}},
                           QJsonObject{{"package", "libfoo1"}, {"version", "2.0-1"}, {"action", 2}},
                           QJsonObject{{"package", "version-keva"}, {"version", "6.1.3"}, {"action", 2}},
                       }));
    EXPECT_TRUE(HXUpgrader::aptUpgradablesIn("Listing...\n", "version-keva").isEmpty());
}

// apt-cache's stanzas of the versions asked for, recorded in the sandbox (see
// tests/data/README.md); the versions no repository holds print nothing.
TEST(HXUpgrader, ArchiveSizesFromRecordedAptCache)
{
    QFile recorded(QStringLiteral(SYSRENEW_TEST_DATA "/apt-cache-show-versions.txt"));
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    const QByteArray shown = recorded.readAll();
    // Keys join name and version as package=version. In the second text the indented "Size: 5"
    // continues the description and is no field, a negative size is dropped, and the last stanza
    // counts although no newline ends it.
    EXPECT_EQ(HXUpgrader::archiveSizesIn(shown),
              (QHash<QString, qint64>{{"tinya=1.1", 700}, {"version-keva=2.0", 714}}));
    // The first stanza of a version wins; one without a size, or with a broken one, gives none.
    EXPECT_EQ(HXUpgrader::archiveSizesIn("Package: a\nVersion: 1\nSize: 10\n\nPackage: a\nVersion: 1\nSize: 20\n\n"
                                         "Package: b\nVersion: 2\nDescription: x\n Size: 5\n\n"
                                         "Package: c\nVersion: 3\nSize: -4\n\nPackage: d\nVersion: 4\nSize: 9"),
              (QHash<QString, qint64>{{"a=1", 10}, {"d=4", 9}}));
    EXPECT_TRUE(HXUpgrader::archiveSizesIn(QByteArray()).isEmpty());
}

TEST(HXUpgrader, NotUpdatableRanges)
{
    TestUpgrader engine;
    // Here a tilde parts the two ends of a range, unlike the tilde inside a version. Both ends are
    // blocked: 1.2.0 and 1.2.9 are refused, 1.3.0 is allowed. Spaces around the tilde do no harm,
    // and spaces alone also make a range, up to the last version named. A single version is no
    // range and blocks nothing, not even itself.
    const QJsonObject special{
        {"tilde", QJsonObject{{"notupdatable", QJsonArray{"1.2.0~1.2.9"}}}},
        {"spaces", QJsonObject{{"notupdatable", QJsonArray{"1.0 2.0 3.0"}}}},
        {"single", QJsonObject{{"notupdatable", QJsonArray{"1.0", 5}}}},
        {"numbers", QJsonObject{{"notupdatable", QJsonArray{"2 ~ 4"}}}},
    };
    const struct
    {
        const char *package;
        const char *version;
        bool allowed;
    } cases[] = {
        {"tilde", "1.2.0", false}, {"tilde", "1.2.5", false}, {"tilde", "1.2.9", false}, {"tilde", "1.3.0", true},
        {"tilde", "1.1.9", true},  {"spaces", "2.5", false},  {"spaces", "3.0", false},  {"spaces", "3.1", true},
        {"single", "1.0", true},   {"numbers", "3", false},   {"numbers", "4.1", true},  {"other", "1.2.5", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(engine.specialPackageIf(special, c.package, c.version), c.allowed) << c.package << " " << c.version;
}

TEST(HXUpgrader, TriggersFollowReferencesAndStopAtACycle)
{
    QTemporaryDir dir;
    // Each entry creates a file in the temporary directory, so the file's existence proves that
    // the trigger ran.
    auto touch = [&dir](const char *name, const QJsonValue &timeout = QJsonValue()) {
        QJsonObject entry{{"cmd", "touch"}, {"args", QJsonArray{dir.filePath(name)}}};
        if (!timeout.isUndefined())
            entry.insert("timeout", timeout);
        return entry;
    };
    const QJsonObject special{
        {"direct", QJsonObject{{"triggers", QJsonArray{touch("direct-1"), QJsonObject{{"cmd", ""}}, touch("direct-2", "500")}}}},
        {"borrower", QJsonObject{{"triggers", "&lender"}}},
        {"lender", QJsonObject{{"triggers", QJsonArray{touch("lender", 0)}}}},
        {"loop-a", QJsonObject{{"triggers", "&loop-b"}}},
        {"loop-b", QJsonObject{{"triggers", " & loop-a"}}},
        {"missing", QJsonObject{{"triggers", "&nobody"}}},
    };
    TestUpgrader engine;
    // The files are looked for straight after the call, so specialTrigger has to wait for its
    // commands. The entry with an empty command must not keep the one after it from running.
    engine.specialTrigger(special, "direct");
    EXPECT_TRUE(QFile::exists(dir.filePath("direct-1")));
    EXPECT_TRUE(QFile::exists(dir.filePath("direct-2")));
    engine.specialTrigger(special, "borrower");
    EXPECT_TRUE(QFile::exists(dir.filePath("lender")));
    // These end without running anything and, above all, end.
    engine.specialTrigger(special, "loop-a");
    engine.specialTrigger(special, "missing");
    engine.specialTrigger(special, "unknown");

    // A trigger that outlives its time is killed.
    const QJsonObject slow{{"slow", QJsonObject{{"triggers", QJsonArray{QJsonObject{
                                                       {"cmd", "sleep"}, {"args", QJsonArray{30}}, {"timeout", 300}}}}}}};
    // The sleep would take 30 seconds. Returning within 10 shows that it was cut short and leaves
    // room for a slow machine.
    const auto started = std::chrono::steady_clock::now();
    engine.specialTrigger(slow, "slow");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(HXUpgrader, ProgressObject)
{
    TestUpgrader engine;
    // Parked: state 30, rate 0, and the last package still named.
    engine.updateProgress(30, 40);
    engine.m_currentPackage = "tinya";
    // suspend() holds its caller until resume(), so it needs a thread of its own.
    std::thread worker([&engine] { engine.suspend(); });
    for (int i = 0; i < 500 && !engine.suspended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(engine.progress(false),
              (QJsonObject{{"reboot", 0}, {"state", 30}, {"rate", 0}, {"package", "tinya"}, {"packagerate", 40}}));
    // Has to come before the join, which would otherwise wait for a thread that stays parked.
    engine.resume();
    worker.join();

    // The rate is the finished packages plus the current one's share, over the total: (2 + 0.5) /
    // 4 gives 62.5. With index -1 the same sum is (-1 + 0.8) / 4, below zero, and must be held at
    // 0. A total of 0 must not be divided by. Step 99 reads as complete whatever the package rate.
    const struct
    {
        int step;
        int index;
        int total;
        int rate;
        double expected;
    } cases[] = {
        {11, 2, 4, 50, 62.5},  // the third of four packages, half done
        {11, 0, 1, 100, 100},
        {99, 0, 4, 0, 100},
        {42, -1, 4, 80, 0},    // woken, no package handed out yet: never negative
        {11, 3, 0, 50, 0},     // nothing listed
        {50, 9, 4, 100, 0},    // finishing counts as idle
    };
    for (const auto &c : cases) {
        engine.updateProgress(c.step, c.rate);
        engine.workQueue().setCurrentIndex(c.index);
        engine.m_packageTotal = c.total;
        const QJsonObject progress = engine.progress(false);
        EXPECT_DOUBLE_EQ(progress.value("rate").toDouble(), c.expected) << c.step << " " << c.index;
        EXPECT_GE(progress.value("rate").toDouble(), 0);
        EXPECT_LE(progress.value("rate").toDouble(), 100);
    }
    engine.m_reboot = true;
    // With no current package the member is left out of the object, not sent as an empty text.
    engine.m_currentPackage.clear();
    engine.updateProgress(11, 0);
    EXPECT_EQ(engine.progress(false).value("reboot"), 1);
    EXPECT_FALSE(engine.progress(false).contains("package"));
}

TEST(HXUpgrader, QueuedRemoveLeavesUpgradeRecords)
{
    TestUpgrader engine;
    // Records of "a" with action 0 or with no action at all are removed, while those with action 2
    // stay, for "a" as well as for "b". The order of the rest is kept.
    setQueueJson(engine.workQueue(),
                 {QJsonObject{{"package", "a"}, {"action", 0}}, QJsonObject{{"package", "b"}, {"action", 2}},
                  QJsonObject{{"package", "a"}}, QJsonObject{{"package", "a"}, {"action", 2}},
                  QJsonObject{{"package", "c"}, {"action", 0}}});
    engine.queuedRemove("a");
    engine.queuedRemove("b");
    engine.queuedRemove("nothing");
    EXPECT_EQ(queueJson(engine.workQueue()), (QList<QJsonObject>{QJsonObject{{"package", "b"}, {"action", 2}},
                                                 QJsonObject{{"package", "a"}, {"action", 2}},
                                                 QJsonObject{{"package", "c"}, {"action", 0}}}));
}

TEST(HXUpgraderSchedule, ActivationKeepsOneThread)
{
    TestUpgrader engine;
    // An empty schedule is refused here, although nextScheduledDateTime reads "{}" as every
    // minute. Hour 24 and 31 April are refused because no moment ever matches.
    EXPECT_FALSE(engine.activeSchedule(QJsonObject()));
    EXPECT_FALSE(engine.activeSchedule(QJsonObject{{"hours", QJsonArray{24}}}));
    EXPECT_FALSE(engine.activeSchedule(QJsonObject{{"months", QJsonArray{4}}, {"days", QJsonArray{31}}}));
    EXPECT_FALSE(engine.m_scheduleThreadRunning);

    // Back to back: the second replaces the first, and only one thread is left.
    const QJsonObject nightly{{"hours", QJsonArray{3}}, {"mintes", QJsonArray{30}}};
    const QJsonObject weekly{{"weeks", QJsonArray{1}}, {"hours", QJsonArray{2}}, {"mintes", QJsonArray{0}}};
    EXPECT_TRUE(engine.activeSchedule(nightly));
    EXPECT_TRUE(engine.activeSchedule(weekly));
    EXPECT_TRUE(engine.m_scheduleActive);
    EXPECT_TRUE(engine.m_scheduleThreadRunning);
    // Monday 02:00 belongs to the weekly schedule, so the nightly one no longer sets the next
    // time.
    EXPECT_EQ(engine.m_scheduledNextTime.time(), QTime(2, 0));
    EXPECT_EQ(engine.m_scheduledNextTime.date().dayOfWeek(), 1);

    // A refused schedule stops the active one.
    EXPECT_FALSE(engine.activeSchedule(QJsonObject()));
    // The thread ends some time after the refusal, so its flag is polled for up to two seconds.
    for (int i = 0; i < 200 && engine.m_scheduleThreadRunning; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(engine.m_scheduleThreadRunning);
    EXPECT_TRUE(engine.activeSchedule(nightly));
    // Destroying the engine with an active schedule ends its thread.
}

// Neither test reaches apt or dpkg: the engine parks after a start with nothing
// to pre-install, and a pass waits for the other installer before anything else.
TEST(HXUpgraderWorker, DestroyedWhileParked)
{
    // Declared before the engine, so the directory is still there while the engine is being
    // destroyed.
    QTemporaryDir root;
    TestUpgrader engine;
    engine.setSettings(settingsRootedAt(root));
    ASSERT_TRUE(engine.start());
    // Step 30 together with suspended means parked. What is under test comes after this line: the
    // destructor has to wake and end the parked thread, or the test never returns.
    ASSERT_TRUE(waitFor([&] { return engine.suspended() && stepOf(engine) == 30; }, 60));
}

TEST(HXUpgraderWorker, StoppingEndsTheWaitForABusyInstaller)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("installer.sock");
    // Listens on the path that anotherListen names below, and has to do so before the engine looks
    // for the other installer.
    BusyPeer peer(path);
    ASSERT_TRUE(peer.listening());

    // Held by pointer so that the destruction can be started and timed at a chosen point.
    auto engine = std::make_unique<TestUpgrader>();
    K6Settings settings = settingsRootedAt(dir);
    settings.anotherListen = path;
    engine->setSettings(settings);
    ASSERT_TRUE(engine->start());
    for (int i = 0; i < 500 && !engine->suspended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(engine->aptUpgrade(QString()));
    for (int i = 0; i < 500 && stepOf(*engine) != 60; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stepOf(*engine), 60);
    // Seeing step 60 once could be a passing state; half a second later it must still hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(stepOf(*engine), 60) << "waits while the other installer is busy";

    const auto started = std::chrono::steady_clock::now();
    // The peer is still alive and busy here, so the destructor has to break off the wait itself
    // instead of sitting it out.
    engine.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}
