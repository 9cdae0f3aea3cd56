// Power cuts and a full disk under the real service in the sandbox: whatever
// moment of a pass the machine dies at, the files the service keeps are whole,
// the next start takes them up and the next pass repairs the package system;
// on a full disk writes fail as failures and leave the old files as they were.
#include "helpers/eventlogrows.h"
#include "helpers/filewatch.h"
#include "helpers/powercut.h"
#include "helpers/sandboxrepo.h"
#include "helpers/servicesession.h"
#include "helpers/waitfor.h"
#include "k6common.h"
#include "yb2core/yb2file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>

#include <sys/statvfs.h>

#include <gtest/gtest.h>

namespace {

const bool registered = (SandboxRepo::install(), true);

// Everything the service keeps across starts, in directories that outlive each process.
const QString StateDir = QStringLiteral("/var/lib/sysrenew-faults");
const QString CacheDir = StateDir + QStringLiteral("/cache");
const QString QueueFile = CacheDir + QStringLiteral("/upgrades.json");
const QString HistoryFile = StateDir + QStringLiteral("/history");
const QString EventLog = StateDir + QStringLiteral("/events/kevalog.db");
const QString ScheduleDir = QStringLiteral("/keva/etc/installer");
const QString ScheduleFile = ScheduleDir + QStringLiteral("/schedule.json");
const QString TraceFile = QStringLiteral("/var/log/r6edizovav.log");
// Where each test package has its one file, which dpkg extracts as NAME.dpkg-new.
const QString PackageFiles = QStringLiteral("/usr/share/sysrenew-test");

// Few and tiny, so that a pass is short; version-keva is upgraded last.
const QString OldVersions = QStringLiteral("tinya=1.0 confpkg=1.0 version-keva=1.0");
const QStringList NewVersions{QStringLiteral("tinya 1.1"), QStringLiteral("confpkg 1.1"),
                              QStringLiteral("version-keva 2.0")};

QJsonObject stateConfig()
{
    return QJsonObject{{"cachedir", CacheDir}, {"history", HistoryFile}, {"kevalog", EventLog}, {"appname", "faults"}};
}

QString installed(const QString &package)
{
    QByteArray shown;
    SandboxRepo::sh(QStringLiteral("dpkg-query -W -f='${Package} ${Version}' ") + package, &shown);
    return QString::fromUtf8(shown);
}

// ---- Moments of a pass ----------------------------------------------------

enum class Kind {
    Repair,          // one of the repair's commands runs
    Unpack,          // dpkg writes the files of a package
    Configure,       // dpkg configures a package
    BetweenPackages, // a package is done and its record saved; the next has not started
    QueueWrite,      // the work-queue file is being replaced
    HistoryWrite,    // the history file is being replaced
    EventLogCreate,  // the event log is being made, at the first event
    Cleanup,         // apt cleans up after the last package
};

struct KindInfo
{
    Kind kind;
    const char *name;
    bool required; // every run cuts power at least once here
    int firstOccurrence;
    int lastOccurrence;
};

// Occurrence: which repair or cleanup command, which package's unpack or dpkg
// run, after which saved record, which write of the file.
const KindInfo Kinds[] = {
    {Kind::Repair, "repair", true, 0, 2},
    {Kind::Unpack, "unpack", true, 1, 3},
    {Kind::Configure, "configure", false, 1, 3},
    // The first save holds the listing; the fourth follows the last package.
    {Kind::BetweenPackages, "between packages", true, 2, 3},
    {Kind::QueueWrite, "queue-file write", true, 1, 4},
    {Kind::HistoryWrite, "history write", false, 1, 1},
    {Kind::EventLogCreate, "event-log creation", true, 1, 1},
    {Kind::Cleanup, "cleanup", false, 0, 2},
};

const QList<QStringList> RepairCommands{{"apt", "update"}, {"apt", "--fix-broken"}, {"dpkg", "--configure", "-a"}};
const QList<QStringList> CleanupCommands{{"apt", "-y", "clean"}, {"apt", "-y", "autoclean"}, {"apt", "autoremove"}};

struct Moment
{
    KindInfo info;
    int occurrence;
    // Writes only: 0 cuts while the file is being opened; otherwise the write goes
    // on for about this many microseconds first.
    int delayUs;
    bool certain; // drawn for a kind every run covers, so it must hit

