// Package operations against real apt and dpkg. Runs only inside
// tests/sandbox/sandbox-run, with apt pointed at the local test repository.
#include "helpers/testengine.h"

#include "helpers/capturestdout.h"
#include "helpers/sandboxrepo.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Drives a TestEngine against the live dpkg database and compares what it returns, signals and
// publishes with what dpkg and the files on disk show. The comma expression runs
// SandboxRepo::install() while the program's statics are built, so the sandbox is set up before a
// test body starts. The tests share one package database: each first brings the packages it needs
// to a known state, and those that set a hold or break a package undo that at their end. Where
// progress matters, a ProgressSampler is made before the operation and stopped after it, and
// ratesOf then picks the rates of one step.
const bool registered = (SandboxRepo::install(), true);

// Samples step and rate while an operation runs on the test thread.
class ProgressSampler
{
public:
    explicit ProgressSampler(TestEngine &engine)
        : m_engine(engine)
        , m_thread([this] {
            // Sampling is by polling, so a rate that stands for less than about a millisecond may
            // be missed. Tests can check the order and the last rate, but not that each one was
            // seen.
            while (!m_stop) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        })
    {
    }
    // Must be called once before the sampler goes out of scope, as destroying a std::thread that
    // was not joined ends the program. The sample after the join records the final state even if
    // the thread was asleep when it was set, which is why tests may rely on the last rate.
    QList<QPair<int, int>> stop()
    {
        m_stop = true;
        m_thread.join();
        sample();
        return m_seen;
    }

private:
    void sample()
    {
        const QPair<int, int> now(stepOf(m_engine), m_engine.m_rate);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only a change is recorded: (41,0), (41,0), (41,100) is kept as two entries. A rate that
        // falls back is a change too, so it stays visible to the is_sorted checks.
        if (m_seen.isEmpty() || m_seen.last() != now)
            m_seen.append(now);
    }

    TestEngine &m_engine;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    QList<QPair<int, int>> m_seen;
    // Declared last so that it is built last: the thread starts in the constructor and uses
    // m_stop, m_mutex and m_seen at once.
    std::thread m_thread;
};

// Keeps the order of sampling, so a sorted result means the rate never went back within the step.
// From (0,0), (41,0), (41,100), step 41 gives 0, 100.
QList<int> ratesOf(const QList<QPair<int, int>> &seen, int step)
{
    QList<int> rates;
    for (const auto &pair : seen) {
        if (pair.first == step)
            rates << pair.second;
    }
    return rates;
}

// For a package dpkg does not list, both strings stay empty and the result is a single blank.
// Callers therefore compare with " " or trim first.
QString statusOf(const TestEngine &engine, const QString &package)
{
    QString status;
    QString version;
    engine.dpkgStatus(package, status, version);
    return status + QLatin1Char(' ') + version;
}

