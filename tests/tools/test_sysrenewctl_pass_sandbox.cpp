// sysrenewctl following real passes of the service in the sandbox: the summary,
// the exit status, the display's last frame, on a failure and on a clean pass,
// and attaching to a running pass.
#include "helpers/ctlrun.h"
#include "helpers/sandboxrepo.h"
#include "helpers/serviceprocess.h"
#include "helpers/slowprogram.h"
#include "helpers/waitfor.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

const bool registered = (SandboxRepo::install(), true);

class CtlPass : public testing::Test
{
protected:
    void SetUp() override
    {
        QFile::remove("/keva/etc/edition.json");
        QFile::remove("/keva/etc/installer/schedule.json");
        // Each test brings the packages it upgrades; none is left from the one before.
        SandboxRepo::sh("dpkg --purge failpre tinya tinyb >/dev/null 2>&1");
        ASSERT_TRUE(service.startWithConfig(QJsonObject{{"history", service.etcDir() + "/history"},
                                                        {"kevalog", service.etcDir() + "/events/kevalog.db"}}));
        // The engine turns an upgrade down until its worker has parked.
        ASSERT_TRUE(waitFor([this] { return run({"status"}).out.contains("State          : idle"); }, 120));
    }

    QStringList socket() const { return {"--socket", service.socketPath()}; }
    CtlRun run(const QStringList &arguments) { return runCtl(socket() + arguments); }

    QJsonArray passes()
    {
        const CtlRun history = run({"call", "upgrade_history", R"({"limit": 100})"});
        return QJsonDocument::fromJson(history.out.toUtf8()).object().value("results").toObject().value("passes").toArray();
    }

    ServiceProcess service;
};

// The last frame the display drew before the summary that starts at "Pass ".
QString lastFrameOf(const QString &drawn)
{
    const int summary = drawn.indexOf("Pass ");
    if (summary < 2)
        return QString();
    // The frames before the summary each start with "\r"; the terminal ends the line with "\r\n".
    const QString frames = drawn.left(summary).chopped(2);
    return frames.mid(frames.lastIndexOf('\r') + 1);
}

} // namespace

TEST_F(CtlPass, AFailedPackageExitsOneAndIsNamedWithItsReason)
{
    SandboxRepo::packagesAt("tinya=1.0 failpre=1.0");
    const CtlRun upgrade = run({"upgrade", "--follow"});
    EXPECT_EQ(upgrade.status, 1) << upgrade.err.toStdString();
    const QStringList lines = upgrade.out.split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.contains("  tinya 1.0 -> 1.1  upgraded")) << upgrade.out.toStdString();
    EXPECT_TRUE(upgrade.out.contains("\n  failpre 1.0 -> 1.0  failed\n    maintainer-script: ")) << upgrade.out.toStdString();
    EXPECT_FALSE(upgrade.out.contains("idle")) << upgrade.out.toStdString();
    EXPECT_TRUE(lines.last().startsWith("Upgrade finished with failures: system version ")) << upgrade.out.toStdString();
}

TEST_F(CtlPass, WaitWithoutATerminalThenNothingToDo)
{
    SandboxRepo::packagesAt("tinya=1.0");
    const CtlRun wait = run({"upgrade", "--wait"});
    EXPECT_EQ(wait.status, 0) << wait.err.toStdString();
    EXPECT_FALSE(wait.out.contains("upgrading packages")) << wait.out.toStdString();
    EXPECT_TRUE(wait.out.contains("  tinya 1.0 -> 1.1  upgraded\n")) << wait.out.toStdString();
    EXPECT_TRUE(wait.out.endsWith("reboot needed: no.\n")) << wait.out.toStdString();
    EXPECT_TRUE(wait.out.split('\n', Qt::SkipEmptyParts).last().startsWith("Upgrade finished: ")) << wait.out.toStdString();

    const CtlRun again = run({"--json", "upgrade", "--wait"});
    EXPECT_EQ(again.status, 0) << again.err.toStdString();
    const QStringList lines = again.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << again.out.toStdString();
    const QJsonObject record = QJsonDocument::fromJson(lines.first().toUtf8()).object();
    EXPECT_EQ(record.value("outcome"), "nothing") << again.out.toStdString();
    EXPECT_EQ(record.value("id"), passes().first().toObject().value("id"));
}

