// Whole upgrade passes against real apt, dpkg and HTTP. Runs only inside
// tests/sandbox/sandbox-run, with apt pointed at the local test repository.
#include "helpers/testupgrader.h"

#include "helpers/sandboxrepo.h"
#include "helpers/waitfor.h"
#include "helpers/testtls.h"
#include "yb2core/yb2file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

const bool registered = (SandboxRepo::install(), true);
const QString Docs = QStringLiteral("/tmp/sysrenew-repos/docs");
const QString CacheDir = QStringLiteral("/tmp/engine-cache");
const QString QueueFile = CacheDir + QStringLiteral("/upgrades.json");
// In a directory of root's: /tmp itself is open to every user, so nothing is written there.
const QString History = CacheDir + QStringLiteral("/history");
const QString OtherHistory = CacheDir + QStringLiteral("/other-history");

QString docUrl(const QString &name)
{
    return QStringLiteral("http://127.0.0.1:%1/docs/%2").arg(SandboxRepo::instance().port()).arg(name);
}

void publish(const QString &name, const QJsonObject &document)
{
    ASSERT_TRUE(YB2File::saveJson(Docs + QLatin1Char('/') + name, document, false));
}

QString installed(const QString &package)
{
    TestUpgrader probe;
    QString status;
    QString version;
    probe.dpkgStatus(package, status, version);
    return status + QLatin1Char(' ') + version;
}

struct Event
{
    QString package;
    int err;
    QJsonObject result;
    QJsonArray queueFile; // what the work-queue file held when the event came
};

// An engine set up as the service sets it up, with its events and progress
// recorded from the worker thread.
class Engine
{
public:
    Engine()
    {
        K6Settings settings;
        settings.cacheDir = QDir(CacheDir);
        settings.scheduleFile = "/tmp/no-schedule.json";
        engine.setSettings(settings);
        QObject::connect(
            &engine, &K6Common::executed, &engine,
            [this](const QString &package, int, int err, const QJsonObject &result) {
                std::lock_guard<std::mutex> lock(mutex);
                events.append({package, err, result, YB2File::readJsonArray(QueueFile)});
                if (onEvent)
                    onEvent(package);
            },
            Qt::DirectConnection);
    }

    QList<Event> takeEvents()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    bool parked() { return engine.suspended() && stepOf(engine) == 30; }

    std::mutex mutex;
    QList<Event> events;
    std::function<void(const QString &)> onEvent; // runs on the worker thread
    // Last, so that it is destroyed first: its destructor waits for the worker,
    // which may still report a package into the members above.
    TestUpgrader engine;
};

// Reads the progress object from another thread during a pass.
class ProgressReader
{
public:
    explicit ProgressReader(TestUpgrader &engine, std::function<void(const QJsonObject &)> callback = {})
        : m_engine(engine)
        , onRead(std::move(callback))
        , m_thread([this] {
            while (!m_stop) {
                const QJsonObject progress = read();
                if (onRead)
                    onRead(progress);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        })
    {
    }
    QList<QJsonObject> stop()
    {
        m_stop = true;
        m_thread.join();
        read();
        return m_seen;
    }

private:
    QJsonObject read()
    {
        const QJsonObject progress = m_engine.progress(false);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_seen.isEmpty() || m_seen.last() != progress)
            m_seen.append(progress);
        return progress;
    }

    TestUpgrader &m_engine;
    const std::function<void(const QJsonObject &)> onRead;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    QList<QJsonObject> m_seen;
    std::thread m_thread;
};

void systemAt(const QString &specs)
{
    SandboxRepo::packagesAt(specs);
    QDir().mkpath("/keva/etc");
    QDir().mkpath(Docs);
    QFile::remove(QueueFile);
    QFile::remove(History);
    QFile::remove("/tmp/trigger-ran");
}

} // namespace

