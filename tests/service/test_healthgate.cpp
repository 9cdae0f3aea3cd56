// The health gate around real passes in the sandbox: packages whose new version
// breaks a health check go back to their old version (downloaded again, or
// rebuilt from the installed files with an edited conffile), a new dependency
// goes with them, their versions stay blocked until a fixed one appears; two
// packages broken only together: the second goes back; a breakage that shows
// late rolls the whole pass back; a check failing already
// before the pass rolls nothing back; a hanging check counts as failed; and
// upgrade_rollback undoes a good pass.
#include "helpers/eventlogrows.h"
#include "helpers/sandboxrepo.h"
#include "helpers/servicesession.h"
#include "helpers/waitfor.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <memory>

#include <gtest/gtest.h>

namespace {

const bool registered = (SandboxRepo::install(), true);
const QString Repos = QStringLiteral("/tmp/sysrenew-repos");
const QString Debs = QStringLiteral("/tmp/healthgate-debs");
const QString LogRoot = QStringLiteral("/var/lib/sysrenew-test");
const QString DbFile = LogRoot + QStringLiteral("/events/kevalog.db");
const QString Conffile = QStringLiteral("/etc/sysrenew-test/hconf.conf");
// A version is broken when its file says BROKEN, and two versions are broken
// together when both say HALF.
const QString Healthy = QStringLiteral("! grep -rqs BROKEN /usr/share/sysrenew-test/ && "
                                       "[ \"$(grep -rls HALF /usr/share/sysrenew-test/ | wc -l)\" -lt 2 ]");
const QStringList Packages = {"hgood", "hbad", "hconf", "hpull", "hnewdep", "hx", "hy"};

// deb NAME VERSION MARK [DEPENDS]: a tiny package whose file holds its name,
// version and mark; hconf has a conffile too.
void buildDebs()
{
    const QString script = QStringLiteral(R"(set -eu
out=%1; mkdir -p "$out"; cd "$out"
deb() {
    root=$(mktemp -d); mkdir -p "$root/DEBIAN" "$root/usr/share/sysrenew-test"
    echo "$1 $2 $3" >"$root/usr/share/sysrenew-test/$1"
    if [ "$1" = hconf ]; then
        mkdir -p "$root/etc/sysrenew-test"; echo "# hconf $2" >"$root/etc/sysrenew-test/hconf.conf"
        echo /etc/sysrenew-test/hconf.conf >"$root/DEBIAN/conffiles"
    fi
    { echo "Package: $1"; echo "Version: $2"; echo "Architecture: all"
      [ -z "${4:-}" ] || echo "Depends: $4"
      echo "Maintainer: sysrenew tests <tests@sysrenew.invalid>"; echo "Description: health gate test package $1"
    } >"$root/DEBIAN/control"
    dpkg-deb --root-owner-group -Zgzip --build "$root" "${1}_${2}_all.deb" >/dev/null; rm -rf "$root"
}
for p in hgood hbad hconf hpull hx hy; do deb $p 1.0 ok; done
deb hgood 1.1 ok; deb hbad 1.1 BROKEN; deb hbad 1.2 ok; deb hconf 1.1 BROKEN
deb hnewdep 1.0 ok; deb hpull 1.1 BROKEN hnewdep; deb hx 1.1 HALF; deb hy 1.1 HALF
)")
                               .arg(Debs);
    ASSERT_EQ(SandboxRepo::sh(script), 0);
}

// A repository of the given files of Debs, served beside the full one.
void repoOf(const QString &name, const QStringList &files)
{
    QString command = QStringLiteral(SYSRENEW_SOURCE_DIR "/tests/sandbox/make-repo");
    for (const QString &file : files)
        command += QStringLiteral(" --add %1/%2_all.deb").arg(Debs, file);
    ASSERT_EQ(SandboxRepo::sh(command + QLatin1Char(' ') + Repos + QLatin1Char('/') + name + QStringLiteral(" >/dev/null")), 0);
}

void useRepo(const QString &name)
{
    ASSERT_EQ(SandboxRepo::sh(QStringLiteral(SYSRENEW_SOURCE_DIR "/tests/sandbox/use-repo %1 %2 && apt-get update -q >/dev/null")
                                  .arg(SandboxRepo::instance().port())
                                  .arg(name)),
              0);
}

// "ii 1.0", or what dpkg says of a package that is not installed.
QString stateOf(const QString &package)
{
    QByteArray output;
    SandboxRepo::sh(QStringLiteral("dpkg-query -W -f='${db:Status-Abbrev}${Version}' %1 2>/dev/null").arg(package),
                    &output);
    return QString::fromUtf8(output).simplified();
}

class HealthGateTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        buildDebs();
        repoOf("health-old", {"hgood_1.0", "hbad_1.0", "hconf_1.0", "hpull_1.0", "hx_1.0", "hy_1.0"});
        repoOf("health-new", {"hgood_1.1", "hbad_1.0", "hbad_1.1", "hconf_1.1", "hpull_1.1", "hnewdep_1.0", "hx_1.1", "hy_1.1"});
        repoOf("health-fixed", {"hgood_1.1", "hbad_1.1", "hbad_1.2", "hconf_1.1", "hpull_1.1", "hnewdep_1.0"});
    }

    // Only these test packages installed, at 1.0, and the new versions offered.
    void installOld(const QString &packages)
    {
        SandboxRepo::sh(QStringLiteral("dpkg --purge ") + Packages.join(QLatin1Char(' ')) + QStringLiteral(" >/dev/null 2>&1"));
        useRepo(QStringLiteral("health-old"));
        SandboxRepo::packagesAt(packages);
        useRepo(QStringLiteral("health-new"));
        QDir(LogRoot).removeRecursively();
        QFile::remove("/keva/etc/edition.json");
    }

    std::unique_ptr<ServiceSession> serviceChecking(const QStringList &checks, int timeout = 60)
    {
        auto service = std::make_unique<ServiceSession>(QJsonObject{{"kevalog", DbFile},
                                                                    {"healthcheck", QJsonArray::fromStringList(checks)},
                                                                    {"healthtimeout", timeout}});
        EXPECT_TRUE(service->started);
        return service;
    }

    static QJsonObject entryOf(const QJsonObject &pass, const QString &package, const QString &outcome)
    {
        for (const QJsonValue &entry : pass.value("packages").toArray()) {
            if (entry.toObject().value("package") == package && entry.toObject().value("outcome") == outcome)
                return entry.toObject();
        }
        return QJsonObject();
    }

    // Sorted: the order of a package and its new dependency is apt's.
    static QStringList eventsOf(const QString &level)
    {
        QStringList events;
        for (const QJsonObject &row : eventLogRows(DbFile)) {
            if (row.value("eventlevel") == level)
                events.append(row.value("eventdes").toString());
        }
        events.sort();
        return events;
    }

    static QString keptDir(ServiceSession &service) { return service.process.etcDir() + QStringLiteral("/cache/kept"); }
};

} // namespace