    std::string describe() const
    {
        return QStringLiteral("%1 #%2%3")
            .arg(info.name)
            .arg(occurrence)
            .arg(delayUs > 0 ? QStringLiteral(" +%1us").arg(delayUs) : QString())
            .toStdString();
    }
};

QList<Moment> plan(unsigned seed, int count)
{
    std::mt19937 random(seed);
    const auto draw = [&random](const KindInfo &info, bool certain) {
        // With nothing to do, dpkg --configure -a may come and go between two looks:
        // a moment that must be hit is not chosen there.
        const bool fleeting = certain && info.kind == Kind::Repair;
        std::uniform_int_distribution<int> occurrence(info.firstOccurrence, info.lastOccurrence - (fleeting ? 1 : 0));
        const bool write = info.kind == Kind::QueueWrite || info.kind == Kind::HistoryWrite
            || info.kind == Kind::EventLogCreate || info.kind == Kind::Unpack;
        std::uniform_int_distribution<int> delay(0, 300);
        const int chosen = occurrence(random);
        return Moment{info, chosen, write && !certain ? delay(random) : 0, certain};
    };
    QList<Moment> moments;
    for (const KindInfo &info : Kinds) {
        if (info.required)
            moments << draw(info, true);
    }
    std::uniform_int_distribution<int> any(0, int(std::size(Kinds)) - 1);
    while (moments.size() < count)
        moments << draw(Kinds[any(random)], false);
    std::shuffle(moments.begin(), moments.end(), random);
    return moments;
}

bool startsWith(const QStringList &arguments, const QStringList &prefix)
{
    return arguments.mid(0, prefix.size()) == prefix;
}

bool isDpkg(const ProcessInfo &process, const QString &action)
{
    return process.arguments.value(0) == QLatin1String("dpkg") && process.arguments.contains(action)
        && !process.arguments.contains(QStringLiteral("-a"));
}

struct Cut
{
    bool done = false;
    bool hit = false; // the processes or files at the cut show the moment was the one meant
    QString detail;
};

// Asks for a pass and cuts the power at the moment.
Cut cutDuringPass(ServiceSession &service, const Moment &moment)
{
    Cut cut;
    FileWatch watch({CacheDir, StateDir, QFileInfo(EventLog).path(), PackageFiles}, QueueFile);
    if (!watch.ready()) {
        cut.detail = QStringLiteral("no inotify or fanotify");
        return cut;
    }
    const pid_t pid = pid_t(service.process.pid());
    if (service.call(QStringLiteral("upgrade_upgrade")) != QJsonObject{{"err", 0}})
        return cut;

    const Kind kind = moment.info.kind;
    const QString written = kind == Kind::HistoryWrite ? HistoryFile : kind == Kind::QueueWrite ? QueueFile : EventLog;
    // The replaced files are written under temporary names; the event log is opened as it is.
    const QString openedName = QFileInfo(written).fileName() + (kind == Kind::EventLogCreate ? "" : ".tmp-");
    const auto opening = [&](const QString &name) {
        if (kind == Kind::Unpack)
            return name.endsWith(QLatin1String(".dpkg-new"));
        return (kind == Kind::QueueWrite || kind == Kind::HistoryWrite || kind == Kind::EventLogCreate)
            && name.startsWith(openedName);
    };
    int opens = 0;
    bool holding = false;
    QList<pid_t> seenDpkg;
    const auto cutNow = [&](const std::function<bool(const QList<ProcessInfo> &)> &check, pid_t first = 0) {
        const QList<ProcessInfo> frozen = powerCut(pid, first);
        cut.done = true;
        cut.hit = check(frozen);
        for (const ProcessInfo &process : frozen)
            cut.detail += QStringLiteral(" [") + process.arguments.join(QLatin1Char(' ')).left(80) + ']';
    };
    const auto fileLeft = [&](const QList<ProcessInfo> &frozen) {
        if (kind == Kind::Unpack)
            return std::any_of(frozen.cbegin(), frozen.cend(),
                               [](const ProcessInfo &process) { return isDpkg(process, "--unpack"); });
        return !QFileInfo(written).dir().entryList({openedName + '*'}, QDir::Files).isEmpty();
    };

    auto lastLook = std::chrono::steady_clock::now();
    const auto deadline = lastLook + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
        watch.poll([&](const QString &name) {
            const bool held = opening(name) && ++opens == moment.occurrence;
            holding = holding || held;
            return held;
        });
        if (holding) {
            if (moment.delayUs > 0) {
                watch.allow();
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(moment.delayUs);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            cutNow(fileLeft, watch.opener);
            return cut;
        }
        if (kind == Kind::BetweenPackages && watch.renames >= moment.occurrence) {
            cutNow([](const QList<ProcessInfo> &frozen) {
                return std::none_of(frozen.cbegin(), frozen.cend(), [](const ProcessInfo &process) {
                    return process.arguments.value(0) == QLatin1String("script");
                });
            });
            return cut;
        }
        const bool byProcess =
            kind == Kind::Repair || kind == Kind::Configure || (kind == Kind::Cleanup && watch.deletes > 0);
        if (byProcess) {
            const QList<ProcessInfo> running = descendantsOf(pid);
            // dpkg forks copies of itself on the way to its helpers: only the one apt started counts.
            QSet<pid_t> dpkgs;
            for (const ProcessInfo &process : running) {
                if (process.arguments.value(0) == QLatin1String("dpkg"))
                    dpkgs.insert(process.pid);
            }
            for (const ProcessInfo &process : running) {
                bool due = false;
                if (kind == Kind::Repair)
                    due = startsWith(process.arguments, RepairCommands.at(moment.occurrence));
                else if (kind == Kind::Cleanup)
                    due = startsWith(process.arguments, CleanupCommands.at(moment.occurrence));
                else if (isDpkg(process, "--configure") && !dpkgs.contains(process.parent)) {
                    if (!seenDpkg.contains(process.pid))
                        seenDpkg << process.pid;
                    due = seenDpkg.size() >= moment.occurrence;
                }
                if (due) {
                    // Hit when it had not begun to exit: a process on its way out has no arguments left.
                    const ProcessInfo chosen = process;
                    cutNow(
                        [chosen](const QList<ProcessInfo> &frozen) {
                            return std::any_of(frozen.cbegin(), frozen.cend(), [chosen](const ProcessInfo &process) {
                                return process.pid == chosen.pid && process.arguments == chosen.arguments;
                            });
                        },
                        chosen.pid);
                    return cut;
                }
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastLook > std::chrono::milliseconds(300)) {
            lastLook = now;
            if (!service.busy()) {
                cut.detail = QStringLiteral("the pass ended first");
                return cut;
            }
        }
    }
    cut.detail = QStringLiteral("the moment never came");
    return cut;
}

// ---- What a cut may leave ----------------------------------------------------

QJsonDocument strictJson(const QByteArray &bytes, bool *ok)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    *ok = error.error == QJsonParseError::NoError;
    return document;
}

void expectJsonOrAbsent(const QString &file, bool array)
{
    if (!QFile::exists(file))
        return;
    bool ok = false;
    const QJsonDocument document = strictJson(YB2File::readAll(file), &ok);
    EXPECT_TRUE(ok && (array ? document.isArray() : document.isObject())) << file.toStdString();
}

// The database as the next opener finds it, after SQLite has rolled back
// whatever a cut left half done; read with Python's SQLite, not the service's
// code. A creation cut short may leave it without tables, which the next start makes.
void expectEventLogWhole(const QString &file, bool made = true)
{
    if (!QFile::exists(file))
        return;
    QByteArray printed;
    EXPECT_EQ(SandboxRepo::sh(QStringLiteral("python3 -c 'import sqlite3, sys\n"
                                             "db = sqlite3.connect(sys.argv[1])\n"
                                             "print(db.execute(\"PRAGMA integrity_check\").fetchone()[0])\n"
                                             "print(db.execute(\"SELECT count(*) FROM sqlite_master WHERE name = ?\", "
                                             "(\"KEVALOG\",)).fetchone()[0])' ")
                                  + file,
                              &printed),
              0)
        << printed.constData();
    const QList<QByteArray> lines = printed.trimmed().split('\n');
    EXPECT_EQ(lines.value(0), "ok") << file.toStdString();
    if (made) {
        EXPECT_EQ(lines.value(1), "1") << "the event table";
    }
}

QString temporaries()
{
    QStringList found;
    for (const QString &directory : {CacheDir, StateDir, ScheduleDir}) {
        for (const QString &name : QDir(directory).entryList({QStringLiteral("*.tmp-*")}, QDir::Files | QDir::Hidden))
            found << QDir(directory).filePath(name);
    }
    found.sort();
    return found.join(QLatin1Char(' '));
}

void expectFilesWhole(bool eventLogMade)
{
    expectJsonOrAbsent(QueueFile, true);
    expectJsonOrAbsent(ScheduleFile, false);
    if (QFile::exists(HistoryFile)) {
        const QString history = QString::fromUtf8(YB2File::readAll(HistoryFile));
        EXPECT_TRUE(QDateTime::fromString(history, QStringLiteral("yyyy-MM-dd HH:mm")).isValid())
            << history.toStdString();
    }
    const QByteArray trace = YB2File::readAll(TraceFile);
    EXPECT_TRUE(trace.isEmpty() || trace.endsWith('\n')) << "the trace ends in a whole line";
    expectEventLogWhole(EventLog, eventLogMade);
}

// What the engine does with the queue file at start.
void expectQueueLoads()
{
    bool ok = false;
    const QJsonArray onDisk = strictJson(YB2File::readAll(QueueFile), &ok).array();
    K6WorkQueue queue;
    EXPECT_EQ(queue.loadFrom(QueueFile), !onDisk.isEmpty());
    const QList<K6QueueRecord> loaded = queue.records();
    ASSERT_EQ(loaded.size(), onDisk.size());
    for (int i = 0; i < onDisk.size(); ++i) {
        QJsonObject expected = onDisk.at(i).toObject();
        expected.insert(QStringLiteral("step"), 0);
        EXPECT_EQ(loaded.at(i).toJson(), expected);
    }
}

// The pass after the cut has left dpkg whole, every package at its new version
// and no work queued.
void expectUpgradeFinished()
{
    QByteArray audit;
    EXPECT_EQ(SandboxRepo::sh(QStringLiteral("dpkg --audit"), &audit), 0);
    EXPECT_EQ(audit, QByteArray());
    for (const QString &version : NewVersions) {
        EXPECT_EQ(installed(version.section(' ', 0, 0)), version);
    }
    EXPECT_FALSE(QFile::exists(QueueFile));
}

} // namespace