TEST(HXUpgraderSandbox, DiscoveryReadsVersionsAndUpdateDescriptions)
{
    systemAt("version-keva=1.0");
    TestUpgrader engine;
    ASSERT_TRUE(YB2File::saveText("kernel 5.10\ndate 2023-05-04 10:20\ndate 1999-01-01\n", "/keva/etc/version", "UTF8"));
    QFile::remove("/keva/etc/upgrade.json");
    QJsonObject local;
    engine.currentVersion(local, QString());
    EXPECT_EQ(local, (QJsonObject{{"upgradetime", "2023-05-04"}, {"version", "1.0"}}));

    ASSERT_TRUE(YB2File::saveJson("/keva/etc/upgrade.json", QJsonObject{{"upgradetime", " 2024-01-02 03:04 "}}, false));
    const struct
    {
        const char *announced; // empty: no document at that URL
        int update;
    } cases[] = {{"2.0", 1}, {"1.0", 0}, {"0.9", 1}, {"", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.announced);
        const QString name = QStringLiteral("update-%1.json").arg(c.announced);
        if (*c.announced)
            publish(name, QJsonObject{{"latest", QJsonObject{{"package", "version-keva"}, {"version", c.announced}}}});
        QJsonObject result;
        EXPECT_EQ(engine.checkUpdate(result, docUrl(name)), c.update == 1);
        QJsonObject expected{{"upgradetime", "2024-01-02 03:04"}, {"version", "1.0"}, {"update", c.update}};
        if (*c.announced)
            expected.insert("latestversion", c.announced);
        else
            expected.insert("error", "the server answered HTTP status 404");
        EXPECT_EQ(result, expected);
    }
    QJsonObject unreachable;
    EXPECT_FALSE(engine.checkUpdate(unreachable, "http://127.0.0.1:9/update.json"));
    EXPECT_EQ(unreachable.value("version"), "1.0");

    // An unfinished system version package is no version.
    ASSERT_EQ(SandboxRepo::sh("dpkg --unpack " + SandboxRepo::debFile("version-keva", "2.0") + " >/dev/null"), 0);
    QJsonObject unpacked;
    engine.currentVersion(unpacked, "version-keva");
    EXPECT_EQ(unpacked.value("version"), "");
    ASSERT_EQ(SandboxRepo::sh("dpkg --configure -a >/dev/null"), 0);
}