// A file that is missing or can't be opened reads as empty, so a check for its content fails in
// the ordinary way.
QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(K6Sandbox, DpkgQueries)
{
    SandboxRepo::packagesAt("tinya=1.0 archq leftrc tinyb=1.0");
    // Removing without purging leaves the configuration files, which dpkg lists as rc; the hold
    // turns tinyb's ii into hi.
    ASSERT_EQ(SandboxRepo::sh("dpkg -r leftrc >/dev/null && apt-mark hold tinyb >/dev/null"), 0);
    TestEngine engine;

    EXPECT_EQ(statusOf(engine, "tinya"), "ii 1.0");
    EXPECT_EQ(statusOf(engine, "archq"), "ii 1.0");
    EXPECT_EQ(statusOf(engine, "archq:amd64"), " "); // only the listed name loses its qualifier
    EXPECT_EQ(statusOf(engine, "leftrc"), "rc 1.0");
    EXPECT_EQ(statusOf(engine, "tinyb"), "hi 1.0");
    // Besides an unknown name these are an option, a search pattern and an empty string: none may
    // reach dpkg or apt with its special meaning.
    for (const char *unknown : {"nosuchpackage", "-oDir::Bin::dpkg=/bin/false", "?true", ""}) {
        // Preset so that a query that clears its outputs on failure is told apart from one that
        // leaves them alone.
        QString status = "kept";
        QString version = "kept";
        EXPECT_FALSE(engine.dpkgStatus(unknown, status, version)) << unknown;
        EXPECT_EQ(status + version, "keptkept");
    }

    // The full list keeps the architecture in archq:amd64, although the single query above finds
    // the package under its bare name.
    const QList<QJsonObject> packages = engine.dpkgPackages();
    EXPECT_TRUE(packages.contains(QJsonObject{{"status", "ii"}, {"package", "archq:amd64"}, {"version", "1.0"}}));
    const QList<QJsonObject> brokens = engine.dpkgBrokens();
    EXPECT_TRUE(brokens.contains(QJsonObject{{"status", "rc"}, {"package", "leftrc"}, {"version", "1.0"}}));
    for (const QJsonObject &broken : brokens)
        EXPECT_NE(broken.value("package"), "tinyb") << "a held package is installed";

    // The engine keeps what dpkg listed while dpkg's database stays as it was;
    // a change by another program shows at the next question.
    EXPECT_EQ(statusOf(engine, "tinyb"), "hi 1.0");
    EXPECT_EQ(statusOf(engine, "leftrc"), "rc 1.0");
    SandboxRepo::packagesAt("tinya=1.1");
    EXPECT_EQ(statusOf(engine, "tinya"), "ii 1.1");
    // The answer does not follow the order of the request: tinyb, tinya, archq are asked for, and
    // archq, tinya, tinyb come back.
    EXPECT_EQ(engine.dpkgPackagesOf({"tinyb", "tinya", "archq"}),
              (QList<QJsonObject>{{{"status", "ii"}, {"package", "archq:amd64"}, {"version", "1.0"}},
                                  {{"status", "ii"}, {"package", "tinya"}, {"version", "1.1"}},
                                  {{"status", "hi"}, {"package", "tinyb"}, {"version", "1.0"}}}));
    // An unknown name adds no entry and does not spoil the answer for the others.
    EXPECT_EQ(engine.dpkgPackagesOf({"tinya", "nosuchpackage"}),
              (QList<QJsonObject>{{{"status", "ii"}, {"package", "tinya"}, {"version", "1.1"}}}));

    // The database outlives this test, and a hold left on tinyb would show as hi in later ones.
    ASSERT_EQ(SandboxRepo::sh("apt-mark unhold tinyb >/dev/null && dpkg -P leftrc >/dev/null"), 0);
}

TEST(K6Sandbox, DebInfo)
{
    TestEngine engine;
    QJsonObject info;
    ASSERT_TRUE(engine.debInfo("tinyc", info));
    const QJsonObject objects = info.value("objects").toObject();
    EXPECT_EQ(objects.value("Package"), "tinyc");
    // The description keeps its line break and the leading blank of the continuation line, as in
    // the package's control data.
    EXPECT_TRUE(objects.value("Description").toString().startsWith("sysrenew test package tinyc\n A tiny package"));
    EXPECT_EQ(info.value("strings").toArray().first(), "Package: tinyc");

    for (const char *name : {"nosuchpackage", "-oDir::Bin::dpkg=/bin/false", "?true"}) {
        // A failed query must not clear or fill the caller's object.
        QJsonObject untouched{{"kept", 1}};
        EXPECT_FALSE(engine.debInfo(name, untouched)) << name;
        EXPECT_EQ(untouched, (QJsonObject{{"kept", 1}}));
    }
}

