// Who may do what: the real service in the sandbox, asked through the built
// sysrenewctl by root, by a member of its admin group and by another user, each
// a real account of the sandbox's own /etc, with the ids the kernel reports.
#include "helpers/ctlrun.h"
#include "helpers/eventlogrows.h"
#include "helpers/sandboxrepo.h"
#include "helpers/servicesession.h"
#include "helpers/waitfor.h"
#include "hxprotocol.h"
#include "yb2core/yb2file.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <pwd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace {

// The comma expression runs SandboxRepo::install() while globals are initialised, so before main
// and before the first test. The value itself is not read again.
const bool registered = (SandboxRepo::install(), true);
const QString AdminGroup = QStringLiteral("sysrenewtest-admins");
const QString AdminUser = QStringLiteral("sysrenewtest-admin");
const QString OtherUser = QStringLiteral("sysrenewtest-user");
const QString ScheduleFile = QStringLiteral("/keva/etc/installer/schedule.json");
// Next January 1st at 03:30: stored, and far from running during the test.
const QJsonObject Schedule{{"months", QJsonArray{1}}, {"days", QJsonArray{1}}, {"hours", QJsonArray{3}},
                           {"mintes", QJsonArray{30}}};

// The accounts go into the sandbox's copy of /etc, never the host's.
void createAccounts()
{
    // Outside the sandbox this returns before the commands below, so groupadd and useradd never
    // touch a host's /etc.
    ASSERT_EQ(qgetenv("SYSRENEW_SANDBOX"), "1");
    // A static local is initialised once, so the shell commands run on the first call and later
    // calls reuse the result. The group comes first because useradd -G needs it to exist, and &&
    // stops at the first failure. The getent checks let the commands pass when the accounts are
    // already there.
    static const bool created =
        SandboxRepo::sh(QStringLiteral("getent group %1 >/dev/null || groupadd %1").arg(AdminGroup)) == 0
        && SandboxRepo::sh(
               QStringLiteral("getent passwd %1 >/dev/null || useradd -M -U -G %2 %1").arg(AdminUser, AdminGroup))
            == 0
        && SandboxRepo::sh(QStringLiteral("getent passwd %1 >/dev/null || useradd -M -U %1").arg(OtherUser)) == 0;
    ASSERT_TRUE(created);
}

qint64 uidOf(const QString &user)
{
    // getpwnam returns storage that a later call may overwrite, so only the number is kept. qint64
    // holds every 32-bit uid and still leaves -1 free for an unknown user.
    const passwd *entry = ::getpwnam(qPrintable(user));
    return entry ? qint64(entry->pw_uid) : -1;
}

// A started service whose directory other users may enter, so that they reach
// its socket and sysrenewctl reads its config.json.
struct SharedService
{
    // Sets mode 0755 on the directory. Other users need execute to reach names inside it and read
    // to list it, while writing stays with the owner.
    explicit SharedService(const QJsonObject &config)
        : session(config)
    {
        QFile::setPermissions(session.process.etcDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                            | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                            | QFile::ExeOther);
    }

    // Puts --etcdir before the arguments, so that the client asks this session's service. An empty
    // user runs the client as the test process itself, which is how the Root principal asks.
    CtlRun ctl(const QString &user, const QStringList &arguments)
    {
        const QStringList withEtc = QStringList{QStringLiteral("--etcdir"), session.process.etcDir()} + arguments;
        return user.isEmpty() ? runCtl(withEtc, 180000) : runCtlAs(user, withEtc, 180000);
    }

    ServiceSession session;
};

