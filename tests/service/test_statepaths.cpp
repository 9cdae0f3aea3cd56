// The real service in the sandbox, told to keep its state where another user
// could steer root's writes: through a link at the file's name, or in a
// directory that user owns. Every such write is refused, says so, and leaves
// the file that root was to be tricked into writing as it was.
#include "helpers/sandboxrepo.h"
#include "helpers/servicesession.h"
#include "helpers/waitfor.h"

#include "hxprotocol.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QList>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const bool registered = (SandboxRepo::install(), true);

// No account in the sandbox has this uid; it stands for any ordinary user.
constexpr uid_t Stranger = 54321;
const QString ScheduleDir = QStringLiteral("/keva/etc/installer");
const QString ScheduleFile = ScheduleDir + QStringLiteral("/schedule.json");
// Root's own files, which the links below point at.
const QString Victims = QStringLiteral("/var/lib/sysrenew-victims");
// A directory an ordinary user made, as one could under /tmp before the service did.
const QString UserState = QStringLiteral("/tmp/userstate");
const QString LinkedState = QStringLiteral("/var/lib/sysrenew-linked");

// A file root must not change: its content and time as they were, or still absent.
struct Victim
{
    QString path;
    QByteArray content;
    QDateTime modified;
    bool existed = false;

    static Victim at(const QString &path)
    {
        Victim victim{path, {}, {}, QFileInfo::exists(path)};
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            victim.content = file.readAll();
        victim.modified = QFileInfo(path).lastModified();
        return victim;
    }

    void expectUntouched() const
    {
        SCOPED_TRACE(path.toStdString());
        const Victim now = at(path);
        EXPECT_EQ(now.existed, existed);
        EXPECT_EQ(now.content, content);
        EXPECT_EQ(now.modified, modified);
    }
};

QString victimFile(const QString &name)
{
    const QString path = Victims + QLatin1Char('/') + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("root's own " + name.toUtf8() + "\n");
    return path;
}

void link(const QString &target, const QString &name)
{
    QFile::remove(name);
    ASSERT_TRUE(QFile::link(target, name)) << name.toStdString();
}

void ownedByStranger(const QString &path)
{
    ASSERT_TRUE(QDir().mkpath(path));
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), Stranger, Stranger), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
}

void ownedByRoot(const QString &path)
{
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 0, 0), 0);
}

// The lines of standard error that name the path.
QList<QByteArray> linesAbout(const QByteArray &err, const QString &path)
{
    QList<QByteArray> lines;
    for (const QByteArray &line : err.split('\n')) {
        if (line.contains(QFile::encodeName(path)))
            lines.append(line);
    }
    return lines;
}

enum class Action { SaveSchedule, Pass };

struct Case
{
    const char *label;
    QJsonObject config;
    // Lays the trap; gives the files root must leave alone.
    std::function<QList<Victim>()> prepare;
    Action action;
    // Each is refused: once for a schedule, at each attempt in a pass.
    QStringList refused;
    std::function<void()> undo;
};

} // namespace

TEST(StatePaths, WritesThatAnotherUserCouldSteerAreRefusedAndTheirTargetsKept)
{
    ASSERT_TRUE(QDir().mkpath(Victims));
    ASSERT_TRUE(QDir().mkpath(ScheduleDir));
    const QString linkedCache = LinkedState + QStringLiteral("/cache");
    const QString userCache = UserState + QStringLiteral("/cache");
    const Case cases[] = {
        {"a link at the schedule", {},
         [] {
             link(victimFile("schedule"), ScheduleFile);
             return QList<Victim>{Victim::at(Victims + "/schedule")};
         },
         Action::SaveSchedule, {ScheduleFile}, [] { QFile::remove(ScheduleFile); }},
        {"the schedule's directory owned by another user", {},
         [] {
             QFile::remove(ScheduleFile);
             ownedByStranger(ScheduleDir);
             return QList<Victim>{Victim::at(ScheduleFile)};
         },
         Action::SaveSchedule, {ScheduleFile}, [] { ownedByRoot(ScheduleDir); }},
        {"links at the queue, the history and the event log",
         {{"cachedir", linkedCache},
          {"history", LinkedState + "/history"},
          {"kevalog", LinkedState + "/kevalog.db"}},
         [=] {
             EXPECT_TRUE(QDir().mkpath(linkedCache));
             link(victimFile("queue"), linkedCache + "/upgrades.json");
             link(victimFile("history"), LinkedState + "/history");
             // Dangling, as a link to /etc/nologin would be: nothing may appear there.
             QFile::remove(Victims + "/nologin");
             link(Victims + "/nologin", LinkedState + "/kevalog.db");
             return QList<Victim>{Victim::at(Victims + "/queue"), Victim::at(Victims + "/history"),
                                  Victim::at(Victims + "/nologin")};
         },
         Action::Pass,
         {linkedCache + "/upgrades.json", LinkedState + "/history", LinkedState + "/kevalog.db"},
         [] { QDir(LinkedState).removeRecursively(); }},
        {"a state directory that another user made",
         {{"cachedir", userCache}, {"history", UserState + "/history"}, {"kevalog", UserState + "/kevalog.db"}},
         [=] {
             QDir(UserState).removeRecursively();
             ownedByStranger(UserState);
             ownedByStranger(userCache);
             return QList<Victim>{Victim::at(userCache + "/upgrades.json"), Victim::at(userCache + "/typescript"),
                                  Victim::at(UserState + "/history"), Victim::at(UserState + "/kevalog.db")};
         },
         Action::Pass,
         {userCache + "/upgrades.json", userCache + "/typescript", UserState + "/history",
          UserState + "/kevalog.db"},
         [] { QDir(UserState).removeRecursively(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        SandboxRepo::packagesAt("tinya=1.0");
        const QList<Victim> victims = c.prepare();
        {
            ServiceSession service(c.config);
            ASSERT_TRUE(service.started);
            if (c.action == Action::SaveSchedule) {
                const QJsonObject schedule{{"weeks", QJsonArray{6}}, {"hours", QJsonArray{4}}, {"mintes", QJsonArray{30}}};
                EXPECT_EQ(service.call("upgrade_schedule_save", schedule),
                          QJsonObject({{"err", HXProtocol::ErrFailed}}));
            } else {
                ASSERT_TRUE(service.pass());
            }
            // Still serving, whatever it could not write.
            EXPECT_EQ(service.call("agent_version").value("err"), 0);
            // Events reach the log from a thread of their own, a moment after the pass.
            const auto allTold = [&] {
                for (const QString &path : c.refused) {
                    if (linesAbout(service.process.standardError(), path).isEmpty())
                        return false;
                }
                return true;
            };
            EXPECT_TRUE(waitFor(allTold, 30)) << service.process.standardError().toStdString();
            const QByteArray err = service.process.standardError();
            for (const QString &path : c.refused) {
                SCOPED_TRACE(path.toStdString());
                const QList<QByteArray> lines = linesAbout(err, path);
                for (const QByteArray &line : lines) {
                    EXPECT_TRUE(line.startsWith("sysrenew: not writing " + QFile::encodeName(path) + ": "))
                        << line.toStdString();
                }
                if (c.action == Action::SaveSchedule) {
                    EXPECT_EQ(lines.size(), 1) << err.toStdString();
                }
            }
        }
        for (const Victim &victim : victims)
            victim.expectUntouched();
        c.undo();
    }
}