TEST(K6Sandbox, AptUpdateReportsProgressAndFailure)
{
    // apt names a list file after its URI with the slashes turned into underscores, so the name
    // holds the port of the local server.
    const QString packages =
        QStringLiteral("/var/lib/apt/lists/127.0.0.1:%1_full_._Packages.lz4").arg(SandboxRepo::instance().port());
    // The list has to be there beforehand, or finding it after the failed refresh would not show
    // that it was put back.
    ASSERT_TRUE(QFile::exists(packages)) << QDir("/var/lib/apt/lists").entryList().join(' ').toStdString();
    {
        // The first refresh of a process sets the lists aside; a failure puts them back.
        SandboxRepo::instance().stopServer();
        TestEngine engine;
        QString error = "untouched";
        EXPECT_FALSE(engine.aptUpdate(&error));
        EXPECT_TRUE(error.contains("127.0.0.1")) << error.toStdString();
        EXPECT_TRUE(QFile::exists(packages));
        // The flag is down after the first try even though that one failed.
        EXPECT_FALSE(engine.m_clearLists);
        EXPECT_EQ(stepOf(engine), 41);
        // The error text is optional, also when the refresh fails.
        EXPECT_FALSE(engine.aptUpdate(nullptr));
    }
    // Later installs fetch from this server, so the test stops here if it does not come up again.
    ASSERT_TRUE(SandboxRepo::instance().startServer());

    TestEngine engine;
    ProgressSampler sampler(engine);
    QString error = "untouched";
    EXPECT_TRUE(engine.aptUpdate(&error));
    const QList<int> rates = ratesOf(sampler.stop(), 41);
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(stepOf(engine), 41);
    EXPECT_EQ(engine.m_rate, 100);
    EXPECT_TRUE(std::is_sorted(rates.cbegin(), rates.cend()));
    EXPECT_EQ(rates.first(), 0);
    EXPECT_EQ(rates.last(), 100);
    // One list and no more: the fresh one has taken the place of the old one rather than lying
    // beside it.
    EXPECT_EQ(QDir("/var/lib/apt/lists").entryList({"*_Packages.lz4"}, QDir::Files).size(), 1);
    EXPECT_FALSE(QDir("/var/lib/apt/lists.sysrenew-saved").exists());
}

TEST(K6Sandbox, AptExecuteActions)
{
    SandboxRepo::packagesAt("tinya=1.0");
    // The trailing true makes the shell end with 0 even when tinyc was not installed to begin
    // with.
    ASSERT_EQ(SandboxRepo::sh("dpkg -P tinyc >/dev/null 2>&1; true"), 0);
    // The order of the rows matters: tinyc is installed by the second, which the third and fourth
    // need. Action and reported differ in one row, where action 7 comes back as 1.
    const struct
    {
        const char *package;
        int action;
        int reported;
        const char *oldStatus;
        const char *newStatus;
    } cases[] = {
        {"tinya", 2, 2, "ii 1.0", "ii 1.1"},
        {"tinyc", 7, 1, " ", "ii 1.0"},
        {"tinyc", 3, 3, "ii 1.0", "ii 1.0"},
        {"tinyc", 4, 4, "ii 1.0", " "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.package) + " action " + std::to_string(c.action));
        TestEngine engine;
        setQueueJson(engine.workQueue(), {QJsonObject{{"package", c.package}, {"exec", 11}, {"state", 11}, {"rate", 0}}});
        // The entry must be the current one, since its state and rate are what the run is expected
        // to move, from 11 and 0 to 99 and 100.
        engine.workQueue().setCurrentIndex(0);
        ProgressSampler sampler(engine);
        QJsonObject result;
        EXPECT_TRUE(engine.aptExecute(result, c.package, c.action));
        sampler.stop();
        // Splitting the single blank of an absent package gives two empty strings, so at(0) and
        // at(1) exist in every row.
        const QStringList oldStatus = QString(c.oldStatus).split(' ');
        const QStringList newStatus = QString(c.newStatus).split(' ');
        EXPECT_EQ(result.value("package"), c.package);
        EXPECT_EQ(result.value("action"), c.reported);
        EXPECT_EQ(result.value("oldstatus"), oldStatus.at(0));
        EXPECT_EQ(result.value("oldversion"), oldStatus.at(1));
        EXPECT_EQ(result.value("newstatus"), newStatus.at(0));
        EXPECT_EQ(result.value("newversion"), newStatus.at(1));
        EXPECT_GT(result.value("times").toDouble(), 0);
        EXPECT_FALSE(result.contains("errmsg"));
        // The six values compared above and times make seven; a further key would be noticed here.
        EXPECT_EQ(result.size(), 7);
        EXPECT_EQ(engine.m_rate, 100);
        EXPECT_EQ(queueJson(engine.workQueue()).at(0).value("state"), 99);
        EXPECT_EQ(queueJson(engine.workQueue()).at(0).value("rate"), 100);
    }
}

