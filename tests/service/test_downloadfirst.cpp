// The real service in the sandbox fetches every package of a pass before its
// first package command: a package whose archive the server has lost fails
// alone with reason "download", and so does one whose new dependency's archive
// is lost, untouched; one installed meanwhile by another installer is no
// failure, a local repository needs no download, a server that is down changes
// nothing, a cache without room for the downloads defers the pass, another
// apt's download in the cache is waited for, the download ends with the
// service, and one in several apt runs shows its progress as one.
#include "ctldpkglock.h"
#include "helpers/busypeer.h"
#include "helpers/eventlogrows.h"
#include "helpers/powercut.h"
#include "helpers/sandboxrepo.h"
#include "helpers/servicesession.h"
#include "helpers/waitfor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace {

const bool registered = (SandboxRepo::install(), true);
const QString LogRoot = QStringLiteral("/var/lib/sysrenew-test");
const QString DbFile = LogRoot + QStringLiteral("/events/kevalog.db");
const QString RequestLog = QStringLiteral("/tmp/sysrenew-download-requests");
// Each time apt hands packages to dpkg, the number of requests the server had
// logged by then (one line each) is added here.
const QString InvokeLog = QStringLiteral("/tmp/sysrenew-dpkg-invoked");
const QString InvokeHook = QStringLiteral("/etc/apt/apt.conf.d/99sysrenew-test-invoke");
const QString LostDeb = QStringLiteral("/tmp/sysrenew-lost.deb");
// While it exists, the server holds every request for an archive.
const QString HoldControl = QStringLiteral("/tmp/sysrenew-hold-archives");

// tinya and tinyb at 1.0, nothing in apt's cache, and dpkg's runs counted.
void twoPackagesToUpgrade()
{
    QDir(LogRoot).removeRecursively();
    QFile::remove("/keva/etc/edition.json");
    SandboxRepo::sh("dpkg --purge --force-remove-reinstreq failpost failpre depbreak tinyc chaina >/dev/null 2>&1");
    SandboxRepo::packagesAt("tinya=1.0 tinyb=1.0");
    ASSERT_EQ(SandboxRepo::sh("apt-get clean"), 0);
    QFile::remove(InvokeLog);
    QFile hook(InvokeHook);
    ASSERT_TRUE(hook.open(QIODevice::WriteOnly));
    hook.write(QStringLiteral("DPkg::Pre-Invoke {\"cat %1 2>/dev/null | wc -l >>%2\";};\n")
                   .arg(RequestLog, InvokeLog)
                   .toUtf8());
}

QString installedVersion(const QString &package)
{
    QByteArray output;
    SandboxRepo::sh(QStringLiteral("dpkg-query -W -f '${Version}' ") + package, &output);
    return QString::fromUtf8(output.trimmed());
}

QList<int> invocations()
{
    QFile file(InvokeLog);
    QList<int> counts;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                counts << line.trimmed().toInt();
        }
    }
    return counts;
}

QJsonObject packageOf(const QJsonObject &pass, const QString &package)
{
    for (const QJsonValue &entry : pass.value("packages").toArray()) {
        if (entry.toObject().value("package") == package)
            return entry.toObject();
    }
    return QJsonObject();
}

QList<QJsonObject> rowsSaying(const QString &level, const QString &text)
{
    QList<QJsonObject> found;
    for (const QJsonObject &row : eventLogRows(DbFile)) {
        if (row.value("eventlevel") == level && row.value("eventdes").toString().contains(text))
            found << row;
    }
    return found;
}

// Until HoldControl is removed.
void holdArchiveRequests()
{
    QFile hold(HoldControl);
    ASSERT_TRUE(hold.open(QIODevice::WriteOnly));
    hold.close();
    qputenv("REPO_SERVER_HOLD", HoldControl.toLocal8Bit());
    ASSERT_TRUE(SandboxRepo::instance().serve(0));
}

// "apt-get, pid N" while a program outside the service holds the lock of
// apt's cache.
QString archivesLockHolder()
{
    return CtlDpkgLock({QStringLiteral("/var/cache/apt/archives/lock")}).foreignHolder();
}

