// sysrenewctl following a pass, against a stand-in service that plays back
// what the real one answers during a pass.
#include "ctldpkglock.h"
#include "helpers/ctlrun.h"
#include "helpers/scriptedservice.h"
#include "yb2core/yb2file.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The time is converted to a fixed UTC offset because Qt writes the offset, such as "+01:00", in
// ISO format only for such times; a plain local time would be written without one.
QString now(int offsetSeconds = 0)
{
    const QDateTime local = QDateTime::currentDateTime().addSecs(offsetSeconds);
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

// The message has two lines. The live display joins them with "; " and the summary with a space,
// and the tests below check both forms.
const QJsonObject FailedPackage{{"package", "failpre"}, {"before", "1.0"}, {"after", "1.0"}, {"outcome", "failed"},
                                {"reason", "maintainer-script"},
                                {"message", "failpre's pre-installation script failed with exit status 1\n"
                                            "failpre: preinst fails on purpose"}};
const QJsonObject UpgradedPackage{{"package", "tinya"}, {"before", "1.0"}, {"after", "1.1"}, {"outcome", "upgraded"}};

// One pass as the service shows it: parked until asked, busy for a few polls
// with the progress of a pass, then parked with the pass's record in the history.
class PlayedPass
{
public:
    // With runningAlready the pass has begun before the first question arrives, so the client
    // finds the service busy without having asked for an upgrade.
    explicit PlayedPass(QJsonArray packages, bool runningAlready = false)
        : m_packages(std::move(packages))
    {
        if (runningAlready)
            begin();
    }

    // Plays the service's side of each command. Only upgrade_upgrade and installer_executing
    // change the state; the other commands report it, so the pass moves on with the client's busy
    // polls and not with time. An unknown command gets err 0 and empty results.
    QJsonObject answer(const QString &cmd, const QJsonObject &params)
    {
        QJsonObject results;
        if (cmd == "upgrade_upgrade") {
            // A request during a running pass must not call begin() again, which would replace the
            // record.
            if (!m_running)
                begin();
            return QJsonObject{{"err", 0}};
        }
        if (cmd == "installer_executing") {
            results = QJsonObject{{"busy", m_running ? 1 : 0}, {"step", m_running ? 11 : 30}};
            // The answer was built before the count goes up, so the poll that ends the pass still
            // says busy. With six entries in Progress, polls one to six answer busy 1, and the
            // seventh answers busy 0.
            if (m_running && ++m_polls >= Progress.size())
                end();
        } else if (cmd == "upgrade_progress") {
            // Reads the entry for the current poll count without advancing it: after the third
            // busy poll this is index 3, failpre at rate 50. qMin keeps the index within the list.
            // Once the pass is over, the answer is the parked state.
            results = m_running ? Progress.at(qMin(m_polls, Progress.size() - 1)) : QJsonObject{{"state", 30}, {"rate", 0}, {"reboot", 0}};
        } else if (cmd == "upgrade_localversion") {
            results = QJsonObject{{"version", "2.0"}, {"busy", m_running ? 1 : 0}, {"reboot", 0}};
        } else if (cmd == "upgrade_history") {
            results = history(params);
        }
        return QJsonObject{{"err", 0}, {"results", results}};
    }

private:
    // Opens the record without an "end", which end() adds. The poll count is not reset, so one
    // object is meant to play one pass.
    void begin()
    {
        m_running = true;
        m_record = QJsonObject{{"id", 7}, {"trigger", "requested"}, {"start", now()}, {"outcome", "running"},
                               {"upgraded", 0}, {"failed", 0}, {"skipped", 0}, {"unchanged", 0}};
    }

    void end()
    {
        m_running = false;
        int upgraded = 0;
        int failed = 0;
        // The conditional picks which counter to increment: any outcome other than "failed" counts
        // as upgraded.
        for (const QJsonValue &package : m_packages)
            (package.toObject().value("outcome") == "failed" ? failed : upgraded)++;
        m_record.insert("end", now());
        m_record.insert("upgraded", upgraded);
        m_record.insert("failed", failed);
        // No packages give "nothing", no failures "succeeded", only failures "failed" and a
        // mixture "partial". One upgraded and one failed package thus make "partial".
        m_record.insert("outcome", m_packages.isEmpty() ? "nothing" : failed == 0 ? "succeeded" : upgraded == 0 ? "failed" : "partial");
    }

    QJsonObject history(const QJsonObject &params) const
    {
        // An older pass, before the request, that must not be taken for it.
        const QJsonObject older{{"id", 6}, {"trigger", "scheduled"}, {"start", now(-3600)}, {"end", now(-3500)},
                                {"outcome", "succeeded"}, {"upgraded", 1}, {"failed", 0}, {"skipped", 0}, {"unchanged", 0}};
        QJsonArray passes;
        // With a "pass" parameter the answer is that single record with its packages; without one
        // it is the list, newest first, whose records carry no packages.
        if (params.contains("pass")) {
            QJsonObject record = params.value("pass").toInt() == 7 ? m_record : older;
            // The comparison is made before the insert changes the record, so it still tells the
            // played pass from the older one, which gets an empty package list.
            record.insert("packages", record == m_record ? m_packages : QJsonArray());
            passes.append(record);
        } else {
            if (!m_record.isEmpty())
                passes.append(m_record);
            passes.append(older);
        }
        return QJsonObject{{"passes", passes}};
    }

    // The engine reads parked for a moment while busy at a pass's start and end.
    const QList<QJsonObject> Progress{
        {{"state", 30}, {"rate", 0}, {"reboot", 0}},
        {{"state", 42}, {"rate", 0}, {"reboot", 0}},
        {{"state", 11}, {"rate", 25}, {"reboot", 0}, {"package", "tinya"}, {"packagerate", 50}},
        {{"state", 11}, {"rate", 50}, {"reboot", 0}, {"package", "failpre"}, {"packagerate", 100}},
        {{"state", 50}, {"rate", 100}, {"reboot", 0}, {"package", "failpre"}, {"packagerate", 100}},
        {{"state", 30}, {"rate", 0}, {"reboot", 0}},
    };
    QJsonArray m_packages;
    // Empty until begin(); history() takes that to mean that there is only the older pass to list.
    QJsonObject m_record;
    bool m_running = false;
    // Counts the installer_executing polls answered during the pass, and serves as the index into
    // Progress.
    int m_polls = 0;
};

struct Played
{
    // The service's callback captures this, so the object must stay where it was built while the
    // service lives.
    explicit Played(QJsonArray packages, bool runningAlready = false)
        : pass(std::move(packages), runningAlready)
        , service([this](const QString &cmd, const QJsonObject &params) { return pass.answer(cmd, params); })
    {
    }

    CtlRun run(const QStringList &arguments) { return runCtl(QStringList{"--socket", service.socketPath()} + arguments, 60000); }

    // Declared before the service, because members are built in this order and destroyed in
    // reverse: the callback never finds the pass missing.
    PlayedPass pass;
    ScriptedService service;
};

// Parses each line as a JSON document of its own. A line that does not parse fails the test but
// still adds an empty object, so the number of objects matches the number of lines.
QList<QJsonObject> jsonLines(const QString &out)
{
    QList<QJsonObject> objects;
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts)) {
        QJsonParseError error{};
        objects.append(QJsonDocument::fromJson(line.toUtf8(), &error).object());
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
    }
    return objects;
}

} // namespace