TEST(K6Sandbox, AptExecuteFailureCarriesApTsOutput)
{
    SandboxRepo::packagesAt("failpost=1.0");
    TestEngine engine;
    setQueueJson(engine.workQueue(), {QJsonObject{{"package", "failpost"}, {"exec", 11}, {"state", 11}}});
    engine.workQueue().setCurrentIndex(0);
    QJsonObject result;
    EXPECT_FALSE(engine.aptExecute(result, "failpost", 2));
    EXPECT_TRUE(result.value("errmsg").toString().contains("failpost")) << result.value("errmsg").toString().toStdString();
    EXPECT_EQ(result.value("oldversion"), "1.0");
    // iF is dpkg's mark for a package that was unpacked but whose configuration failed, so the new
    // version's files are in place.
    EXPECT_EQ(result.value("newstatus"), "iF");
    // A failed run leaves the entry in its state; 99 is seen only after success.
    EXPECT_EQ(queueJson(engine.workQueue()).at(0).value("state"), 11);

    // A name that is not a package name runs nothing.
    QJsonObject refused;
    // To a shell the semicolon would start a second command, and the file it creates would give
    // that away. The action is still reported, but without errmsg, as there is no output to carry.
    EXPECT_FALSE(engine.aptExecute(refused, "x; touch /tmp/pwned", 1));
    EXPECT_FALSE(QFile::exists("/tmp/pwned"));
    EXPECT_FALSE(refused.contains("errmsg"));
    EXPECT_EQ(refused.value("action"), 1);

    // Clears the half-configured package away, forcing the removal even if dpkg wants it
    // reinstalled first.
    ASSERT_EQ(SandboxRepo::sh("dpkg -P --force-remove-reinstreq failpost >/dev/null 2>&1; true"), 0);
}