TEST_F(HealthGateTest, BrokenPackagesGoBackAndStayBlockedUntilAFixedVersionAppears)
{
    installOld(QStringLiteral("hgood=1.0 hbad=1.0 hconf=1.0 hpull=1.0"));
    ASSERT_EQ(SandboxRepo::sh(QStringLiteral("echo 'edited by the admin' >>") + Conffile), 0);
    auto service = serviceChecking({Healthy});
    ASSERT_TRUE(service->pass());

    EXPECT_EQ(stateOf("hgood"), "ii 1.1");
    EXPECT_EQ(stateOf("hbad"), "ii 1.0");
    EXPECT_EQ(stateOf("hconf"), "ii 1.0");
    EXPECT_EQ(stateOf("hpull"), "ii 1.0");
    EXPECT_EQ(stateOf("hnewdep"), "");
    QByteArray conffile;
    SandboxRepo::sh(QStringLiteral("cat ") + Conffile, &conffile);
    EXPECT_EQ(conffile, "# hconf 1.0\nedited by the admin\n");

    // hbad 1.0 is still offered and was downloaded; hconf 1.0 is not, and was
    // rebuilt from what was installed.
    const QStringList passes = QDir(keptDir(*service)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(passes.size(), 1);
    const QDir kept(keptDir(*service) + QLatin1Char('/') + passes.first());
    QFile downloaded(kept.filePath("hbad_1.0.deb"));
    QFile original(Debs + QStringLiteral("/hbad_1.0_all.deb"));
    ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly));
    EXPECT_EQ(downloaded.readAll(), original.readAll());
    QByteArray repacked;
    EXPECT_EQ(SandboxRepo::sh(QStringLiteral("dpkg-deb -f ") + kept.filePath("hconf_1.0.deb") + QStringLiteral(" Version"),
                              &repacked),
              0);
    EXPECT_EQ(repacked.trimmed(), "1.0");

    const QJsonObject pass = service->newestPass();
    EXPECT_EQ(pass.value("outcome"), "partial") << QJsonDocument(pass).toJson().constData();
    for (const QString package : {"hbad", "hconf", "hpull"}) {
        const QJsonObject failed = entryOf(pass, package, "failed");
        EXPECT_EQ(failed.value("reason"), "health") << package.toStdString();
        EXPECT_TRUE(failed.value("message").toString().contains("grep -rqs BROKEN"));
        EXPECT_EQ(entryOf(pass, package, "rolledback").value("reason"), "health") << package.toStdString();
    }
    EXPECT_EQ(entryOf(pass, "hnewdep", "rolledback").value("after"), "");
    EXPECT_EQ(eventsOf("Warning"), QStringList({"Rollback: hbad", "Rollback: hconf", "Rollback: hnewdep", "Rollback: hpull"}));
    EXPECT_TRUE(eventsOf("Error").contains("Upgrade: hbad"));
    EXPECT_TRUE(eventsOf("Information").contains("Upgrade: hgood"));

    const QJsonArray blocked = QJsonDocument::fromJson([&] {
                                   QFile file(service->process.etcDir() + QStringLiteral("/cache/blocked.json"));
                                   return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                               }())
                                   .array();
    ASSERT_EQ(blocked.size(), 3) << QJsonDocument(blocked).toJson().constData();
    EXPECT_EQ(blocked.at(0).toObject().value("package"), "hbad");
    EXPECT_EQ(blocked.at(0).toObject().value("version"), "1.1");

    // The blocked versions stay out of the next pass.
    ASSERT_TRUE(service->pass());
    EXPECT_EQ(stateOf("hbad"), "ii 1.0");
    EXPECT_EQ(entryOf(service->newestPass(), "hbad", "skipped").value("reason"), "blocked");

    // A newer version of a blocked package is tried again.
    useRepo(QStringLiteral("health-fixed"));
    ASSERT_TRUE(service->pass());
    EXPECT_EQ(stateOf("hbad"), "ii 1.2");
    EXPECT_EQ(stateOf("hconf"), "ii 1.0");
}