TEST(SysrenewctlPass, AFailedPackageIsNamedWithItsReasonAndExitsOne)
{
    Played played({UpgradedPackage, FailedPackage});
    const CtlRun run = played.run({"upgrade", "--follow"});
    EXPECT_EQ(run.status, 1) << run.err.toStdString();
    // contains() on this list matches whole lines, so the checks below also fix what surrounds the
    // words, for example that no percentage follows "tinya".
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.contains("upgrading packages: tinya")) << run.out.toStdString();
    // The display ends on the failure, not on the parked engine's "idle".
    EXPECT_FALSE(run.out.contains("idle")) << run.out.toStdString();
    EXPECT_TRUE(lines.contains("failed: failpre (maintainer-script: failpre's pre-installation script failed with exit "
                               "status 1; failpre: preinst fails on purpose)"))
        << run.out.toStdString();
    EXPECT_TRUE(lines.contains("Pass 7 (requested): partial, 1 upgraded, 1 failed, 0 skipped, 0 unchanged"))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("\n  tinya 1.0 -> 1.1  upgraded\n  failpre 1.0 -> 1.0  failed\n    maintainer-script: "
                                 "failpre's pre-installation script failed with exit status 1 failpre: preinst fails on "
                                 "purpose\n"))
        << run.out.toStdString();
    EXPECT_EQ(lines.last(), "Upgrade finished with failures: system version 2.0, reboot needed: no.");
}

TEST(SysrenewctlPass, ACleanPassExitsZero)
{
    Played played({UpgradedPackage});
    const CtlRun run = played.run({"upgrade", "--follow"});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.contains("done")) << run.out.toStdString();
    EXPECT_EQ(lines.last(), "Upgrade finished: system version 2.0, reboot needed: no.");
}