// A loopback web server with an update description, counting what it is asked.
class DescriptionServer
{
public:
    // The description is written and closed before the server starts, so the first request already
    // finds it whole. The port is known only once the server has written its port file. If that
    // file can't be opened, the URL stays empty, which the test checks before going on.
    DescriptionServer()
    {
        QFile description(m_dir.filePath(QStringLiteral("update.json")));
        if (description.open(QIODevice::WriteOnly))
            description.write(R"({"latest": {"package": "version-keva", "version": "2.0"}})");
        description.close();
        m_server.setStandardOutputFile(QProcess::nullDevice());
        // requests() counts fetches in this log, so the server's standard error must keep going to
        // this file.
        m_server.setStandardErrorFile(m_dir.filePath(QStringLiteral("requests.log")));
        m_server.start(QStringLiteral(SYSRENEW_SOURCE_DIR "/tests/sandbox/repo-server"),
                       {m_dir.path(), m_dir.filePath(QStringLiteral("port"))});
        QFile portFile(m_dir.filePath(QStringLiteral("port")));
        waitFor([&portFile] { return portFile.exists(); }, 10);
        if (portFile.open(QIODevice::ReadOnly))
            m_url = QStringLiteral("http://127.0.0.1:%1/update.json").arg(portFile.readAll().trimmed().toInt());
    }
    // Waits for the process to end before the members go, as m_dir then deletes the directory that
    // the server is serving and logging to.
    ~DescriptionServer()
    {
        m_server.kill();
        m_server.waitForFinished(5000);
    }
    DescriptionServer(const DescriptionServer &) = delete;
    DescriptionServer &operator=(const DescriptionServer &) = delete;

    QString url() const { return m_url; }
    // Counts since the server started, so callers compare two readings: 0 before and 1 after means
    // one fetch. The leading quote ties the match to the start of a logged request line. An
    // unreadable log gives -1.
    int requests() const
    {
        QFile log(m_dir.filePath(QStringLiteral("requests.log")));
        return log.open(QIODevice::ReadOnly) ? int(log.readAll().count("\"GET /update.json")) : -1;
    }

private:
    QTemporaryDir m_dir;
    QProcess m_server;
    QString m_url;
};

struct Principal
{
    // Becomes the last part of the test's name, so it must be unique and hold only letters and
    // digits.
    const char *name;
    QString user; // empty: root
    QJsonObject config;
    // The expected verdict, stated by hand and not derived from the config.
    bool privileged;
};

// The padded group name must still match the real group. OpenAccess uses the same non-member as
// OtherUser, so the config flag alone makes the difference. MissingGroup uses a real admin, who
// loses the right because the config names another group.
const Principal Principals[] = {
    {"Root", QString(), {{"admingroup", AdminGroup}}, true},
    {"AdminGroupMember", AdminUser, {{"admingroup", " " + AdminGroup + " "}}, true},
    {"OtherUser", OtherUser, {{"admingroup", AdminGroup}}, false},
    {"OpenAccess", OtherUser, {{"admingroup", AdminGroup}, {"openaccess", true}}, true},
    // A group that does not exist leaves changes to root alone.
    {"MissingGroup", AdminUser, {{"admingroup", "sysrenewtest-nosuchgroup"}}, false},
};

// What a request leaves behind for the test to see: the schedule file, a busy service or a hit on
// the description server. All three are looked at after every request, so an effect in the wrong
// place fails too.
enum class Effect { None, Schedule, Pass, Fetch };

struct Request
{
    const char *cmd;
    QJsonObject params;
    bool changing; // refused to peers that are not privileged
    int err;       // for a peer allowed to ask
    Effect effect;
};

// Every command, and the one changing only with a "url" both ways.
QList<Request> requests(const QString &url)
{
    // The rows run from top to bottom against one service, and the pass comes last so that the
    // packages it changes can't alter the answers above. A 9995 or 9994 still shows that the
    // request got past the access check, because a refusal reads 9993.
    return {
        {"agent_version", {}, false, 0, Effect::None},
        {"installer_debinfo", {{"package", "tinya"}}, false, 0, Effect::None},
        {"installer_installed", {{"package", "tinya"}}, false, 0, Effect::None},
        {"installer_executing", {}, false, 0, Effect::None},
        {"upgrade_localversion", {}, false, 0, Effect::None},
        {"upgrade_latestversion", {}, false, 0, Effect::None},
        {"upgrade_progress", {}, false, 0, Effect::None},
        {"upgrade_schedule_load", {}, false, 0, Effect::None},
        {"upgrade_preview", {}, false, 0, Effect::None},
        {"upgrade_history", {{"limit", 5}}, false, 0, Effect::None},
        {"upgrade_blocked", {}, false, 0, Effect::None},
        {"upgrade_checkupdate", {{"url", ""}}, false, 9995, Effect::None},
        {"upgrade_checkupdate", {{"url", url}}, true, 0, Effect::Fetch},
        {"installer_cancel", {{"package", "tinya"}}, true, 0, Effect::None},
        {"upgrade_unblock", {{"package", "tinya"}}, true, 9994, Effect::None},
        {"upgrade_rollback", {}, true, 9994, Effect::None},
        {"upgrade_schedule_save", Schedule, true, 0, Effect::Schedule},
        {"upgrade_upgrade", {}, true, 0, Effect::Pass},
    };
}