TEST(HXUpgraderSandbox, FullPass)
{
    systemAt("confpkg=1.0 failpre=1.0 manypkg01=1.0 tinya=1.0 tinyb=1.0 version-keva=1.0 leftrc");
    ASSERT_EQ(SandboxRepo::sh("dpkg -r leftrc >/dev/null"), 0);
    publish("special.json", QJsonObject{{"special", QJsonObject{
        {"tinyb", QJsonObject{{"notupdatable", QJsonArray{"1.1~1.1"}}}},
        {"tinya", QJsonObject{{"triggers", QJsonArray{QJsonObject{{"cmd", "touch"}, {"args", QJsonArray{"/tmp/trigger-ran"}}}}}}},
    }}});
    ASSERT_TRUE(YB2File::saveJson("/keva/etc/edition.json", QJsonObject{{"special", docUrl("special.json")}}, false));

    Engine harness;
    // manypkg01 is upgraded behind the engine's back while confpkg's event is
    // reported, so the engine finds it already installed when its turn comes.
    // tinya asks for a reboot the Debian way; the file is gone before the next
    // pass, which then reports no reboot.
    QFile::remove("/run/reboot-required");
    harness.onEvent = [](const QString &package) {
        if (package == "confpkg")
            SandboxRepo::packagesAt("manypkg01=1.1");
        if (package == "tinya")
            YB2File::saveText("*** System restart required ***\n", "/run/reboot-required", "UTF8");
        if (package == "version-keva")
            QFile::remove("/run/reboot-required");
    };
    TestUpgrader &engine = harness.engine;
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(waitFor([&] { return harness.parked(); }, 60));

    // A request while the pass finishes (step 50) is kept for right after.
    std::atomic<int> lateRequest{-1};
    ProgressReader reader(engine, [&](const QJsonObject &) {
        if (stepOf(engine) == 50 && lateRequest == -1)
            lateRequest = engine.aptUpgrade(QString()) ? 1 : 0;
    });
    EXPECT_TRUE(engine.aptUpgrade(History));
    EXPECT_FALSE(engine.aptUpgrade(OtherHistory)) << "a second request during the pass";
    ASSERT_TRUE(waitFor([&] { return lateRequest != -1; }, 600));
    EXPECT_EQ(lateRequest, 1);
    ASSERT_TRUE(waitFor([&] { return harness.takeEvents().size() >= 6 && harness.parked(); }, 600));
    // The kept request ran a second pass; wait for it to be over as well.
    ASSERT_TRUE(waitFor([&] { return harness.parked(); }, 600));
    const QList<QJsonObject> seen = reader.stop();

    const QList<Event> events = harness.takeEvents();
    QStringList order;
    for (const Event &event : events)
        order << event.package + "=" + QString::number(event.err);
    // The second pass, run for the request kept at step 50, tries failpre again.
    EXPECT_EQ(order,
              (QStringList{"confpkg=0", "failpre=9999", "manypkg01=0", "tinya=0", "version-keva=0", "failpre=9999"}));
    ASSERT_EQ(events.size(), 6);
    EXPECT_EQ(events.at(2).result, (QJsonObject{{"package", "manypkg01"}, {"action", 2}, {"times", 0}, {"oldstatus", "ii"},
                                                {"oldversion", "1.1"}, {"newstatus", "ii"}, {"newversion", "1.1"}}));
    EXPECT_TRUE(events.at(1).result.value("errmsg").toString().contains("failpre"));
    // The work-queue file always holds the work still to do.
    EXPECT_EQ(events.at(0).queueFile.size(), 5);
    EXPECT_EQ(events.at(3).queueFile.size(), 2); // tinyb, version-keva
    EXPECT_EQ(events.at(3).queueFile.last().toObject().value("package"), "version-keva");
    EXPECT_FALSE(QFile::exists(QueueFile));

    EXPECT_EQ(installed("tinya"), "ii 1.1");
    EXPECT_EQ(installed("tinyb"), "ii 1.0"); // held back by its not-updatable range
    EXPECT_EQ(installed("confpkg"), "ii 1.1");
    EXPECT_EQ(installed("version-keva"), "ii 2.0");
    EXPECT_EQ(installed("failpre"), "ii 1.0");
    EXPECT_EQ(installed("leftrc").trimmed(), ""); // the repair purged it
    EXPECT_FALSE(QFile::exists("/tmp/trigger-ran")) << "rules fetched over plain HTTP run no trigger";
    const QByteArray history = YB2File::readAll(History);
    EXPECT_TRUE(QDateTime::fromString(QString::fromUtf8(history), "yyyy-MM-dd HH:mm").isValid()) << history.constData();
    EXPECT_FALSE(QFile::exists(OtherHistory));

    // The states went the specified way, the overall rate stayed in range, and a
    // package's rate never fell while it ran.
    QList<int> states;
    for (const QJsonObject &progress : seen) {
        const int state = progress.value("state").toInt();
        if (states.isEmpty() || states.last() != state)
            states << state;
        EXPECT_GE(progress.value("rate").toDouble(), 0);
        EXPECT_LE(progress.value("rate").toDouble(), 100);
        if (state == 11) {
            EXPECT_EQ(progress.contains("package"), progress.contains("packagerate"));
        }
    }
    // Finishing (50) reads as idle (30); 60 and 99 pass too quickly to be seen
    // every time.
    for (int state : {42, 111, 11})
        EXPECT_TRUE(states.contains(state)) << state;
    EXPECT_LT(states.indexOf(42), states.indexOf(111));
    EXPECT_LT(states.indexOf(111), states.indexOf(11));
    EXPECT_EQ(states.last(), 30);
    const auto rebootAsked = std::find_if(seen.cbegin(), seen.cend(),
                                          [](const QJsonObject &progress) { return progress.value("reboot") == 1; });
    EXPECT_NE(rebootAsked, seen.cend());
    EXPECT_EQ(seen.last().value("reboot"), 0);
    QString running;
    int rate = 0;
    for (const QJsonObject &progress : seen) {
        if (progress.value("state").toInt() != 11 || !progress.contains("package"))
            continue;
        if (progress.value("package").toString() != running) {
            running = progress.value("package").toString();
            rate = 0;
        }
        EXPECT_GE(progress.value("packagerate").toInt(), rate) << running.toStdString();
        rate = progress.value("packagerate").toInt();
    }
}

