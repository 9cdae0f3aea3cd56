// The configured power check: its exit status says mains or battery, and one
// that does not end in time counts as battery and leaves nothing running.
#include "hxpowersource.h"

#include "k6settings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace {

// A killed child that nobody has reaped yet is not running either.
bool running(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int end = text.lastIndexOf(')');
    return end >= 0 && end + 2 < text.size() && text.at(end + 2) != 'Z';
}

} // namespace

TEST(HXPowerSource, TheCommandsExitStatusSaysMainsOrBattery)
{
    const struct
    {
        const char *command;
        bool battery;
    } cases[] = {
        {"exit 0", false},
        {"exit 1", true},
        {"echo OB | grep -qw OL", true},
        {"echo OL | grep -qw OL", false},
        {"kill -KILL $$", true},
    };
    for (const auto &c : cases) {
        K6Settings settings;
        settings.powerCheck = QLatin1String(c.command);
        EXPECT_EQ(HXPowerSource::onBattery(settings), c.battery) << c.command;
    }
}

TEST(HXPowerSource, ACheckPastItsTimeIsBatteryAndTakesItsChildrenAlong)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    K6Settings settings;
    // As a UPS query that never gets its answer, in a pipe.
    settings.powerCheck = QStringLiteral("sh -c 'echo $$ >%1; exec sleep 300' | grep -qw OL").arg(pidFile);
    EXPECT_TRUE(HXPowerSource::onBattery(settings, 300));

    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t sleeper = file.readAll().trimmed().toInt();
    ASSERT_GT(sleeper, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !running(sleeper);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone)
        ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(gone) << "the check's sleep " << sleeper << " outlived it";
}