// The whole of the client's error output, newline included, as the tests compare it for equality.
QString deniedMessage(const char *cmd, const QString &group)
{
    return QStringLiteral("sysrenewctl: permission denied: %1 needs root or membership in group %2\n")
        .arg(QLatin1String(cmd), group);
}

class Access : public testing::TestWithParam<Principal>
{
};

} // namespace

// Sends each row through the client as the principal, then compares the answer, the exit status
// and the three effects with the table. An unprivileged principal goes on to try the client's own
// subcommands.
TEST_P(Access, EveryCommand)
{
    const Principal &principal = GetParam();
    createAccounts();
    // Each principal starts from the same versions, as a pass run for an earlier one may have
    // upgraded these packages.
    SandboxRepo::packagesAt("tinya=1.0 version-keva=1.0");
    const DescriptionServer server;
    ASSERT_FALSE(server.url().isEmpty());
    SharedService service(principal.config);
    ASSERT_TRUE(service.session.started);
    ServiceSession &session = service.session;
    const QString group = principal.config.value("admingroup").toString().trimmed();

    const QList<Request> table = requests(server.url());
    // A command added to the protocol without a row in the table fails here, so its access rule
    // can't go untested.
    for (const char *cmd : HXProtocol::Cmd::All) {
        const auto asks = [cmd](const Request &request) { return qstrcmp(request.cmd, cmd) == 0; };
        EXPECT_TRUE(std::any_of(table.begin(), table.end(), asks)) << cmd << " has no row";
    }

    for (const Request &request : table) {
        const QByteArray params = QJsonDocument(request.params).toJson(QJsonDocument::Compact);
        SCOPED_TRACE(std::string(request.cmd) + " " + params.toStdString());
        // For OtherUser, upgrade_checkupdate with an empty url is not refused and gives 9995,
        // while the same command with the server's url gives 9993.
        const bool refused = !principal.privileged && request.changing;
        // Removed before each row, so a file found afterwards was written by this row and not by
        // an earlier upgrade_schedule_save.
        QFile::remove(ScheduleFile);
        const int fetchesBefore = server.requests();

        const CtlRun run = service.ctl(principal.user, {"call", request.cmd, params});
        const int err = refused ? 9993 : request.err;
        // Output that is not a JSON object has no err value and so fails here as well.
        EXPECT_EQ(QJsonDocument::fromJson(run.out.toUtf8()).object().value("err"), err) << run.out.toStdString();
        EXPECT_EQ(run.status, err == 0 ? 0 : 1) << run.err.toStdString();
        if (refused) {
            EXPECT_EQ(run.err, deniedMessage(request.cmd, group));
        }

        // False for a refused request, so all three checks below then demand that nothing
        // happened. For root's upgrade_schedule_save the file must exist, with 0 new fetches and
        // no pass.
        const bool changed = !refused && request.effect != Effect::None;
        EXPECT_EQ(QFile::exists(ScheduleFile), changed && request.effect == Effect::Schedule);
        EXPECT_EQ(server.requests() - fetchesBefore, changed && request.effect == Effect::Fetch ? 1 : 0);
        // Read once, so that the check and the wait agree. A pass nobody expected is waited out
        // too, or the next row would find the service busy and fail for it.
        const bool passRuns = session.busy();
        EXPECT_EQ(passRuns, changed && request.effect == Effect::Pass);
        if (passRuns) {
            EXPECT_TRUE(waitFor([&session] { return !session.busy(); }, 600));
        }
    }

    // The client's own commands say the same where they are refused, and change nothing.
    if (principal.privileged)
        return;
    const struct
    {
        QStringList arguments;
        const char *cmd;
    } subcommands[] = {
        {{"upgrade"}, "upgrade_upgrade"},
        {{"schedule", "set", QJsonDocument(Schedule).toJson(QJsonDocument::Compact)}, "upgrade_schedule_save"},
        {{"schedule", "clear"}, "upgrade_schedule_save"},
        {{"cancel", "tinya"}, "installer_cancel"},
        {{"unblock", "tinya"}, "upgrade_unblock"},
        {{"check", server.url()}, "upgrade_checkupdate"},
    };
    const int fetchesBefore = server.requests();
    // Gives "schedule clear" something to remove; without a file, a clear that got through would
    // leave no trace.
    ASSERT_TRUE(YB2File::saveJson(ScheduleFile, Schedule, false));
    const QByteArray scheduleBefore = YB2File::readAll(ScheduleFile);
    for (const auto &subcommand : subcommands) {
        SCOPED_TRACE(subcommand.arguments.join(' ').toStdString());
        const CtlRun run = service.ctl(principal.user, subcommand.arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, deniedMessage(subcommand.cmd, group));
    }
    // Checked once after the loop, so these cover all the subcommands together.
    EXPECT_EQ(YB2File::readAll(ScheduleFile), scheduleBefore);
    EXPECT_EQ(server.requests(), fetchesBefore);
    EXPECT_FALSE(session.busy());
    QFile::remove(ScheduleFile);
}