// apt's terminal log goes to the cache directory, whatever the working
// directory; where a link stands at its name the command still runs and the
// file the link names is left as it was.
TEST(K6Sandbox, TheTypescriptLiesInTheCacheDirectoryAndNeverFollowsALink)
{
    SandboxRepo::packagesAt("tinya=1.0");
    QTemporaryDir cache;
    QTemporaryDir working;
    const QString previous = QDir::currentPath();
    // With the working directory empty and apart from the cache, anything written to a relative
    // path shows up in the listing below.
    ASSERT_TRUE(QDir::setCurrent(working.path()));
    TestEngine engine;
    K6Settings settings;
    settings.cacheDir = QDir(cache.path());
    engine.setSettings(settings);
    const QString typescript = cache.filePath("typescript");

    QJsonObject result;
    EXPECT_TRUE(engine.aptExecute(result, "tinya", 2));
    EXPECT_TRUE(fileContent(typescript).contains("Setting up tinya (1.1)")) << fileContent(typescript).toStdString();
    EXPECT_EQ(QDir(working.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    // Back to 1.0, so that the second run has an upgrade to do again.
    SandboxRepo::packagesAt("tinya=1.0");
    const QString elsewhere = working.filePath("root-file");
    {
        QFile file(elsewhere);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("root's own\n");
    }
    // The time of change also reveals a write that leaves the same content behind.
    const QDateTime modified = QFileInfo(elsewhere).lastModified();
    ASSERT_TRUE(QFile::remove(typescript));
    // The first argument is the file pointed at, the second the name of the new link.
    ASSERT_TRUE(QFile::link(elsewhere, typescript));
    bool executed = false;
    const QByteArray told = captureStderr([&] { executed = engine.aptExecute(result, "tinya", 2); });
    EXPECT_TRUE(executed);
    EXPECT_EQ(result.value("newversion"), "1.1");
    EXPECT_EQ(told, "sysrenew: not writing " + QFile::encodeName(typescript) + ": " + QFile::encodeName(typescript)
                  + " is a symbolic link\n");
    EXPECT_EQ(fileContent(elsewhere), "root's own\n");
    EXPECT_EQ(QFileInfo(elsewhere).lastModified(), modified);
    EXPECT_TRUE(QFileInfo(typescript).isSymLink());
    // The working directory belongs to the whole process, and this one is deleted when the test
    // ends.
    ASSERT_TRUE(QDir::setCurrent(previous));
}

TEST(K6Sandbox, EditedConffileIsKeptAndTheUpgradeGoesOn)
{
    SandboxRepo::packagesAt("confpkg=1.0");
    // The added line makes the file differ from the packaged one, a state in which dpkg may stop
    // an upgrade to ask which copy to keep. Nobody could answer here.
    ASSERT_EQ(SandboxRepo::sh("echo 'admin was here' >>/etc/sysrenew-test/confpkg.conf"), 0);
    TestEngine engine;
    QJsonObject result;
    EXPECT_TRUE(engine.aptExecute(result, "confpkg", 2));
    EXPECT_EQ(result.value("newversion"), "1.1");
    EXPECT_TRUE(fileContent("/etc/sysrenew-test/confpkg.conf").contains("admin was here"));
}

TEST(K6Sandbox, PreinstallingReportsEachPackage)
{
    TestEngine engine;
    K6Settings settings;
    settings.preinstall = QStringList{"tinyb", "nosuchpackage"};
    engine.setSettings(settings);
    QList<QPair<QString, int>> reported;
    // Without a context object the lambda is called directly in the emitting thread, so the list
    // can be compared as soon as preinstalling() returns.
    QObject::connect(&engine, &K6Common::executed,
                     [&reported](const QString &package, int action, int err, const QJsonObject &result) {
                         EXPECT_EQ(action, 2);
                         EXPECT_EQ(result.value("package"), package);
                         reported.append({package, err});
                     });
    engine.preinstalling();
    // A package that can't be installed is still reported, with 9999 in place of 0.
    EXPECT_EQ(reported, (QList<QPair<QString, int>>{{"tinyb", 0}, {"nosuchpackage", 9999}}));
    EXPECT_EQ(statusOf(engine, "tinyb"), "ii 1.1");
}

TEST(K6Sandbox, BusyPackageSystemIsLeftAlone)
{
    // A held lock of dpkg: test_k6busy, with the locks in a temporary directory.
    TestEngine engine;
    EXPECT_FALSE(engine.isBusy());

    // A running apt seen in the process list.
    QProcess apt;
    // exec replaces bash by sleep under the name apt, so the process list shows an apt while none
    // runs, and kill() reaches that very process.
    apt.start("/bin/bash", {"-c", "exec -a apt sleep 30"});
    ASSERT_TRUE(apt.waitForStarted());
    EXPECT_TRUE(engine.isBusy());
    apt.kill();
    // Waits until the process has ended, as it could otherwise still be found by the next check.
    apt.waitForFinished();
    EXPECT_FALSE(engine.isBusy());
}

TEST(K6Sandbox, PurgeRetriesWithoutAFailingRemovalScript)
{
    SandboxRepo::packagesAt("failprerm");
    TestEngine engine;
    // Makes sure the script is there at first, so its absence afterwards is the purge's doing.
    ASSERT_TRUE(QFile::exists("/var/lib/dpkg/info/failprerm.prerm"));
    EXPECT_TRUE(engine.aptPurge(QString("failprerm")));
    EXPECT_FALSE(QFile::exists("/var/lib/dpkg/info/failprerm.prerm"));
    EXPECT_EQ(statusOf(engine, "failprerm").trimmed(), "");
    // An empty list is no failure and returns 0.
    EXPECT_EQ(engine.aptPurge(QList<QJsonObject>()), 0);
    EXPECT_FALSE(engine.aptPurge(QString("-oDir::Bin::dpkg=/bin/true")));
}

TEST(K6Sandbox, RepairWithoutClockGoesOnAndSaysSo)
{
    SandboxRepo::packagesAt("leftrc");
    // Old logs are removed, so what is read from them below was written by this repair.
    ASSERT_EQ(SandboxRepo::sh("dpkg -r leftrc >/dev/null && mkdir -p /run/sysrenew-test && touch /run/sysrenew-test/ntpdate-fail"
                              " && rm -f /run/sysrenew-test/*.log"),
              0);
    TestEngine engine;
    K6Settings settings;
    settings.ntpServer = "time.example.invalid";
    engine.setSettings(settings);
    ProgressSampler sampler(engine);
    // The result is false because the clock could not be set, yet the steps after it still run and
    // the rate reaches 100.
    EXPECT_FALSE(engine.aptRepair());
    const QList<int> rates = ratesOf(sampler.stop(), 42);
    EXPECT_TRUE(std::is_sorted(rates.cbegin(), rates.cend()));
    EXPECT_EQ(rates.last(), 100);
    EXPECT_EQ(statusOf(engine, "leftrc").trimmed(), ""); // purged all the same
    EXPECT_EQ(fileContent("/run/sysrenew-test/ntpdate.log"), "time.example.invalid\n");
    // The hardware clock is not set from a system time that was not corrected.
    EXPECT_FALSE(QFile::exists("/run/sysrenew-test/hwclock.log"));
    ASSERT_EQ(SandboxRepo::sh("rm -f /run/sysrenew-test/ntpdate-fail"), 0);
}

TEST(K6Sandbox, RepairPurgesLeftoversReinstallsUnfinishedAndKeepsHeld)
{
    SandboxRepo::packagesAt("leftrc tinyb=1.0 tinya=1.1");
    const QString tinyc = SandboxRepo::debFile("tinyc", "1.0");
    // Unpacking without configuring leaves tinyc at iU, the unfinished state to be repaired. The
    // semicolon after the purge lets the command go on when tinyc was not installed.
    ASSERT_EQ(SandboxRepo::sh("dpkg -r leftrc >/dev/null && apt-mark hold tinyb >/dev/null && dpkg -P tinyc >/dev/null 2>&1;"
                              " dpkg --unpack " + tinyc + " >/dev/null"
                              " && touch /var/cache/apt/archives/stale_1.0_all.deb /var/lib/dpkg/lock"
                              " && rm -f /run/sysrenew-test/*.log"),
              0);
    TestEngine engine;
    EXPECT_EQ(statusOf(engine, "tinyc"), "iU 1.0");

    ProgressSampler sampler(engine);
    EXPECT_TRUE(engine.aptRepair());
    const QList<int> rates = ratesOf(sampler.stop(), 42);

    EXPECT_EQ(statusOf(engine, "leftrc").trimmed(), "");
    EXPECT_EQ(statusOf(engine, "tinyc"), "ii 1.0");
    // The repair leaves the held package at its old version with its hold.
    EXPECT_EQ(statusOf(engine, "tinyb"), "hi 1.0");
    EXPECT_EQ(statusOf(engine, "tinya"), "ii 1.1");
    EXPECT_TRUE(engine.dpkgBrokens().isEmpty());
    EXPECT_FALSE(QFile::exists("/var/cache/apt/archives/stale_1.0_all.deb"));
    // No server was set in this test, so this is the default.
    EXPECT_EQ(fileContent("/run/sysrenew-test/ntpdate.log"), "pool.ntp.org\n");
    EXPECT_EQ(fileContent("/run/sysrenew-test/hwclock.log"), "--systohc\n");
    // The published rates, in order; fast steps may pass between two samples.
    const QList<int> expected{0, 5, 10, 15, 30, 40, 50, 60, 70, 80, 90, 95, 100};
    EXPECT_TRUE(std::is_sorted(rates.cbegin(), rates.cend()));
    for (int rate : rates)
        EXPECT_TRUE(expected.contains(rate)) << rate;
    EXPECT_EQ(rates.last(), 100);
    EXPECT_EQ(stepOf(engine), 42);
    ASSERT_EQ(SandboxRepo::sh("apt-mark unhold tinyb >/dev/null"), 0);
}