// Each package command is gated: the second of two packages broken only
// together is the one that breaks the gate, and only it goes back.
TEST_F(HealthGateTest, TheSecondOfTwoPackagesBrokenOnlyTogetherGoesBack)
{
    installOld(QStringLiteral("hx=1.0 hy=1.0 hgood=1.0"));
    auto service = serviceChecking({Healthy});
    ASSERT_TRUE(service->pass());
    EXPECT_EQ(stateOf("hx"), "ii 1.1");
    EXPECT_EQ(stateOf("hy"), "ii 1.0");
    EXPECT_EQ(stateOf("hgood"), "ii 1.1");
    const QJsonObject pass = service->newestPass();
    EXPECT_EQ(pass.value("outcome"), "partial") << QJsonDocument(pass).toJson().constData();
    EXPECT_EQ(entryOf(pass, "hy", "rolledback").value("reason"), "health");
    EXPECT_EQ(eventsOf("Warning"), QStringList{"Rollback: hy"});
}

// A breakage that shows only a while after its package's command, like a
// service that fails some time after its start: the check passes at its first
// look at hx 1.1 and fails from the second on, which is the gate after the
// last package. The whole pass goes back and its versions are blocked.
TEST_F(HealthGateTest, GateAfterTheLastPackageRollsTheWholePassBack)
{
    installOld(QStringLiteral("hx=1.0 hgood=1.0"));
    auto service = serviceChecking({QStringLiteral(
        "grep -qs HALF /usr/share/sysrenew-test/hx || exit 0; [ ! -e /run/hx-seen ] || exit 1; touch /run/hx-seen")});
    ASSERT_TRUE(service->pass());
    EXPECT_EQ(stateOf("hx"), "ii 1.0");
    EXPECT_EQ(stateOf("hgood"), "ii 1.0");
    const QJsonObject pass = service->newestPass();
    EXPECT_EQ(pass.value("outcome"), "rolledback") << QJsonDocument(pass).toJson().constData();
    EXPECT_EQ(entryOf(pass, "hx", "rolledback").value("reason"), "health");
    EXPECT_EQ(eventsOf("Warning"), QStringList({"Rollback: hgood", "Rollback: hx"}));
    QFile blocked(service->process.etcDir() + QStringLiteral("/cache/blocked.json"));
    ASSERT_TRUE(blocked.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(blocked.readAll()).array().size(), 2);
}

