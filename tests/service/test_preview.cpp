// The preview of the next pass, asked of the real service in the sandbox: it
// changes nothing, answers during a pass, and the pass that follows it does
// package by package what it said.
#include "helpers/ctlrun.h"
#include "helpers/eventlogrows.h"
#include "helpers/sandboxrepo.h"
#include "helpers/servicesession.h"
#include "helpers/waitfor.h"
#include "yb2core/yb2file.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The comma expression runs SandboxRepo::install() while this file's globals are initialised, so
// before main() and any test body, and then yields true for the bool.
const bool registered = (SandboxRepo::install(), true);
const QString Docs = QStringLiteral("/tmp/sysrenew-repos/docs");
const QString LogRoot = QStringLiteral("/var/lib/sysrenew-test");
// Globals of one file are initialised from top to bottom, so LogRoot has to stay above this line.
// Because the database lies under LogRoot, removing that directory at the start of a test also
// empties the event log.
const QString DbFile = LogRoot + QStringLiteral("/events/kevalog.db");

// Reads the size from the package file on disk. QFileInfo gives 0 for a file that does not exist,
// so a wrong version shows up as a size of 0 in the comparison.
qint64 debSize(const QString &package, const QString &version)
{
    return QFileInfo(SandboxRepo::debFile(package, version)).size();
}

// Every file apt keeps its lists in, with its time of change: a refresh rewrites them.
QMap<QString, qint64> aptLists()
{
    QMap<QString, qint64> files;
    for (QDirIterator it(QStringLiteral("/var/lib/apt/lists"), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        it.next();
        files.insert(it.filePath(), it.fileInfo().lastModified().toMSecsSinceEpoch());
    }
    return files;
}

// Builds one expected package of the preview. The size is that of the candidate, also for a
// package that is skipped, and the reason key exists only on a skip. Objects are compared whole,
// so a reason on an upgrade would fail the test just as a missing one on a skip would.
QJsonObject entry(const char *package, const char *installed, const char *candidate, const char *action)
{
    QJsonObject entry{{"package", package}, {"installed", installed}, {"candidate", candidate}, {"action", action},
                      {"size", debSize(package, candidate)}};
    if (QLatin1String(action) == QLatin1String("skip"))
        entry.insert("reason", "rules");
    return entry;
}

// The packages of the pass in the order it took them: one event-log row each.
QStringList taken(const QList<QJsonObject> &rows, QMap<QString, QString> *levels)
{
    QStringList packages;
    for (const QJsonObject &row : rows) {
        const QString desc = row.value("eventdes").toString();
        if (!desc.startsWith("Upgrade: "))
            continue;
        // "Upgrade: " is nine characters long, so "Upgrade: tinya" leaves "tinya".
        packages << desc.mid(9);
        // A second row for the same package would replace its level here but add its name to the
        // list again, so the comparison with the plan notices it.
        levels->insert(desc.mid(9), row.value("eventlevel").toString());
    }
    return packages;
}

} // namespace