TEST_F(CtlPass, TheBarEndsOnTheFailureNotOnIdle)
{
    SandboxRepo::packagesAt("tinya=1.0 failpre=1.0");
    // Slow enough that the client, which asks every 500 ms, sees the pass at
    // work after its first package, on a machine of any speed.
    const SlowProgram slowUnpacking("dpkg-deb", 300);
    ASSERT_TRUE(slowUnpacking.inPlace());
    const CtlRun terminal = runCtlOnTerminal(socket() + QStringList{"upgrade"});
    EXPECT_EQ(terminal.status, 1) << terminal.out.toStdString();
    const QString &drawn = terminal.out;
    const QString lastFrame = lastFrameOf(drawn);
    ASSERT_FALSE(lastFrame.isEmpty()) << drawn.toStdString();
    EXPECT_TRUE(lastFrame.contains("failed: failpre (maintainer-script: ")) << lastFrame.toStdString();
    EXPECT_FALSE(drawn.contains("idle")) << drawn.toStdString();
    // The rate stays where the pass got to, not back at 0.
    EXPECT_FALSE(lastFrame.contains("  0%")) << lastFrame.toStdString();
}

TEST_F(CtlPass, ACleanPassOnATerminalExitsZeroAndEndsDone)
{
    SandboxRepo::packagesAt("tinya=1.0");
    const CtlRun terminal = runCtlOnTerminal(socket() + QStringList{"upgrade"});
    EXPECT_EQ(terminal.status, 0) << terminal.out.toStdString();
    const QString &drawn = terminal.out;
    const QString lastFrame = lastFrameOf(drawn);
    ASSERT_FALSE(lastFrame.isEmpty()) << drawn.toStdString();
    EXPECT_TRUE(lastFrame.contains("] 100%  done")) << lastFrame.toStdString();
    EXPECT_TRUE(drawn.contains("\r\n  tinya 1.0 -> 1.1  upgraded\r\n")) << drawn.toStdString();
    const QJsonArray all = passes();
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all.first().toObject().value("outcome"), "succeeded");
    const int id = all.first().toObject().value("id").toInt();
    EXPECT_TRUE(drawn.contains(QStringLiteral("Pass %1 (requested): succeeded").arg(id))) << drawn.toStdString();
    EXPECT_FALSE(drawn.contains("with failures")) << drawn.toStdString();
}

TEST_F(CtlPass, FollowAttachesToTheRunningPass)
{
    SandboxRepo::packagesAt("tinya=1.0 tinyb=1.0");
    const CtlRun start = run({"upgrade"});
    EXPECT_EQ(start.status, 0);
    EXPECT_TRUE(start.out.startsWith("Upgrade started; follow with: ")) << start.out.toStdString();
    ASSERT_TRUE(waitFor([this] { return run({"status"}).out.contains("State          : upgrading"); }, 30));

    const CtlRun follow = run({"upgrade", "--follow"});
    EXPECT_EQ(follow.status, 0) << follow.err.toStdString();
    EXPECT_TRUE(follow.out.startsWith("An upgrade pass is already running; following it.\n")) << follow.out.toStdString();
    EXPECT_TRUE(follow.out.contains("  tinyb 1.0 -> 1.1  upgraded\n")) << follow.out.toStdString();
    // The one pass that the first request started, and no other.
    const QJsonArray all = passes();
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all.first().toObject().value("outcome"), "succeeded");
    EXPECT_TRUE(follow.out.contains(QStringLiteral("Pass %1 (requested): succeeded")
                                        .arg(all.first().toObject().value("id").toInt())))
        << follow.out.toStdString();
}
