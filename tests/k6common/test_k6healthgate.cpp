// The health gate's checks as the pass runs them: commands by /bin/sh, units by
// "systemctl is-active". No systemd runs under ctest (nor in the test sandbox),
// so the units are answered by the stand-in tests/helpers/standins/systemctl,
// put first on PATH, from state files the test writes.
#include "k6healthgate.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>


#include <gtest/gtest.h>

namespace {

// Each test gets its own fresh directory of unit states, and the process environment is put back
// afterwards, so tests that run later in the same process find PATH as it was.
class HealthGate : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(units.isValid());
        savedPath = qgetenv("PATH");
        // The old PATH stays behind the new directory because the commands under test still need
        // the system's own head, tr and sleep.
        qputenv("PATH", QByteArray(SYSRENEW_SOURCE_DIR "/tests/helpers/standins:") + savedPath);
        qputenv("SYSRENEW_TEST_UNITS", units.path().toUtf8());
    }
    void TearDown() override
    {
        qputenv("PATH", savedPath);
        qunsetenv("SYSRENEW_TEST_UNITS");
    }
    // Writes one file named after the unit, holding its state and a newline. A unit that no test
    // writes has no file, which is how a test presents an unknown unit.
    void unitState(const QString &unit, const QByteArray &state)
    {
        QFile file(QDir(units.path()).filePath(unit));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(state + '\n');
    }

    QTemporaryDir units;
    QByteArray savedPath;
};

} // namespace

TEST_F(HealthGate, NothingConfiguredIsNoGate)
{
    EXPECT_FALSE(K6HealthGate({}, {}, 60).configured());
    EXPECT_TRUE(K6HealthGate({QStringLiteral("true")}, {}, 60).configured());
    EXPECT_TRUE(K6HealthGate({}, {QStringLiteral("smbd.service")}, 60).configured());
}

TEST_F(HealthGate, ActiveUnitPassesAndInactiveOneFails)
{
    unitState(QStringLiteral("smbd.service"), "active");
    unitState(QStringLiteral("nginx.service"), "inactive");
    // gone.service gets no state file, yet it still yields a check, and a failed one, instead of
    // being left out. Results follow the order of the units given.
    const QList<K6HealthGate::Check> checks
        = K6HealthGate({}, {QStringLiteral("smbd.service"), QStringLiteral("nginx.service"), QStringLiteral("gone.service")}, 60)
              .run();
    ASSERT_EQ(checks.size(), 3);
    EXPECT_EQ(checks.at(0).name, QStringLiteral("systemctl is-active smbd.service"));
    EXPECT_TRUE(checks.at(0).passed);
    EXPECT_FALSE(checks.at(1).passed);
    EXPECT_EQ(checks.at(1).output.trimmed(), QStringLiteral("inactive"));
    EXPECT_FALSE(checks.at(2).passed);
    EXPECT_EQ(K6HealthGate::failedNames(checks),
              QStringList({QStringLiteral("systemctl is-active nginx.service"), QStringLiteral("systemctl is-active gone.service")}));
}

TEST_F(HealthGate, CommandsRunByShellWithTheirOutputKept)
{
    // The shell's exit status decides: the first command passes through its closing test, the
    // second fails with 7. The second writes only to standard error, so its kept output shows that
    // this stream is captured too.
    const QList<K6HealthGate::Check> checks
        = K6HealthGate({QStringLiteral("echo up; test -d /"), QStringLiteral("echo 'no answer on port 80' >&2; exit 7"),
                        QStringLiteral("read line && echo \"got $line\"")},
                       {}, 60)
              .run();
    ASSERT_EQ(checks.size(), 3);
    EXPECT_TRUE(checks.at(0).passed);
    EXPECT_EQ(checks.at(0).output.trimmed(), QStringLiteral("up"));
    EXPECT_FALSE(checks.at(1).passed);
    EXPECT_EQ(checks.at(1).output.trimmed(), QStringLiteral("no answer on port 80"));
    // Standard input is empty: a check that waits for input fails at once.
    EXPECT_FALSE(checks.at(2).passed);
}

TEST_F(HealthGate, OutputKeptIsItsLastFourKiB)
{
    // The command prints 10000 letters, then END and a newline, 10004 bytes in all, so at least
    // 5908 must be dropped. END surviving shows that the cut is made at the front.
    const QList<K6HealthGate::Check> checks
        = K6HealthGate({QStringLiteral("head -c 10000 /dev/zero | tr '\\0' a; echo END; exit 1")}, {}, 60).run();
    ASSERT_EQ(checks.size(), 1);
    EXPECT_LE(checks.at(0).output.size(), 4096);
    EXPECT_TRUE(checks.at(0).output.trimmed().endsWith(QStringLiteral("END")));
}

TEST_F(HealthGate, HangingCheckIsKilledWithWhatItStartedAtTheLimit)
{
    const QString marker = QDir(units.path()).filePath(QStringLiteral("survivor"));
    QElapsedTimer timer;
    timer.start();
    // The background child would write the marker after the limit if it lived on.
    const QList<K6HealthGate::Check> checks
        = K6HealthGate({QStringLiteral("(sleep 3; touch '%1') & sleep 30").arg(marker)}, {}, 1).run();
    const qint64 elapsed = timer.elapsed();
    ASSERT_EQ(checks.size(), 1);
    EXPECT_FALSE(checks.at(0).passed);
    EXPECT_TRUE(checks.at(0).output.contains(QStringLiteral("killed after 1 s")));
    // The lower bound leaves 100 ms of slack below the 1 s limit. The upper bound is far below the
    // 30 s sleep, so waiting the command out would fail.
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, 10000);
    // The child would write 3 s after its start, so 3.5 s counted from the end of the run is late
    // enough to see a survivor's marker.
    QThread::msleep(3500);
    EXPECT_FALSE(QFile::exists(marker));
}
