// "sysrenewctl blocked" and "sysrenewctl unblock" against a stand-in that
// answers as the service does.
#include "ctlblocklist.h"

#include "helpers/ctlrun.h"
#include "helpers/scriptedservice.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// The two entries differ where the table has to decide something: the first has output of two
// lines, the second has none, and their times carry different UTC offsets.
const QJsonArray Blocked{
    QJsonObject{{"package", "webui"},
                {"version", "2.0-1"},
                {"time", "2026-12-16T03:41:07+01:00"},
                {"check", "curl -fsS --max-time 5 http://127.0.0.1:443/"},
                {"output", "curl: (7) Failed to connect to 127.0.0.1 port 443\nsecond line\n"}},
    QJsonObject{{"package", "samba"},
                {"version", "2:4.17.12+dfsg-0+deb12u1"},
                {"time", "2026-12-15T22:05:59-05:00"},
                {"check", "unit smbd.service"},
                {"output", ""}},
};

// Wraps results in the reply form of a command that succeeded, with err 0.
QJsonObject ok(const QJsonObject &results = {})
{
    return QJsonObject{{"err", 0}, {"results", results}};
}

CtlRun ask(ScriptedService &service, const QStringList &arguments)
{
    return runCtl(QStringList{"--socket", service.socketPath()} + arguments, 30000);
}

} // namespace

TEST(SysrenewctlBlocked, TableOfVersionsChecksAndFirstLines)
{
    ScriptedService service([](const QString &cmd, const QJsonObject &params) {
        EXPECT_TRUE(params.isEmpty());
        // Another command than the expected one gets error 9972, so a client asking for the wrong
        // thing fails instead of printing the table.
        return cmd == "upgrade_blocked" ? ok({{"blocked", Blocked}}) : QJsonObject{{"err", 9972}};
    });
    const CtlRun run = ask(service, {"blocked"});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    // Each column is as wide as its longest cell plus two spaces: the samba version has 24
    // characters, so SINCE starts 26 after VERSION. The first line of the output is shown and
    // "second line" dropped, and a row with empty output ends without trailing blanks.
    EXPECT_EQ(run.out.toStdString(),
              "PACKAGE  VERSION                   SINCE             FAILED CHECK                                  OUTPUT\n"
              "webui    2.0-1                     2026-12-16 03:41  curl -fsS --max-time 5 http://127.0.0.1:443/  "
              "curl: (7) Failed to connect to 127.0.0.1 port 443\n"
              "samba    2:4.17.12+dfsg-0+deb12u1  2026-12-15 22:05  unit smbd.service\n"
              "A blocked version is left out of every pass; \"sysrenewctl unblock PACKAGE\" lets it in again.\n");
    // One request is enough for the whole table.
    EXPECT_EQ(service.commands(), QStringList{"upgrade_blocked"});
}

TEST(SysrenewctlBlocked, NothingBlocked)
{
    ScriptedService service([](const QString &, const QJsonObject &) { return ok({{"blocked", QJsonArray()}}); });
    const CtlRun run = ask(service, {"blocked"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "No package is blocked.\n");
}

TEST(SysrenewctlBlocked, JsonIsTheResults)
{
    ScriptedService service([](const QString &, const QJsonObject &) { return ok({{"blocked", Blocked}}); });
    const CtlRun run = ask(service, {"blocked", "--json"});
    EXPECT_EQ(run.status, 0);
    // The results object is passed on unchanged, so the full times and the second output line,
    // which the table leaves out, are still there.
    EXPECT_EQ(QJsonDocument::fromJson(run.out.toUtf8()).object(), (QJsonObject{{"blocked", Blocked}}));
}

TEST(SysrenewctlBlocked, SinceKeepsWhatItCannotRead)
{
    // The time is shown as written in its own offset, not converted, and the seconds are cut off:
    // 03:41:07+01:00 becomes 03:41.
    EXPECT_EQ(CtlBlockList::since("2026-12-16T03:41:07+01:00"), "2026-12-16 03:41");
    // Text that is no timestamp comes back as it is, so that the user still sees something.
    EXPECT_EQ(CtlBlockList::since("yesterday"), "yesterday");
}

TEST(SysrenewctlUnblock, LiftedExitsZero)
{
    ScriptedService service([](const QString &cmd, const QJsonObject &params) {
        EXPECT_EQ(cmd, "upgrade_unblock");
        EXPECT_EQ(params, (QJsonObject{{"package", "webui"}}));
        // The reply has no results member at all; err 0 alone must count as success.
        return QJsonObject{{"err", 0}};
    });
    const CtlRun run = ask(service, {"unblock", "webui"});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, "webui is no longer blocked: the next pass may upgrade it.\n");
}

TEST(SysrenewctlUnblock, RefusalsSayWhy)
{
    const struct
    {
        int err;
        const char *message;
    } cases[] = {
        {9994, "sysrenewctl: webui is not blocked (err 9994)\n"},
        {9995, "sysrenewctl: a required parameter is missing or empty (err 9995)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        // Copied into a local so that the handler captures just this number by value.
        const int err = c.err;
        ScriptedService service([err](const QString &, const QJsonObject &) { return QJsonObject{{"err", err}}; });
        const CtlRun run = ask(service, {"unblock", "webui"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        // The message is compared whole: for 9994 it names the package, for 9995 it does not.
        EXPECT_EQ(run.err, c.message);
    }
}

TEST(SysrenewctlUnblock, NeedsOnePackage)
{
    ScriptedService service([](const QString &, const QJsonObject &) { return QJsonObject{{"err", 0}}; });
    EXPECT_EQ(ask(service, {"unblock"}).status, 2);
    EXPECT_EQ(ask(service, {"unblock", "a", "b"}).status, 2);
    EXPECT_TRUE(service.commands().isEmpty());
}