class DownloadFirst : public testing::Test
{
protected:
    void TearDown() override
    {
        QFile::remove(HoldControl);
        qunsetenv("REPO_SERVER_HOLD");
        QFile::remove(InvokeHook);
        if (QFile::exists(LostDeb))
            QFile::rename(LostDeb, SandboxRepo::debFile("tinyb", "1.1"));
        EXPECT_TRUE(SandboxRepo::instance().startServer());
    }
};

} // namespace

TEST_F(DownloadFirst, APackageWhoseArchiveIsLostFailsAloneAndNoCommandRunsBeforeTheDownloadEnds)
{
    ASSERT_NO_FATAL_FAILURE(twoPackagesToUpgrade());
    QFile::remove(RequestLog);
    ASSERT_TRUE(SandboxRepo::instance().serve(50, RequestLog));
    ASSERT_TRUE(QFile::rename(SandboxRepo::debFile("tinyb", "1.1"), LostDeb));
    ServiceSession service(QJsonObject{{"kevalog", DbFile}});
    ASSERT_TRUE(service.started);
    ASSERT_TRUE(service.pass());

    EXPECT_EQ(installedVersion("tinya"), "1.1");
    EXPECT_EQ(installedVersion("tinyb"), "1.0");
    const QJsonObject pass = service.newestPass();
    EXPECT_EQ(packageOf(pass, "tinya").value("outcome"), "upgraded") << QJsonDocument(pass).toJson().constData();
    const QJsonObject lost = packageOf(pass, "tinyb");
    EXPECT_EQ(lost.value("outcome"), "failed");
    EXPECT_EQ(lost.value("reason"), "download");
    EXPECT_EQ(lost.value("message"), "Download of tinyb_1.1_all.deb failed: 404 File not found");
    EXPECT_EQ(lost.value("before"), "1.0");
    EXPECT_EQ(rowsSaying("Error", "tinyb").size(), 1);
    EXPECT_EQ(rowsSaying("Information", "tinya").size(), 1);

    // Every archive was asked for before dpkg first ran for a package command:
    // each run of dpkg after the first request for an archive (the repair's
    // ran before) came after the last one.
    QFile log(RequestLog);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> requests = log.readAll().split('\n');
    int firstArchive = -1;
    int lastArchive = -1;
    for (int line = 0; line < requests.size(); ++line) {
        if (!requests.at(line).contains(".deb"))
            continue;
        firstArchive = firstArchive < 0 ? line : firstArchive;
        lastArchive = line;
    }
    ASSERT_GE(firstArchive, 0) << log.fileName().toStdString();
    int commands = 0;
    for (const int logged : invocations()) {
        if (logged <= firstArchive)
            continue;
        ++commands;
        EXPECT_GT(logged, lastArchive) << "dpkg ran while archives were still being fetched";
    }
    EXPECT_GE(commands, 1);
}

// chaina 1.1 needs zchain 1.1, which is not installed: its archive is part of
// chaina's plan. When it cannot be fetched, chaina's command would fetch it
// again and, failing, leave chaina unpacked without it. chaina fails for the
// download instead, untouched, and the others go on.
TEST_F(DownloadFirst, APackageWhoseNewDependencyIsLostFailsUntouched)
{
    ASSERT_NO_FATAL_FAILURE(twoPackagesToUpgrade());
    SandboxRepo::sh("dpkg --purge zchain >/dev/null 2>&1");
    SandboxRepo::packagesAt("chaina=1.0");
    ASSERT_TRUE(SandboxRepo::instance().serve(50));
    ASSERT_TRUE(QFile::rename(SandboxRepo::debFile("zchain", "1.1"), LostDeb));
    ServiceSession service(QJsonObject{{"kevalog", DbFile}});
    const bool passed = service.started && service.pass();
    ASSERT_TRUE(QFile::rename(LostDeb, SandboxRepo::debFile("zchain", "1.1")));
    ASSERT_TRUE(passed);

    EXPECT_EQ(SandboxRepo::state("chaina"), "ii 1.0");
    EXPECT_FALSE(SandboxRepo::state("zchain").contains("1.1")) << SandboxRepo::state("zchain").toStdString();
    EXPECT_EQ(installedVersion("tinya"), "1.1");
    EXPECT_EQ(installedVersion("tinyb"), "1.1");
    const QJsonObject pass = service.newestPass();
    const QJsonObject chaina = packageOf(pass, "chaina");
    EXPECT_EQ(chaina.value("outcome"), "failed") << QJsonDocument(pass).toJson().constData();
    EXPECT_EQ(chaina.value("reason"), "download");
    EXPECT_EQ(chaina.value("message"), "Download of zchain_1.1_all.deb failed: 404 File not found");
    EXPECT_EQ(pass.value("outcome"), "partial");
}