TEST(SysrenewctlPass, NothingToDoExitsZero)
{
    // The service still goes through its busy polls here, but with no packages the record ends as
    // "nothing", which counts as success.
    Played played({});
    const CtlRun run = played.run({"upgrade", "--wait"});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("  nothing to upgrade\n")) << run.out.toStdString();
    EXPECT_TRUE(run.out.endsWith("Nothing to upgrade: system version 2.0, reboot needed: no.\n")) << run.out.toStdString();
}

TEST(SysrenewctlPass, WaitPrintsOnlyTheSummary)
{
    Played played({UpgradedPackage, FailedPackage});
    const CtlRun run = played.run({"upgrade", "--wait"});
    EXPECT_EQ(run.status, 1);
    // The output has to begin with the summary, so no progress or notice may come before it.
    EXPECT_TRUE(run.out.startsWith("Pass 7 (requested): partial")) << run.out.toStdString();
    EXPECT_FALSE(run.out.contains("upgrading packages")) << run.out.toStdString();
}

TEST(SysrenewctlPass, JsonWaitIsOneDocument)
{
    Played played({UpgradedPackage, FailedPackage});
    const CtlRun run = played.run({"--json", "upgrade", "--wait"});
    EXPECT_EQ(run.status, 1);
    const QList<QJsonObject> objects = jsonLines(run.out);
    ASSERT_EQ(objects.size(), 1) << run.out.toStdString();
    EXPECT_EQ(objects.first().value("id"), 7);
    EXPECT_EQ(objects.first().value("outcome"), "partial");
    // The played history gives packages only when asked for a pass by its id, so finding them here
    // shows that the record was fetched that way.
    EXPECT_EQ(objects.first().value("packages").toArray(), (QJsonArray{UpgradedPackage, FailedPackage}));
}

TEST(SysrenewctlPass, JsonFollowIsOneObjectPerChangeThenTheRecord)
{
    Played played({UpgradedPackage});
    const CtlRun run = played.run({"--json", "upgrade", "--follow"});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    const QList<QJsonObject> objects = jsonLines(run.out);
    // At least two progress objects and the closing record. The loop stops short of the last
    // object, which is the record and is checked on its own.
    ASSERT_GE(objects.size(), 3) << run.out.toStdString();
    for (int i = 0; i + 1 < objects.size(); ++i) {
        EXPECT_TRUE(objects.at(i).contains("progress"));
        if (i > 0) {
            // Neighbouring objects must differ: an unchanged answer to a later poll is not printed
            // again.
            EXPECT_NE(objects.at(i), objects.at(i - 1));
        }
    }
    EXPECT_EQ(objects.last().value("outcome"), "succeeded");
}

TEST(SysrenewctlPass, WithoutATerminalOrAnOptionItReturnsAtOnceAndSaysHowToFollow)
{
    Played played({UpgradedPackage});
    const CtlRun run = played.run({"upgrade"});
    EXPECT_EQ(run.status, 0);
    // The suggested command repeats the --socket option, without which it would not name the same
    // service.
    EXPECT_EQ(run.out, "Upgrade started; follow with: sysrenewctl --socket " + played.service.socketPath()
                           + " upgrade --follow\n");
    EXPECT_TRUE(played.service.commands().contains("upgrade_upgrade"));
}

