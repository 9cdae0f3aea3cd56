// sysrenewctl's everyday commands against the real service in the sandbox.
#include "helpers/ctlrun.h"
#include "helpers/sandboxrepo.h"
#include "helpers/serviceprocess.h"
#include "helpers/waitfor.h"
#include "yb2core/yb2file.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

const bool registered = (SandboxRepo::install(), true);

class Ctl : public testing::Test
{
protected:
    void SetUp() override
    {
        QFile::remove("/keva/etc/edition.json");
        QFile::remove("/keva/etc/installer/schedule.json");
        // The summary of a followed pass comes from the pass history in the event log.
        ASSERT_TRUE(service.startWithConfig(QJsonObject{{"history", service.etcDir() + "/history"},
                                                        {"kevalog", service.etcDir() + "/events/kevalog.db"}}));
        // The engine turns an upgrade down until its worker has parked.
        ASSERT_TRUE(waitFor([this] { return run({"status"}).out.contains("State          : idle"); }, 120));
    }

    CtlRun run(const QStringList &arguments) { return runCtl(QStringList{"--socket", service.socketPath()} + arguments); }

    ServiceProcess service;
};

} // namespace

TEST_F(Ctl, StatusCheckAndPackages)
{
    SandboxRepo::packagesAt("version-keva=1.0 tinya=1.0");
    QFile::remove("/keva/etc/version");
    QFile::remove("/keva/etc/upgrade.json");

    CtlRun status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.err.toStdString();
    EXPECT_EQ(status.out, "System version : 1.0\nLast upgrade   : unknown\nState          : idle\nReboot needed  : no\n");
    status = run({"--json", "status"});
    EXPECT_EQ(QJsonDocument::fromJson(status.out.toUtf8()).object(),
              (QJsonObject{{"version", "1.0"}, {"busy", 0}, {"reboot", 0}}));

    const CtlRun check = run({"check"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "A newer system version is available: 2.0 (installed: 1.0).\n");
    const CtlRun checkUrl = run({"check", "http://127.0.0.1:9/nothing.json"});
    EXPECT_EQ(checkUrl.out, "The system is up to date (system version 1.0).\n");

    const CtlRun installed = run({"installed", "tinya"});
    EXPECT_EQ(installed.out, "tinya 1.0\n");
    const CtlRun info = run({"info", "tinya"});
    EXPECT_TRUE(info.out.startsWith("Package: tinya\n")) << info.out.toStdString();

    const struct
    {
        QStringList arguments;
        const char *message;
    } refused[] = {
        {{"installed", "nosuchpackage"}, "no such package, or it is not installed (err 9994)"},
        {{"info", "-oDir::Bin::dpkg=/bin/true"}, "err 9994"},
        {{"cancel", " "}, "a required parameter is missing or empty (err 9995)"},
        {{"call", "no_such_command"}, "the service has no command \"no_such_command\" (err 9972)"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CtlRun result = run(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.err.contains(c.message)) << result.err.toStdString();
    }
    EXPECT_EQ(run({"cancel", "tinya"}).status, 0);
}

TEST_F(Ctl, Schedule)
{
    EXPECT_EQ(run({"schedule"}).out, "No upgrade schedule.\n");
    const CtlRun set = run({"schedule", "set", R"({"hours":[3],"mintes":[30]})"});
    EXPECT_EQ(set.status, 0) << set.err.toStdString();
    EXPECT_EQ(set.out, "Upgrade schedule: {\"hours\":[3],\"mintes\":[30]}\n");
    EXPECT_EQ(QJsonDocument::fromJson(run({"--json", "schedule", "show"}).out.toUtf8()).object(),
              (QJsonObject{{"hours", QJsonArray{3}}, {"mintes", QJsonArray{30}}}));

    const CtlRun never = run({"schedule", "set", R"({"months":[2],"days":[30]})"});
    EXPECT_EQ(never.status, 1);
    EXPECT_TRUE(never.err.contains("no future moment")) << never.err.toStdString();
    EXPECT_EQ(run({"schedule", "clear"}).out, "No upgrade schedule.\n");
    EXPECT_EQ(run({"schedule", "set", "[1]"}).status, 2);
    EXPECT_EQ(run({"schedule", "frobnicate"}).status, 2);
}

TEST_F(Ctl, UpgradeFollowedWithoutATerminal)
{
    SandboxRepo::packagesAt("tinya=1.0 tinyb=1.0");
    const CtlRun upgrade = run({"upgrade", "--follow"});
    EXPECT_EQ(upgrade.status, 0) << upgrade.err.toStdString();
    const QStringList lines = upgrade.out.split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.contains("upgrading packages: tinya")) << upgrade.out.toStdString();
    EXPECT_TRUE(lines.contains("repairing the package system")) << upgrade.out.toStdString();
    EXPECT_TRUE(lines.last().startsWith("Upgrade finished: system version ")) << upgrade.out.toStdString();
    // One line per change: no line twice in a row.
    for (int i = 1; i < lines.size(); ++i)
        EXPECT_NE(lines.at(i), lines.at(i - 1));

    SandboxRepo::packagesAt("tinya=1.0");
    EXPECT_EQ(run({"upgrade"}).out,
              "Upgrade started; follow with: sysrenewctl --socket " + service.socketPath() + " upgrade --follow\n");
}

TEST_F(Ctl, UpgradeOnATerminalDrawsABar)
{
    // Enough packages that the overall rate is seen between 0 and 100.
    SandboxRepo::packagesAt("tinya=1.0 manypkg01=1.0 manypkg02=1.0 manypkg03=1.0 manypkg04=1.0 manypkg05=1.0");
    // "script" runs the client on a pseudo-terminal and records what it drew.
    QProcess terminal;
    terminal.start("script", {"-q", "-e", "-O", "/tmp/ctl-terminal.log", "-c",
                              QString(SYSRENEWCTL_BINARY) + " --socket " + service.socketPath() + " upgrade"});
    ASSERT_TRUE(terminal.waitForFinished(600000));
    EXPECT_EQ(terminal.exitCode(), 0);
    const QByteArray drawn = YB2File::readAll("/tmp/ctl-terminal.log");
    EXPECT_TRUE(drawn.contains("\r[")) << drawn.constData();
    EXPECT_TRUE(drawn.contains("##")) << drawn.constData();
    EXPECT_TRUE(drawn.contains("upgrading packages: manypkg0")) << drawn.constData();
    EXPECT_TRUE(drawn.contains("Upgrade finished: system version")) << drawn.constData();
}