TEST(FaultInjection, PowerCutAtAnyMomentOfAPass)
{
    unsigned seed = std::random_device()();
    if (!qEnvironmentVariableIsEmpty("SYSRENEW_FAULT_SEED"))
        seed = qEnvironmentVariableIntValue("SYSRENEW_FAULT_SEED");
    std::cout << "power-cut moments from seed " << seed << " (SYSRENEW_FAULT_SEED repeats them)" << std::endl;
    const QList<Moment> moments = plan(seed, 10);
    QDir(StateDir).removeRecursively();
    QFile::remove(ScheduleFile);
    QFile::remove("/keva/etc/edition.json");
    ASSERT_TRUE(QDir().mkpath(CacheDir));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(EventLog).path()));
    // Files a start must leave alone: the temporary of some other file, and a name
    // that only looks like one of the queue file's.
    const QString decoys =
        CacheDir + QStringLiteral("/notes.tmp-1f ") + CacheDir + QStringLiteral("/upgrades.json.tmp-kept");
    for (const QString &decoy : decoys.split(' '))
        ASSERT_TRUE(YB2File::saveText(QStringLiteral("kept"), decoy, QStringLiteral("UTF8")));

    for (const Moment &moment : moments) {
        SCOPED_TRACE(moment.describe());
        SandboxRepo::packagesAt(OldVersions);
        if (moment.info.kind == Kind::EventLogCreate)
            QFile::remove(EventLog);
        ServiceSession service(stateConfig());
        ASSERT_TRUE(service.started);
        const Cut cut = cutDuringPass(service, moment);
        // A pass the cut missed is stopped all the same before dpkg is looked at.
        if (!cut.done)
            service.process.signal(SIGKILL);
        service.process.waitForExit(10000);
        QByteArray left;
        SandboxRepo::sh(QStringLiteral("dpkg-query -W -f='${db:Status-Abbrev}${Package}  ' tinya confpkg version-keva"),
                        &left);
        std::cout << "cut at " << moment.describe() << (cut.hit ? "" : " (missed)") << ":"
                  << cut.detail.toStdString() << "\n  dpkg left: " << left.constData() << std::endl;
        if (!cut.done) {
            ASSERT_FALSE(moment.certain) << cut.detail.toStdString();
            continue;
        }
        if (moment.certain) {
            EXPECT_TRUE(cut.hit) << cut.detail.toStdString();
        }
        EXPECT_EQ(SandboxRepo::sh("! pgrep -x 'apt|dpkg|script'"), 0) << "the cut left nothing running";

        expectFilesWhole(moment.info.kind != Kind::EventLogCreate);
        expectQueueLoads();
        const QByteArray queue = YB2File::readAll(QueueFile);

        ASSERT_TRUE(service.restart());
        EXPECT_EQ(YB2File::readAll(QueueFile), queue) << "the start keeps the queue it found";
        EXPECT_EQ(temporaries().toStdString(), decoys.toStdString())
            << "the start removes what a cut write left, and only that";
        ASSERT_TRUE(service.pass());
        expectUpgradeFinished();
        expectFilesWhole(true);
        // Events of the pass reach the log, also one whose creation the cut interrupted.
        EXPECT_TRUE(waitFor([] { return !eventLogRows(EventLog).isEmpty(); }, 30));
    }
}