// zchain's archive is missing while the pass fetches; before zchain's turn the
// appliance's other installer (the pass waits for it) installs zchain 1.1 from
// a mirror that has it. At its turn zchain is at its version: no failure.
TEST_F(DownloadFirst, APackageAnotherInstallerBroughtInIsNotReportedFailed)
{
    ASSERT_NO_FATAL_FAILURE(twoPackagesToUpgrade());
    SandboxRepo::packagesAt("zchain=1.0");
    QFile::remove(RequestLog);
    ASSERT_TRUE(SandboxRepo::instance().serve(50, RequestLog));
    const QString archive = SandboxRepo::debFile("zchain", "1.1");
    ASSERT_TRUE(QFile::rename(archive, LostDeb));
    QTemporaryDir dir;
    const QString peerSocket = dir.filePath(QStringLiteral("peer.sock"));
    ServiceSession service(QJsonObject{{"kevalog", DbFile}, {"anotherlisten", peerSocket}});
    ASSERT_TRUE(service.started);
    ASSERT_EQ(service.call("upgrade_upgrade"), (QJsonObject{{"err", 0}}));

    const bool refused = waitFor(
        [] {
            QFile log(RequestLog);
            return log.open(QIODevice::ReadOnly) && log.readAll().contains("zchain_1.1_all.deb");
        },
        120);
    BusyPeer peer(peerSocket);
    const bool waiting = refused && peer.listening()
        && waitFor([&] { return service.results("installer_executing").value("step") == 60; }, 120);
    ASSERT_TRUE(QFile::rename(LostDeb, archive));
    ASSERT_TRUE(waiting) << "the pass did not wait for the other installer";
    ASSERT_EQ(SandboxRepo::sh("dpkg -i " + archive + " >/dev/null"), 0);
    peer.stop();
    ASSERT_TRUE(waitFor([&] { return !service.busy(); }, 600));

    EXPECT_EQ(installedVersion("tinya"), "1.1");
    EXPECT_EQ(installedVersion("zchain"), "1.1");
    const QJsonObject pass = service.newestPass();
    EXPECT_EQ(packageOf(pass, "zchain").value("outcome"), "unchanged") << QJsonDocument(pass).toJson().constData();
    EXPECT_EQ(pass.value("outcome"), "succeeded");
    EXPECT_TRUE(rowsSaying("Error", "zchain").isEmpty());
}

// A repository on this machine: apt reads its archives where they are and
// copies none into its cache, which is no failed download.
TEST_F(DownloadFirst, ALocalRepositoryNeedsNoDownload)
{
    ASSERT_NO_FATAL_FAILURE(twoPackagesToUpgrade());
    const QString repo = QFileInfo(SandboxRepo::debFile("tinya", "1.1")).dir().absolutePath().section('/', 0, -2);
    ASSERT_EQ(SandboxRepo::sh(QStringLiteral("echo 'deb [trusted=yes] file:%1 ./' "
                                             ">/etc/apt/sources.list.d/sysrenew-test.list && apt-get update -q >/dev/null")
                                  .arg(repo)),
              0);
    ServiceSession service(QJsonObject{{"kevalog", DbFile}});
    ASSERT_TRUE(service.started);
    ASSERT_TRUE(service.pass());

    EXPECT_EQ(installedVersion("tinya"), "1.1");
    EXPECT_EQ(installedVersion("tinyb"), "1.1");
    EXPECT_EQ(service.newestPass().value("outcome"), "succeeded");
}