TEST(HXUpgraderSandbox, InterruptedPassLeavesItsWorkForTheNextStart)
{
    systemAt("tinya=1.0 tinyb=1.0 tinyc version-keva=1.0");
    QFile::remove("/keva/etc/edition.json");
    QJsonArray rest;
    {
        Engine harness;
        // Stop the engine as soon as the first package is done.
        harness.onEvent = [&harness](const QString &) { harness.engine.stopWorker(); };
        ASSERT_TRUE(harness.engine.start());
        ASSERT_TRUE(waitFor([&] { return harness.parked(); }, 60));
        ASSERT_TRUE(harness.engine.aptUpgrade(QString()));
        ASSERT_TRUE(waitFor([&] { return !harness.takeEvents().isEmpty(); }, 600));
        rest = harness.takeEvents().first().queueFile;
    } // destroyed, waiting for the worker
    // Everything after the first package is left, the system version package last.
    ASSERT_GE(rest.size(), 2);
    EXPECT_EQ(rest.last().toObject().value("package"), "version-keva");
    EXPECT_EQ(YB2File::readJsonArray(QueueFile), rest);

    Engine restarted;
    ASSERT_TRUE(restarted.engine.start());
    ASSERT_TRUE(waitFor([&] { return restarted.parked(); }, 60));
    const QList<QJsonObject> loaded = queueJson(restarted.engine.workQueue());
    ASSERT_EQ(loaded.size(), rest.size());
    for (int i = 0; i < rest.size(); ++i) {
        QJsonObject expected = rest.at(i).toObject();
        expected.insert("step", 0);
        EXPECT_EQ(loaded.at(i), expected);
    }
}

TEST(HXUpgraderSandbox, KilledPassLeavesItsWorkForTheNextStart)
{
    systemAt("tinya=1.0 tinyb=1.0 version-keva=1.0");
    QFile::remove("/keva/etc/edition.json");
    QProcess pass;
    pass.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    pass.start(ENGINEPASS_BINARY, {CacheDir});
    QByteArray printed;
    ASSERT_TRUE(waitFor(
        [&] {
            pass.waitForReadyRead(10);
            printed += pass.readAllStandardOutput();
            return printed.contains("executed ");
        },
        600))
        << printed.constData();
    pass.kill(); // SIGKILL: no chance to tidy up
    pass.waitForFinished();
    // apt, started for the next package, outlives the killed engine; let it end.
    ASSERT_EQ(SandboxRepo::sh("while pgrep -x apt >/dev/null || pgrep -x dpkg >/dev/null; do sleep 0.2; done"), 0);

    // The file holds what came after the first package, as the process left it.
    const QJsonArray left = YB2File::readJsonArray(QueueFile);
    ASSERT_FALSE(left.isEmpty());
    EXPECT_EQ(left.last().toObject().value("package"), "version-keva");
    Engine restarted;
    ASSERT_TRUE(restarted.engine.start());
    ASSERT_TRUE(waitFor([&] { return restarted.parked(); }, 60));
    const QList<QJsonObject> loaded = queueJson(restarted.engine.workQueue());
    ASSERT_EQ(loaded.size(), left.size());
    EXPECT_EQ(loaded.last().value("package"), "version-keva");
    EXPECT_EQ(loaded.last().value("step"), 0);
    ASSERT_EQ(SandboxRepo::sh("dpkg --configure -a >/dev/null 2>&1; true"), 0);
}

TEST(HXUpgraderSandbox, DestroyedInAPass)
{
    systemAt("tinya=1.0 tinyb=1.0");
    QFile::remove("/keva/etc/edition.json");
    Engine harness;
    ASSERT_TRUE(harness.engine.start());
    ASSERT_TRUE(waitFor([&] { return harness.parked(); }, 60));
    ASSERT_TRUE(harness.engine.aptUpgrade(QString()));
    ASSERT_TRUE(waitFor([&] { return stepOf(harness.engine) == 11; }, 600));
    // Leaving the scope destroys the engine while its worker runs apt; the
    // destructor waits for the worker, which stops after the current package.
}