TEST(SysrenewctlPass, AttachesToTheRunningPassWithoutAskingForAnother)
{
    // The pass runs from the start. The list of received commands is what proves the point, since
    // the service would also answer a second request with err 0 and the output alone might not
    // show it.
    Played played({UpgradedPackage, FailedPackage}, true);
    const CtlRun run = played.run({"upgrade", "--follow"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.startsWith("An upgrade pass is already running; following it.\n")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("Pass 7 (requested): partial")) << run.out.toStdString();
    EXPECT_FALSE(played.service.commands().contains("upgrade_upgrade"));

    Played other({UpgradedPackage}, true);
    const CtlRun start = other.run({"upgrade"});
    EXPECT_EQ(start.status, 0);
    EXPECT_TRUE(start.out.startsWith("An upgrade pass is already running; follow with: ")) << start.out.toStdString();
    EXPECT_FALSE(other.service.commands().contains("upgrade_upgrade"));
}

TEST(SysrenewctlPass, TheBarEndsOnDoneOrOnTheFailure)
{
    // One case for each ending: a clean pass leaves the full bar on the screen, a failed package
    // leaves its own line as the last frame.
    const struct
    {
        QJsonArray packages;
        const char *lastFrame;
    } cases[] = {
        {{UpgradedPackage}, "] 100%  done"},
        {{UpgradedPackage, FailedPackage}, "failed: failpre (maintainer-script:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lastFrame);
        Played played(c.packages);
        // Neither --follow nor --wait is given: on a terminal, a plain "upgrade" follows the pass
        // by itself.
        const CtlRun run = runCtlOnTerminal({"--socket", played.service.socketPath(), "upgrade"}, 60000);
        const QString &drawn = run.out;
        // The frames before the summary: each starts with "\r", the terminal ends the line with "\r\n".
        const QString frames = drawn.left(drawn.indexOf("Pass 7")).chopped(2);
        ASSERT_TRUE(frames.contains('\r')) << drawn.toStdString();
        // The final "\r\n" has been chopped off by now; otherwise its "\r" would be the last one
        // found and the frame would be a bare "\n".
        const QString frame = frames.mid(frames.lastIndexOf('\r') + 1);
        EXPECT_TRUE(frame.contains(c.lastFrame)) << frame.toStdString();
        EXPECT_FALSE(drawn.contains("idle")) << drawn.toStdString();
        // A finished package's name is not drawn on.
        EXPECT_FALSE(drawn.contains("failpre 100%")) << drawn.toStdString();
    }
}

TEST(SysrenewctlPass, CtrlCLeavesThePassAndSaysHowToFollowAgain)
{
    // This service stays busy for good, so the client can leave only through the signal. One
    // object serves both the busy poll and the progress query, and the history is empty.
    ScriptedService service([](const QString &cmd, const QJsonObject &) {
        const QJsonObject busy{{"busy", 1}, {"step", 11}, {"state", 11}, {"rate", 10}};
        return cmd == "upgrade_history" ? QJsonObject{{"err", 0}, {"results", QJsonObject{{"passes", QJsonArray()}}}}
                                        : QJsonObject{{"err", 0}, {"results", busy}};
    });
    QProcess ctl;
    ctl.start(SYSRENEWCTL_BINARY, {"--socket", service.socketPath(), "upgrade", "--follow"});
    // Once it follows: before, Ctrl-C ends it as any program.
    QByteArray out;
    // Output may arrive in pieces, so it is gathered until the words appear; the loop gives up
    // when nothing new comes for ten seconds.
    while (!out.contains("upgrading packages") && ctl.waitForReadyRead(10000))
        out += ctl.readAllStandardOutput();
    ASSERT_TRUE(out.contains("upgrading packages")) << out.constData();
    ::kill(pid_t(ctl.processId()), SIGINT);
    ASSERT_TRUE(ctl.waitForFinished(10000));
    // The program must catch the signal and exit by itself: 130 is the shell convention of 128
    // plus SIGINT's number 2, whereas a process killed by the signal would show up as CrashExit.
    EXPECT_EQ(ctl.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(ctl.exitCode(), 130);
    const QString err = QString::fromUtf8(ctl.readAllStandardError());
    EXPECT_TRUE(err.contains("the pass goes on. Follow it again with: sysrenewctl --socket " + service.socketPath()
                             + " upgrade --follow"))
        << err.toStdString();
    // Leaving the display must not cancel the pass in the service.
    EXPECT_FALSE(service.commands().contains("installer_cancel"));
}

TEST(SysrenewctlPass, TheDpkgLockHolderIsNamedUnlessItIsTheService)
{
    QTemporaryDir dir;
    const QString lockFile = dir.filePath("lock-frontend");
    ASSERT_TRUE(YB2File::saveBinary(QByteArray(), lockFile));
    const CtlDpkgLock lock({lockFile});
    // The lock file exists but nobody holds a lock on it, so there is no holder to name.
    EXPECT_TRUE(lock.foreignHolder().isEmpty());

    // The child uses this pipe to report that it has tried to take the lock.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // fcntl locks belong to a process and do not conflict with that process's own, so a second
    // process has to hold this one.
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(qPrintable(lockFile), O_RDWR);
        // Zeroed, the structure has l_start 0 and l_len 0, which for fcntl means from the start to
        // the end of the file, however long; an empty file can be locked this way.
        struct flock whole{};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ::fcntl(fd, F_SETLK, &whole);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    // Blocks until the child has made its F_SETLK call; without this wait the holder might be
    // looked up before the lock is there.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Asked while the child is paused with the lock. The result is kept, so that the child can be
    // ended before the checks.
    const QString held = lock.foreignHolder();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(held.endsWith(QStringLiteral("pid %1").arg(holder))) << held.toStdString();
    // The kernel drops a process's locks when it ends, and waitpid() has made sure that it has
    // ended, so the same object now finds no holder.
    EXPECT_TRUE(lock.foreignHolder().isEmpty());
}