TEST(FaultInjection, FullDiskFailsWritesAndKeepsTheOldFiles)
{
    // The schedule's fixed directory doubles as the cache directory, so that every
    // file the service writes lies on the small disk.
    const QString disk = ScheduleDir;
    const QString events = disk + QStringLiteral("/events/kevalog.db");
    const QString history = disk + QStringLiteral("/history");
    const QString filler = disk + QStringLiteral("/filler");
    ASSERT_TRUE(QDir().mkpath(disk));
    ASSERT_EQ(SandboxRepo::sh(QStringLiteral("mount -t tmpfs -o size=1m,mode=0755 sysrenew-full ") + disk), 0);
    SandboxRepo::packagesAt(QStringLiteral("tinya=1.0"));
    {
        ServiceSession service(
            QJsonObject{{"cachedir", disk}, {"history", history}, {"kevalog", events}, {"appname", "faults"}});
        ASSERT_TRUE(service.started);
        const QJsonObject first{{"months", QJsonArray{1}}, {"days", QJsonArray{1}}, {"hours", QJsonArray{3}},
                                {"mintes", QJsonArray{0}}};
        const QJsonObject second{{"weeks", QJsonArray{6}}, {"hours", QJsonArray{4}}, {"mintes", QJsonArray{30}}};
        // The schedule as stored, without the next start the service adds.
        const auto storedSchedule = [&service] {
            QJsonObject loaded = service.results("upgrade_schedule_load");
            loaded.remove("next");
            return loaded;
        };
        ASSERT_EQ(service.call("upgrade_schedule_save", first), QJsonObject({{"err", 0}}));
        ASSERT_TRUE(service.pass());
        ASSERT_TRUE(waitFor([&] { return !eventLogRows(events).isEmpty(); }, 30));
        const QByteArray schedule = YB2File::readAll(ScheduleFile);
        const QByteArray historyBefore = YB2File::readAll(history);
        const QList<QJsonObject> rows = eventLogRows(events);
        ASSERT_FALSE(historyBefore.isEmpty());

        SandboxRepo::packagesAt(QStringLiteral("tinya=1.0 tinyb=1.0"));
        SandboxRepo::sh(QStringLiteral("dd if=/dev/zero of=%1 bs=4k 2>/dev/null").arg(filler));
        struct statvfs space{};
        ASSERT_EQ(::statvfs(QFile::encodeName(disk).constData(), &space), 0);
        ASSERT_EQ(space.f_bavail, 0U);

        EXPECT_EQ(service.call("upgrade_schedule_save", second), QJsonObject({{"err", HXProtocol::ErrFailed}}));
        EXPECT_EQ(YB2File::readAll(ScheduleFile), schedule);
        // A pass: apt's files are elsewhere, but its queue, its events and its
        // history have no room.
        ASSERT_TRUE(service.pass());
        EXPECT_EQ(installed("tinyb"), "tinyb 1.1");
        EXPECT_EQ(YB2File::readAll(history), historyBefore);
        expectEventLogWhole(events);
        EXPECT_FALSE(QFile::exists(disk + QStringLiteral("/upgrades.json")));
        EXPECT_EQ(QDir(disk).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  (QStringList{"events", "filler", "history", "schedule.json", "typescript"}));
        // Still answering, with what it kept.
        EXPECT_EQ(storedSchedule(), first);
        EXPECT_EQ(service.call("installer_executing"),
                  QJsonObject({{"err", 0}, {"results", QJsonObject{{"busy", 0}, {"step", 30}}}}));

        // With room again everything is written again; the events of the pass on
        // the full disk are lost, the older ones kept.
        QFile::remove(filler);
        EXPECT_EQ(service.call("upgrade_schedule_save", second), QJsonObject({{"err", 0}}));
        EXPECT_EQ(storedSchedule(), second);
        SandboxRepo::packagesAt(QStringLiteral("tinya=1.0"));
        ASSERT_TRUE(service.pass());
        ASSERT_TRUE(waitFor([&] { return eventLogRows(events).size() > rows.size(); }, 30));
        const QList<QJsonObject> after = eventLogRows(events);
        EXPECT_EQ(after.mid(0, rows.size()), rows);
        ASSERT_EQ(after.size(), rows.size() + 1);
        EXPECT_EQ(after.last().value("eventdes"), "Upgrade: tinya");
        EXPECT_NE(YB2File::readAll(history), QByteArray());
        EXPECT_EQ(service.call("upgrade_schedule_save", QJsonObject()), QJsonObject({{"err", 0}}));
    }
    EXPECT_EQ(SandboxRepo::sh(QStringLiteral("umount ") + disk), 0);
}