TEST(Preview, ChangesNothingAndMatchesThePassThatFollows)
{
    // Events of earlier tests must be gone, since the test later expects an empty log and then
    // compares its rows with the plan one by one.
    QDir(LogRoot).removeRecursively();
    SandboxRepo::packagesAt("failpre=1.0 tinya=1.0 tinyb=1.0 version-keva=1.0");
    ASSERT_TRUE(QDir().mkpath("/keva/etc") && QDir().mkpath(Docs));
    // The rule gives 1.1 as both ends of its range, which is the very version tinyb would move to.
    // That is why tinyb is expected as a skip for the reason "rules" while the others are
    // upgraded.
    ASSERT_TRUE(YB2File::saveJson(Docs + "/special.json",
                                  QJsonObject{{"special", QJsonObject{{"tinyb", QJsonObject{{"notupdatable", QJsonArray{"1.1~1.1"}}}}}}},
                                  false));
    const QString rulesUrl = QStringLiteral("http://127.0.0.1:%1/docs/special.json").arg(SandboxRepo::instance().port());
    ASSERT_TRUE(YB2File::saveJson("/keva/etc/edition.json", QJsonObject{{"special", rulesUrl}}, false));
    ServiceSession service(QJsonObject{{"kevalog", DbFile}});
    ASSERT_TRUE(service.started);
    const QString queueFile = service.process.etcDir() + "/cache/upgrades.json";

    const QByteArray dpkgBefore = YB2File::readAll("/var/lib/dpkg/status");
    const QMap<QString, qint64> listsBefore = aptLists();
    // Two empty maps would compare equal and prove nothing about a refresh, so there must be lists
    // to begin with.
    ASSERT_FALSE(listsBefore.isEmpty());
    const QJsonObject preview = service.results("upgrade_preview");
    const QJsonArray packages{entry("failpre", "1.0", "1.1", "upgrade"), entry("tinya", "1.0", "1.1", "upgrade"),
                              entry("tinyb", "1.0", "1.1", "skip"),
                              entry("version-keva", "1.0", "2.0", "upgrade")};
    // tinyb is left out because a skipped package is not downloaded. The same three packages make
    // up the pending count of 3.
    const qint64 download = debSize("failpre", "1.1") + debSize("tinya", "1.1") + debSize("version-keva", "2.0");
    // The extra parentheses keep the commas inside the braces from being taken for separate macro
    // arguments.
    EXPECT_EQ(preview, (QJsonObject{{"packages", packages}, {"download", download}, {"pending", 3}}));
    EXPECT_EQ(YB2File::readAll("/var/lib/dpkg/status"), dpkgBefore);
    EXPECT_EQ(aptLists(), listsBefore);
    // Together with the idle service and the empty event log below, this shows that the preview
    // started no pass and queued nothing.
    EXPECT_FALSE(QFile::exists(queueFile));
    EXPECT_FALSE(service.busy());
    EXPECT_TRUE(eventLogRows(DbFile).isEmpty());

    // sysrenewctl passes the answer on as it came, on one line.
    const CtlRun ctl = runCtl({"--etcdir", service.process.etcDir(), "--json", "preview"}, 120000);
    EXPECT_EQ(ctl.status, 0) << ctl.err.toStdString();
    EXPECT_TRUE(ctl.out.endsWith('\n') && ctl.out.count('\n') == 1) << ctl.out.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(ctl.out.toUtf8()).object(), preview);

    // Asked while the pass runs, it answers and leaves the pass alone.
    ASSERT_EQ(service.call("upgrade_upgrade"), (QJsonObject{{"err", 0}}));
    // Counts the previews asked while the service was busy. Without it the test would also succeed
    // if the pass had ended before the first poll.
    int duringPass = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            // Busy is asked first, so the pass may end just before the preview below; the answer
            // must be err 0 in that case too.
            if (!service.busy())
                return true;
            EXPECT_EQ(service.call("upgrade_preview").value("err"), 0);
            ++duringPass;
            return false;
        },
        600));
    EXPECT_GT(duringPass, 0);
    // Rows may arrive a moment after the pass has ended. Three are awaited because three packages
    // are planned, the failing one included.
    ASSERT_TRUE(waitFor([&] { return eventLogRows(DbFile).size() >= 3; }, 30));

    QMap<QString, QString> levels;
    QStringList planned;
    for (const QJsonValue &value : packages) {
        if (value.toObject().value("action") != "skip")
            planned << value.toObject().value("package").toString();
    }
    // Lists are compared in order: failpre, tinya, version-keva. A failure at the first package
    // must therefore not keep the later ones from being taken.
    EXPECT_EQ(taken(eventLogRows(DbFile), &levels), planned);
    for (const QJsonValue &value : packages) {
        const QJsonObject plan = value.toObject();
        const QString package = plan.value("package").toString();
        SCOPED_TRACE(package.toStdString());
        // Skipped by the rules, failed, or upgraded to the very version announced.
        const bool upgraded = levels.value(package) == "Information";
        // For tinya the level is "Information", so "ii 1.1" is expected. failpre has "Error" and
        // tinyb has no level at all, so both must still be at their installed version, "ii 1.0".
        EXPECT_EQ(SandboxRepo::state(package), "ii " + plan.value(upgraded ? "candidate" : "installed").toString());
        // QMap::value() gives an empty string for a package without a row, which is what a skipped
        // package must have.
        EXPECT_EQ(levels.value(package), package == "tinyb" ? "" : package == "failpre" ? "Error" : "Information");
    }

    // What the pass left undone is what the next one would take.
    const QJsonObject after = service.results("upgrade_preview");
    // Indexes 0 and 2 are failpre and tinyb. The failed package is offered again and is the one
    // pending download, while tinyb is still skipped by the rules.
    EXPECT_EQ(after, (QJsonObject{{"packages", QJsonArray{packages.at(0), packages.at(2)}},
                                  {"download", debSize("failpre", "1.1")},
                                  {"pending", 1}}));
}