TEST_F(DownloadFirst, ARepositoryThatIsDownChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(twoPackagesToUpgrade());
    SandboxRepo::instance().stopServer();
    ServiceSession service(QJsonObject{{"kevalog", DbFile}});
    ASSERT_TRUE(service.started);
    ASSERT_TRUE(service.pass());

    EXPECT_EQ(installedVersion("tinya"), "1.0");
    EXPECT_EQ(installedVersion("tinyb"), "1.0");
    EXPECT_TRUE(invocations().isEmpty()) << "dpkg ran";
    const QJsonObject pass = service.newestPass();
    for (const char *package : {"tinya", "tinyb"}) {
        const QJsonObject entry = packageOf(pass, package);
        EXPECT_EQ(entry.value("outcome"), "failed") << package;
        EXPECT_EQ(entry.value("reason"), "download") << package;
    }
}

TEST_F(DownloadFirst, ACacheWithoutRoomDefersThePassOnce)
{
    ASSERT_NO_FATAL_FAILURE(twoPackagesToUpgrade());
    // The filler sits in a directory of its own, which the repair's "apt clean"
    // leaves alone; the packages are larger than what is left.
    ASSERT_EQ(SandboxRepo::sh("mount -t tmpfs -o size=8k tmpfs /var/cache/apt/archives && mkdir "
                              "/var/cache/apt/archives/partial /var/cache/apt/archives/full && { dd if=/dev/zero "
                              "of=/var/cache/apt/archives/full/filler bs=1k count=64 2>/dev/null; true; }"),
              0);
    ServiceSession service(QJsonObject{{"kevalog", DbFile}, {"spacemargin", 0}});
    const bool passed = service.started && service.pass();
    EXPECT_EQ(SandboxRepo::sh("umount /var/cache/apt/archives"), 0);
    ASSERT_TRUE(passed);

    EXPECT_EQ(installedVersion("tinya"), "1.0");
    EXPECT_EQ(installedVersion("tinyb"), "1.0");
    EXPECT_TRUE(invocations().isEmpty()) << "dpkg ran";
    EXPECT_EQ(service.newestPass().value("outcome"), "deferred");
    EXPECT_EQ(rowsSaying("Warning", "Upgrade deferred: disk space").size(), 1);
    EXPECT_TRUE(rowsSaying("Error", "tiny").isEmpty());
}

// apt's daily download, say: it holds the lock of apt's cache, and its command
// line is "apt-get ...". The pass leaves that lock where it is and waits for
// it before it repairs and downloads.
TEST_F(DownloadFirst, AnotherAptsDownloadIsWaitedFor)
{
    ASSERT_NO_FATAL_FAILURE(twoPackagesToUpgrade());
    ASSERT_NO_FATAL_FAILURE(holdArchiveRequests());
    ASSERT_EQ(SandboxRepo::sh("apt-get update -q >/dev/null"), 0);
    QProcess other;
    other.setProcessChannelMode(QProcess::MergedChannels);
    // The sandbox's apt gives a silent server 10 s; this one must outwait the pass.
    other.start("apt-get", {"--download-only", "-y", "-q", "-o", "Acquire::http::Timeout=600", "install", "tinya=1.1"});
    const QString otherApt = QStringLiteral("apt-get, pid %1").arg(other.processId());
    if (!waitFor([&] { return archivesLockHolder() == otherApt; }, 60)) {
        other.waitForFinished(1000);
        FAIL() << "the other apt took no lock: " << other.readAll().constData();
    }
    ServiceSession service(QJsonObject{{"kevalog", DbFile}});
    ASSERT_TRUE(service.started);
    ASSERT_EQ(service.call("upgrade_upgrade"), (QJsonObject{{"err", 0}}));

    std::this_thread::sleep_for(std::chrono::seconds(10));
    const QString holder = archivesLockHolder();
    const QJsonObject meanwhile = service.results("upgrade_progress");
    const QString during = installedVersion("tinya");
    QFile::remove(HoldControl);
    ASSERT_TRUE(other.waitForFinished(60000));
    EXPECT_EQ(other.exitCode(), 0) << other.readAll().constData();
    EXPECT_EQ(holder, otherApt) << "the pass took the other apt's lock";
    EXPECT_EQ(meanwhile.value("state"), 60) << QJsonDocument(meanwhile).toJson(QJsonDocument::Compact).constData();
    EXPECT_EQ(during, "1.0");

    ASSERT_TRUE(waitFor([&] { return !service.busy(); }, 600));
    EXPECT_EQ(installedVersion("tinya"), "1.1");
    EXPECT_EQ(installedVersion("tinyb"), "1.1");
    EXPECT_EQ(service.newestPass().value("outcome"), "succeeded");
    EXPECT_TRUE(rowsSaying("Error", "tiny").isEmpty());
}