// A batch pass killed while dpkg unpacks inside its one apt command: the queue
// file still holds every package, and the next start and pass finish them.
TEST(FaultInjection, AKillDuringTheBatchIsFinishedByTheNextStart)
{
    QDir(StateDir).removeRecursively();
    QFile::remove(ScheduleFile);
    QFile::remove("/keva/etc/edition.json");
    ASSERT_TRUE(QDir().mkpath(CacheDir));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(EventLog).path()));
    SandboxRepo::packagesAt(OldVersions);
    QJsonObject config = stateConfig();
    config.insert("passmode", "batch");
    ServiceSession service(config);
    ASSERT_TRUE(service.started);
    const Cut cut = cutDuringPass(service, Moment{Kinds[1], 2, 0, true});
    ASSERT_TRUE(cut.done) << cut.detail.toStdString();
    EXPECT_TRUE(cut.hit) << cut.detail.toStdString();
    service.process.waitForExit(10000);
    EXPECT_EQ(SandboxRepo::sh("! pgrep -x 'apt|dpkg|script'"), 0) << "the cut left nothing running";
    expectFilesWhole(true);
    expectQueueLoads();
    EXPECT_EQ(YB2File::readJsonArray(QueueFile).size(), NewVersions.size()) << "no package was reported yet";

    ASSERT_TRUE(service.restart());
    ASSERT_TRUE(service.pass());
    expectUpgradeFinished();
}