// The preview runs on the service's worker threads while the engine's own
// worker may be in a pass: it reads, never writes, what the pass uses.
TEST(HXUpgraderSandbox, PreviewBesideAPass)
{
    systemAt("tinya=1.0 tinyb=1.0 version-keva=1.0");
    // The full pass leaves failpre upgradable; it would join this pass.
    SandboxRepo::sh("dpkg --purge --force-remove-reinstreq failpre >/dev/null 2>&1");
    QFile::remove("/keva/etc/edition.json");
    Engine harness;
    TestUpgrader &engine = harness.engine;
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(waitFor([&] { return harness.parked(); }, 60));
    QStringList planned;
    for (const QJsonValue &entry : engine.preview().value("packages").toArray())
        planned << entry.toObject().value("package").toString();
    EXPECT_EQ(planned, (QStringList{"tinya", "tinyb", "version-keva"}));

    std::atomic<bool> passOver{false};
    std::atomic<int> previews{0};
    std::thread previewer([&] {
        while (!passOver) {
            EXPECT_TRUE(engine.preview().contains("pending"));
            ++previews;
        }
    });
    ASSERT_TRUE(engine.aptUpgrade(QString()));
    EXPECT_TRUE(waitFor([&] { return harness.takeEvents().size() == planned.size() && harness.parked(); }, 600));
    passOver = true;
    previewer.join();
    EXPECT_GT(previews, 0);
    QStringList taken;
    for (const Event &event : harness.takeEvents())
        taken << event.package;
    EXPECT_EQ(taken, planned);
    EXPECT_TRUE(engine.preview().value("packages").toArray().isEmpty());
}

TEST(HXUpgraderSandbox, ScheduleStartsAPassOrReportsBusy)
{
    systemAt("tinyc");
    QFile::remove("/keva/etc/edition.json");
    Engine idle;
    Engine busy; // never started: its worker is not parked
    std::atomic<int> idleSignal{-1};
    std::atomic<int> busySignal{-1};
    QObject::connect(&idle.engine, &HXUpgrader::scheduled, &idle.engine, [&](int err) { idleSignal = err; },
                     Qt::DirectConnection);
    QObject::connect(&busy.engine, &HXUpgrader::scheduled, &busy.engine, [&](int err) { busySignal = err; },
                     Qt::DirectConnection);
    ASSERT_TRUE(idle.engine.start());
    ASSERT_TRUE(waitFor([&] { return idle.parked(); }, 60));

    const QDateTime due = QDateTime::currentDateTime().addSecs(60);
    const QJsonObject schedule{{"hours", QJsonArray{due.time().hour()}}, {"mintes", QJsonArray{due.time().minute()}}};
    ASSERT_TRUE(idle.engine.activeSchedule(schedule));
    ASSERT_TRUE(busy.engine.activeSchedule(schedule));
    ASSERT_TRUE(waitFor([&] { return idleSignal != -1 && busySignal != -1; }, 150));
    EXPECT_EQ(idleSignal, 0);
    EXPECT_EQ(busySignal, 9992);
    // The busy engine keeps its schedule with the following moment.
    EXPECT_TRUE(busy.engine.m_scheduleActive);
    EXPECT_GT(busy.engine.m_scheduledNextTime, QDateTime::currentDateTime().addSecs(qint64(23) * 3600));
    // The accepted request ran a pass, which ends parked again.
    ASSERT_TRUE(waitFor([&] { return stepOf(idle.engine) == 99 || !idle.parked(); }, 60));
    ASSERT_TRUE(waitFor([&] { return idle.parked(); }, 600));
}

TEST(HXUpgraderSandbox, TriggersRunForRulesFetchedOverHttps)
{
    systemAt("tinya=1.0 tinyb=1.0");
    publish("special-https.json",
            QJsonObject{{"special", QJsonObject{{"tinya", QJsonObject{{"triggers", "&tinyb"}}},
                                                {"tinyb", QJsonObject{{"triggers", QJsonArray{QJsonObject{
                                                                          {"cmd", "touch"},
                                                                          {"args", QJsonArray{"/tmp/trigger-ran"}}}}}}}}}});
    testtls::TlsSetup tls;
    ASSERT_EQ(tls.setUp(Docs).toStdString(), "");
    ASSERT_EQ(tls.trust(true).toStdString(), "");
    ASSERT_TRUE(YB2File::saveJson("/keva/etc/edition.json", QJsonObject{{"special", tls.good().url("special-https.json")}},
                                  false));

    Engine harness;
    ASSERT_TRUE(harness.engine.start());
    ASSERT_TRUE(waitFor([&] { return harness.parked(); }, 60));
    ASSERT_TRUE(harness.engine.aptUpgrade(QString()));
    ASSERT_TRUE(waitFor([&] { return !harness.parked(); }, 60));
    ASSERT_TRUE(waitFor([&] { return harness.parked(); }, 600));
    EXPECT_EQ(installed("tinya"), "ii 1.1");
    EXPECT_TRUE(QFile::exists("/tmp/trigger-ran"));
}