TEST_F(HealthGateTest, CheckFailingBeforeThePassRollsNothingBack)
{
    installOld(QStringLiteral("hbad=1.0"));
    auto service = serviceChecking({Healthy + QStringLiteral(" && test -e /nonexistent")});
    ASSERT_TRUE(service->pass());
    EXPECT_EQ(stateOf("hbad"), "ii 1.1");
    EXPECT_EQ(service->newestPass().value("outcome"), "succeeded");
    EXPECT_TRUE(eventsOf("Warning").filter("Rollback").isEmpty());
    EXPECT_EQ(eventsOf("Warning").filter("Health check failing before the pass").size(), 1);
}

TEST_F(HealthGateTest, HangingCheckIsKilledAtItsLimitAndCountsAsFailed)
{
    installOld(QStringLiteral("hbad=1.0"));
    auto service = serviceChecking({QStringLiteral("if grep -rqs BROKEN /usr/share/sysrenew-test/; then sleep 600; fi")}, 2);
    ASSERT_TRUE(service->pass());
    EXPECT_EQ(stateOf("hbad"), "ii 1.0");
    EXPECT_TRUE(entryOf(service->newestPass(), "hbad", "failed").value("message").toString().contains("killed after 2 s"));
}

TEST_F(HealthGateTest, UndoPutsEveryPackageOfAGoodPassBack)
{
    installOld(QStringLiteral("hgood=1.0 hpull=1.0"));
    useRepo(QStringLiteral("health-fixed"));
    auto service = serviceChecking({QStringLiteral("true")});
    EXPECT_EQ(service->call("upgrade_rollback"), QJsonObject({{"err", 9994}}));
    ASSERT_TRUE(service->pass());
    ASSERT_EQ(stateOf("hpull"), "ii 1.1");
    ASSERT_EQ(stateOf("hnewdep"), "ii 1.0");
    ASSERT_EQ(service->call("upgrade_rollback"), QJsonObject({{"err", 0}}));
    ASSERT_TRUE(waitFor([&] { return service->newestPass().value("trigger") == "undo" && !service->busy(); }, 600));
    EXPECT_EQ(stateOf("hgood"), "ii 1.0");
    EXPECT_EQ(stateOf("hpull"), "ii 1.0");
    EXPECT_EQ(stateOf("hnewdep"), "");
    EXPECT_EQ(service->newestPass().value("outcome"), "rolledback");
    EXPECT_EQ(eventsOf("Warning"), QStringList({"Rollback: hgood", "Rollback: hnewdep", "Rollback: hpull"}));
    // That pass is undone: nothing is left to put back.
    EXPECT_EQ(service->call("upgrade_rollback"), QJsonObject({{"err", 9994}}));
}