TEST(Preview, BlockedVersionStaysOutUntilUnblocked)
{
    QDir(LogRoot).removeRecursively();
    // Without this the rules address saved by the test above would still be configured, and tinyb
    // is expected to be upgraded here.
    QFile::remove("/keva/etc/edition.json");
    // Only the two packages below may have a newer version; an earlier test leaves failpre behind.
    SandboxRepo::sh("dpkg --purge failpre >/dev/null 2>&1");
    SandboxRepo::packagesAt("tinya=1.0 tinyb=1.0");
    // A cache directory of its own lets the test lay down blocked.json before the service starts
    // and read it back after the block is lifted.
    QTemporaryDir cache;
    ASSERT_TRUE(cache.isValid());
    const QString blockedFile = cache.filePath("blocked.json");
    const QJsonObject block{{"package", "tinya"},
                            {"version", "1.1"},
                            {"time", "2026-12-16T03:41:07+01:00"},
                            {"check", "test -e /usr/share/doc/tinya"},
                            {"output", ""}};
    ASSERT_TRUE(YB2File::saveJson(blockedFile, QJsonArray{block}, false));
    ServiceSession service(QJsonObject{{"kevalog", DbFile}, {"cachedir", cache.path()}});
    ASSERT_TRUE(service.started);

    EXPECT_EQ(service.results("upgrade_blocked"), (QJsonObject{{"blocked", QJsonArray{block}}}));
    QJsonObject skipped = entry("tinya", "1.0", "1.1", "skip");
    // entry() has put "rules" here for the skip; insert() replaces the value of an existing key.
    skipped.insert("reason", "blocked");
    const QJsonObject upgraded = entry("tinyb", "1.0", "1.1", "upgrade");
    const QJsonArray before = service.results("upgrade_preview").value("packages").toArray();
    EXPECT_EQ(before, (QJsonArray{skipped, upgraded})) << QJsonDocument(before).toJson().toStdString();

    ASSERT_TRUE(service.pass());
    EXPECT_EQ(SandboxRepo::state("tinya"), "ii 1.0");
    EXPECT_EQ(SandboxRepo::state("tinyb"), "ii 1.1");
    // The history is asked twice: with a limit of 1 for the id of one pass, then with that id for
    // its packages.
    const QJsonArray passes = service.results("upgrade_history", QJsonObject{{"limit", 1}}).value("passes").toArray();
    ASSERT_EQ(passes.size(), 1);
    const QJsonObject pass = service.results("upgrade_history", QJsonObject{{"pass", passes.at(0).toObject().value("id")}});
    const QJsonArray rows = pass.value("passes").toArray().at(0).toObject().value("packages").toArray();
    // contains() compares whole objects, so the row must have exactly these keys. Before and after
    // are both 1.0 because a skipped package stays where it was.
    EXPECT_TRUE(rows.contains(QJsonObject{{"package", "tinya"},
                                          {"before", "1.0"},
                                          {"after", "1.0"},
                                          {"outcome", "skipped"},
                                          {"reason", "blocked"},
                                          {"message", "1.1 blocked after it broke the health gate"}}))
        << QJsonDocument(rows).toJson().toStdString();

    // Lifted once: the version is back in the next pass, and the file says so too.
    EXPECT_EQ(service.call("upgrade_unblock", QJsonObject{{"package", ""}}).value("err"), 9995);
    // A name that starts with a dash is turned down with the same code as an empty one. tinyb
    // below is a proper name that merely has no block, and gets 9994 instead.
    EXPECT_EQ(service.call("upgrade_unblock", QJsonObject{{"package", "-rf"}}).value("err"), 9995);
    EXPECT_EQ(service.call("upgrade_unblock", QJsonObject{{"package", "tinyb"}}).value("err"), 9994);
    const CtlRun lifted = runCtl({"--etcdir", service.process.etcDir(), "unblock", "tinya"}, 120000);
    EXPECT_EQ(lifted.status, 0) << lifted.err.toStdString();
    // Repeating the same command shows that the first one really removed the block: ctl now exits
    // with 1 and passes on the service's 9994.
    const CtlRun again = runCtl({"--etcdir", service.process.etcDir(), "unblock", "tinya"}, 120000);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "sysrenewctl: tinya is not blocked (err 9994)\n");
    EXPECT_EQ(YB2File::readJsonArray(blockedFile), QJsonArray());
    EXPECT_EQ(service.results("upgrade_blocked"), (QJsonObject{{"blocked", QJsonArray()}}));
    const QJsonArray after = service.results("upgrade_preview").value("packages").toArray();
    // tinyb reached 1.1 in the pass and has dropped out. tinya is now a plain upgrade without a
    // reason.
    EXPECT_EQ(after, (QJsonArray{entry("tinya", "1.0", "1.1", "upgrade")})) << QJsonDocument(after).toJson().toStdString();
    const CtlRun none = runCtl({"--etcdir", service.process.etcDir(), "blocked"}, 120000);
    EXPECT_EQ(none.out, "No package is blocked.\n");
}
