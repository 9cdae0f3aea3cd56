// The engine's reports become events: raised on other threads, they are written
// on the main thread with the verbs, levels and application name of the log.
#include "helpers/eventlogrows.h"
#include "hxlogger.h"
#include "hxupgraderrouterprivate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTemporaryDir>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A router's state whose events go to a log of the test's own, for an
// application named "webui".
class HXEventReport : public testing::Test
{
protected:
    void SetUp() override
    {
        eventLogger.setStorage(dbFile, QString(), QString());
        K6Settings settings;
        settings.appName = QStringLiteral("webui");
        router.m_engine.setSettings(settings);
        router.m_eventLogger = &eventLogger;
    }

    QTemporaryDir dir;
    const QString dbFile = dir.filePath("kevalog.db");
    HXLogger eventLogger;
    HXUpgraderRouterPrivate router;
};

} // namespace

TEST_F(HXEventReport, ReportsBecomeEvents)
{
    const struct
    {
        const char *package;
        int action;
        int err;
        QJsonObject row;
    } reports[] = {
        {"openssl", 2, 9999, {{"eventlevel", "Error"}, {"eventdes", "Upgrade: openssl"}}},
        {"tinya", 2, 0, {{"eventlevel", "Information"}, {"eventdes", "Upgrade: tinya"}}},
        {"a", 1, 0, {{"eventlevel", "Information"}, {"eventdes", "Install: a"}}},
        {"b", 0, 0, {{"eventlevel", "Information"}, {"eventdes", "Install: b"}}},
        {"c", 7, 0, {{"eventlevel", "Information"}, {"eventdes", "Install: c"}}},
        {"d", 3, 1, {{"eventlevel", "Error"}, {"eventdes", "Reinstall: d"}}},
        {"e", 4, -5, {{"eventlevel", "Error"}, {"eventdes", "Remove: e"}}},
        // The description ends in ": " and is trimmed like every text.
        {"", 2, 0, {{"eventlevel", "Information"}, {"eventdes", "Upgrade:"}}},
    };
    // Raised on a thread of their own, as the engine's worker and schedule thread do.
    std::thread engineThreads([&] {
        for (const auto &report : reports)
            emit router.m_engine.executed(report.package, report.action, report.err, QJsonObject{{"ignored", 1}});
        emit router.m_engine.scheduled(0);
        emit router.m_engine.scheduled(9992);
    });
    engineThreads.join();

    const int expected = int(std::size(reports)) + 2;
    QList<QJsonObject> rows;
    QElapsedTimer timer;
    timer.start();
    while (rows.size() < expected && timer.elapsed() < 30000) {
        QCoreApplication::processEvents();
        rows = eventLogRows(dbFile);
    }
    ASSERT_EQ(rows.size(), expected);
    const QJsonObject empty{{"username", ""}, {"ipaddr", ""}, {"devicename", ""}};
    int i = 0;
    for (const auto &report : reports) {
        QJsonObject row = report.row;
        for (auto it = empty.begin(); it != empty.end(); ++it)
            row.insert(it.key(), it.value());
        row.insert("appname", "webui");
        EXPECT_EQ(withoutEventTime(rows.at(i++)), row) << report.package;
    }
    // Scheduled starts carry no application name.
    QJsonObject started = empty;
    started.insert("appname", "");
    started.insert("eventlevel", "Information");
    started.insert("eventdes", "Starting to upgrade");
    EXPECT_EQ(withoutEventTime(rows.at(i++)), started);
    QJsonObject refused = started;
    refused.insert("eventlevel", "Warning");
    refused.insert("eventdes", "Upgrading in progress");
    EXPECT_EQ(withoutEventTime(rows.at(i++)), refused);
}

TEST_F(HXEventReport, RefusalsAtMostOncePerUidAndCommandAMinute)
{
    using std::chrono::seconds;
    const HXRefusalLimiter::Clock::time_point start = HXRefusalLimiter::Clock::now();
    const struct
    {
        const char *cmd;
        qint64 uid;
        seconds at;
        bool logged;
    } refusals[] = {
        {"upgrade_upgrade", 1000, seconds(0), true},
        {"upgrade_upgrade", 1000, seconds(1), false},
        {"upgrade_upgrade", 1001, seconds(1), true},
        {"installer_cancel", 1000, seconds(2), true},
        {"upgrade_upgrade", 1000, seconds(59), false},
        {"upgrade_upgrade", 1000, seconds(60), true},
        {"upgrade_upgrade", 1000, seconds(119), false},
        // Long after every earlier entry has expired and been dropped.
        {"installer_cancel", 1000, seconds(3600), true},
        {"installer_cancel", 1000, seconds(3601), false},
        {"upgrade_upgrade", -1, seconds(3601), true},
    };
    // Requests may be refused on any thread; each refusal is handed over only
    // once the previous one has been decided, so the order is fixed.
    QList<QJsonObject> expected;
    for (const auto &refusal : refusals) {
        std::thread([&] { router.refused(refusal.cmd, refusal.uid, start + refusal.at); }).join();
        const QString desc = QStringLiteral("Refused: %1 (uid %2)").arg(refusal.cmd).arg(refusal.uid);
        if (refusal.logged)
            expected.append(QJsonObject{{"eventlevel", "Warning"},
                                        {"eventdes", desc},
                                        {"appname", "webui"},
                                        {"username", ""},
                                        {"ipaddr", ""},
                                        {"devicename", ""}});
    }
    // Many at once: still one event.
    std::vector<std::thread> together;
    for (int i = 0; i < 8; ++i)
        together.emplace_back([&] { router.refused("upgrade_schedule_save", 2000, start + seconds(7200)); });
    for (std::thread &thread : together)
        thread.join();
    QJsonObject once = expected.constLast();
    once.insert("eventdes", "Refused: upgrade_schedule_save (uid 2000)");
    expected.append(once);
    eventLogger.flush();
    QList<QJsonObject> rows;
    for (const QJsonObject &row : eventLogRows(dbFile))
        rows.append(withoutEventTime(row));
    EXPECT_EQ(rows, expected);
}