// The download is the one stage of a pass that is safe to cut short. Left
// behind by a stop, or by a kill once systemd's patience ends, it would go on
// unobserved, and the next start's repair would take its lock for a stale one
// and start a second download beside it.
TEST_F(DownloadFirst, TheDownloadEndsWithTheService)
{
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        ASSERT_NO_FATAL_FAILURE(twoPackagesToUpgrade());
        ASSERT_NO_FATAL_FAILURE(holdArchiveRequests());
        ServiceSession service(QJsonObject{{"kevalog", DbFile}});
        ASSERT_TRUE(service.started);
        ASSERT_EQ(service.call("upgrade_upgrade"), (QJsonObject{{"err", 0}}));
        const pid_t root = pid_t(service.process.pid());
        ASSERT_TRUE(waitFor(
            [root] {
                for (const ProcessInfo &process : descendantsOf(root)) {
                    if (process.arguments.contains("--download-only"))
                        return true;
                }
                return false;
            },
            120));

        service.process.signal(signal);
        service.process.waitForExit(10000);
        EXPECT_TRUE(waitFor([] { return SandboxRepo::sh("pgrep -f 'download-onl[y]' >/dev/null") != 0; }, 10))
            << "the download outlived the service";
        QFile::remove(HoldControl);
        SandboxRepo::sh("pkill -KILL -f 'download-onl[y]'");
        EXPECT_EQ(installedVersion("tinya"), "1.0");
        EXPECT_EQ(installedVersion("tinyb"), "1.0");
        EXPECT_TRUE(invocations().isEmpty()) << "dpkg ran";
    }
}

// depbreak cannot be installed, so apt plans no download of all three together,
// and tinya and tinyb are fetched one apt run each. The download's percentage
// is of the whole, not of each run starting again at 0, and the package it
// shows is one being fetched, never the one the pass before failed on.
TEST_F(DownloadFirst, ADownloadInSeveralRunsCountsEachAsItsShare)
{
    ASSERT_NO_FATAL_FAILURE(twoPackagesToUpgrade());
    SandboxRepo::packagesAt("tinya=1.1 tinyb=1.1 depbreak=1.0");
    ServiceSession service(QJsonObject{{"kevalog", DbFile}});
    ASSERT_TRUE(service.started);
    ASSERT_TRUE(service.pass());
    ASSERT_EQ(service.newestPass().value("outcome"), "failed");
    SandboxRepo::packagesAt("tinya=1.0 tinyb=1.0");
    ASSERT_EQ(SandboxRepo::sh("apt-get clean"), 0);
    // Slow enough that each run is seen while it waits.
    ASSERT_TRUE(SandboxRepo::instance().serve(1500));
    ASSERT_EQ(service.call("upgrade_upgrade"), (QJsonObject{{"err", 0}}));
    QList<QJsonObject> downloading;
    ASSERT_TRUE(waitFor(
        [&] {
            const QJsonObject answer = service.results("upgrade_progress");
            if (answer.value("state") == 112)
                downloading << answer;
            return answer.value("state") == 30 && answer.contains("last");
        },
        300));

    // The download is the first tenth of the pass's rate.
    ASSERT_FALSE(downloading.isEmpty());
    double highest = 0;
    for (const QJsonObject &answer : std::as_const(downloading)) {
        const double rate = answer.value("rate").toDouble();
        EXPECT_GE(rate, highest) << QJsonDocument(answer).toJson(QJsonDocument::Compact).constData();
        highest = std::max(highest, rate);
        EXPECT_NE(answer.value("package").toString().toStdString(), "depbreak");
    }
    EXPECT_GE(highest, 5) << "the second run counts from where the first ended";
    EXPECT_EQ(installedVersion("tinya"), "1.1");
    EXPECT_EQ(installedVersion("tinyb"), "1.1");
    EXPECT_EQ(installedVersion("depbreak"), "1.0");
}