INSTANTIATE_TEST_SUITE_P(Principals, Access, testing::ValuesIn(Principals),
                         [](const testing::TestParamInfo<Principal> &info) { return std::string(info.param.name); });

// Seven runs must leave three warnings. The first upgrade and the first cancel are logged, and
// their repeats are not, even though the two commands alternate. The admin's agent_version is open
// to everyone and logs nothing, and the check is the first refusal of its command.
TEST(AccessLog, OneWarningPerUserAndCommandAMinute)
{
    createAccounts();
    const QString dbFile = QStringLiteral("/var/lib/sysrenew-access/kevalog.db");
    // Rows from an earlier run would break the exact comparison at the end.
    QDir(QStringLiteral("/var/lib/sysrenew-access")).removeRecursively();
    SharedService service(QJsonObject{{"admingroup", AdminGroup}, {"kevalog", dbFile}, {"appname", "webui"}});
    ASSERT_TRUE(service.session.started);

    const struct
    {
        QString user;
        QStringList arguments;
    } refusals[] = {
        {OtherUser, {"upgrade"}},
        {OtherUser, {"upgrade"}},
        {OtherUser, {"cancel", "tinya"}},
        {OtherUser, {"upgrade"}},
        {OtherUser, {"cancel", "tinya"}},
        {AdminUser, {"call", "agent_version"}},
        {OtherUser, {"check", "http://127.0.0.1:9/update.json"}},
    };
    for (const auto &refusal : refusals)
        service.ctl(refusal.user, refusal.arguments);

    const auto warning = [](const QString &desc) {
        return QJsonObject{{"eventlevel", "Warning"}, {"eventdes", desc}, {"appname", "webui"},
                           {"username", ""},         {"ipaddr", ""},     {"devicename", ""}};
    };
    // useradd picks the uid, so it is looked up and not written into the expected text.
    const QString other = QString::number(uidOf(OtherUser));
    const QList<QJsonObject> expected{
        warning("Refused: upgrade_upgrade (uid " + other + ")"),
        warning("Refused: installer_cancel (uid " + other + ")"),
        warning("Refused: upgrade_checkupdate (uid " + other + ")"),
    };
    // The log keeps the order of its events: once the last is there, all are.
    QList<QJsonObject> rows;
    // The list is rebuilt on each try so that rows don't pile up. The wait also ends on too many
    // rows, and its result is ignored, because the comparison below fails on a surplus or a
    // timeout and prints both lists.
    waitFor([&] {
        rows.clear();
        for (const QJsonObject &row : eventLogRows(dbFile))
            rows.append(withoutEventTime(row));
        return rows.size() >= expected.size();
    }, 30);
    EXPECT_EQ(rows, expected);
}
