// What upgrade_progress says of a real pass in the sandbox, polled for its whole
// length: the queued packages dpkg holds at their version, a rate that never
// falls and the pass's end, the health gate's checks between the packages
// included; and what autoremove takes away, with the key on and off.
#include "helpers/sandboxrepo.h"
#include "helpers/servicesession.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// The comma operator drops whatever install() returns, so this initializer exists to run the call
// during static initialization, before the TEST registrations further down.
const bool registered = (SandboxRepo::install(), true);
const QString LogRoot = QStringLiteral("/var/lib/sysrenew-test");
// Built from LogRoot, so it has to stay below it: constants in one file are initialized in order.
// It also lies inside LogRoot, so a test that removes that directory removes the log with it.
const QString DbFile = LogRoot + QStringLiteral("/events/kevalog.db");

std::string text(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

QJsonObject entryOf(const QJsonObject &pass, const QString &package)
{
    // A pass without "packages" gives an empty array, so it ends like a package that is not
    // listed: with an empty object, which a caller can compare against to prove absence.
    for (const QJsonValue &entry : pass.value("packages").toArray()) {
        if (entry.toObject().value("package") == package)
            return entry.toObject();
    }
    return QJsonObject();
}

// Asks for a pass and polls upgrade_progress until the engine has parked after
// it with the pass's summary; every answer in order.
QList<QJsonObject> pollPass(ServiceSession &service)
{
    QList<QJsonObject> answers;
    // A refused request returns an empty list, which callers must check before they use last().
    if (service.call("upgrade_upgrade") != QJsonObject{{"err", 0}})
        return answers;
    QElapsedTimer timer;
    timer.start();
    // Ten minutes at most. On a timeout the answers so far are returned, and callers notice
    // because the final one lacks "last".
    while (timer.elapsed() < 600000) {
        const QJsonObject answer = service.results("upgrade_progress");
        answers.append(answer);
        // State 30 alone would end the polling too early, since the engine may still be parked
        // when the first answers arrive. "last" marks the end, provided no earlier pass has left
        // one; the fresh log and service in each calling test see to that. The answer is appended
        // before this check, so the parked one is the list's last element.
        if (answer.value("state") == 30 && answer.contains("last"))
            break;
        QThread::msleep(20);
    }
    return answers;
}

} // namespace

TEST(PassProgress, ADependencyCountsWhenInstalledAndTheRateNeverFalls)
{
    QDir(LogRoot).removeRecursively();
    QFile::remove("/keva/etc/edition.json");
    SandboxRepo::packagesAt("chaina=1.0 tinya=1.0 zchain=1.0");
    ServiceSession service(QJsonObject{{"kevalog", DbFile}});
    ASSERT_TRUE(service.started);
    EXPECT_FALSE(service.results("upgrade_progress").contains("last")) << "no pass has ended yet";

    const QList<QJsonObject> answers = pollPass(service);
    ASSERT_FALSE(answers.isEmpty());
    const QJsonObject parked = answers.last();
    ASSERT_TRUE(parked.contains("last")) << text(parked);
    EXPECT_EQ(parked.value("state"), 30);
    EXPECT_EQ(parked.value("rate"), 0);

    const QJsonObject pass = service.newestPass();
    const QJsonObject last = parked.value("last").toObject();
    // The summary must agree with the history's record of the same pass. All three packages count
    // as done, even zchain, whose own outcome is "unchanged".
    EXPECT_EQ(last, (QJsonObject{{"pass", pass.value("id")},
                                 {"outcome", "succeeded"},
                                 {"end", pass.value("end")},
                                 {"done", 3},
                                 {"total", 3}}));
    EXPECT_EQ(entryOf(pass, "zchain").value("outcome"), "unchanged") << "chaina's command upgraded it";

    double highest = 0;
    int done = 0;
    // While tinya is below 100, chaina is finished and zchain was installed along with it, so
    // "done" is 2 of 3. Counting finished turns would give 1. A single such answer is enough, as
    // polling only samples the pass.
    bool dependencyCounted = false;
    for (const QJsonObject &answer : answers) {
        // Parked before the worker wakes and after the pass: 0 by definition.
        if (answer.value("state") == 30)
            continue;
        const double rate = answer.value("rate").toDouble();
        EXPECT_GE(rate, highest) << text(answer);
        highest = std::max(highest, rate);
        // Answers without counts are skipped here, but their rate has already been checked against
        // the highest so far.
        if (!answer.contains("done"))
            continue;
        EXPECT_EQ(answer.value("total"), 3) << text(answer);
        EXPECT_EQ(answer.value("pass"), pass.value("id")) << text(answer);
        EXPECT_GE(answer.value("done").toInt(), done) << text(answer);
        done = answer.value("done").toInt();
        // tinya's command runs after chaina's and before zchain's turn.
        if (answer.value("package") == "tinya" && answer.value("packagerate").toInt() < 100)
            dependencyCounted = dependencyCounted || answer.value("done") == 2;
    }
    EXPECT_TRUE(dependencyCounted) << "zchain counts as done once chaina's command has installed it";
    // Parked answers were skipped above, so 100 must have been seen while the pass was still under
    // way.
    EXPECT_EQ(highest, 100);
    EXPECT_EQ(SandboxRepo::state("zchain"), "ii 1.1");
}

TEST(PassProgress, APackageRateHoldsThroughTheHealthGate)
{
    QDir(LogRoot).removeRecursively();
    QFile::remove("/keva/etc/edition.json");
    SandboxRepo::packagesAt("chaina=1.0 tinya=1.0 zchain=1.0");
    // Slow enough that the polls see each check, and the return to installing
    // after it, while the finished package is still the one named.
    ServiceSession service(QJsonObject{{"kevalog", DbFile}, {"healthcheck", QJsonArray{"sleep 0.3"}}});
    // A check of 0.3 seconds spans up to about 15 polls at 20 ms each.
    ASSERT_TRUE(service.started);

    const QList<QJsonObject> answers = pollPass(service);
    ASSERT_FALSE(answers.isEmpty());
    ASSERT_TRUE(answers.last().contains("last")) << text(answers.last());
    EXPECT_EQ(answers.last().value("last").toObject().value("outcome"), "succeeded");

    // These four follow one package at a time. For example, answers of state 11 at 40, 11 at 100,
    // 70 at 100 and 11 at 100 pass: the third sets checked, the fourth shownAfterItsCheck. A rate
    // of 0 in the third would fail.
    QString running;
    int rate = 0;
    bool checked = false;
    bool shownAfterItsCheck = false;
    for (const QJsonObject &answer : answers) {
        const int state = answer.value("state").toInt();
        if ((state != 11 && state != 70) || !answer.contains("package"))
            continue;
        // A new package may start again from 0. Clearing checked keeps its first state 11 answer
        // from passing as one that follows its own check.
        if (answer.value("package").toString() != running) {
            running = answer.value("package").toString();
            rate = 0;
            checked = false;
        }
        EXPECT_GE(answer.value("packagerate").toInt(), rate) << text(answer);
        rate = answer.value("packagerate").toInt();
        checked = checked || state == 70;
        shownAfterItsCheck = shownAfterItsCheck || (checked && state == 11);
    }
    // Both moments where the rate used to fall back to 0 were seen.
    EXPECT_TRUE(shownAfterItsCheck) << "a finished package is still shown after its check";
}

TEST(PassProgress, AnUnneededPackageIsKeptWithAutoremoveOff)
{
    QDir(LogRoot).removeRecursively();
    SandboxRepo::packagesAt("keeper=1.0");
    // apt's autoremove takes only packages marked as automatically installed. Without the mark
    // leftover would stay whatever the key says, and the test would prove nothing.
    ASSERT_EQ(SandboxRepo::sh("apt-mark auto leftover >/dev/null"), 0);
    ServiceSession service(QJsonObject{{"kevalog", DbFile}, {"autoremove", false}});
    ASSERT_TRUE(service.started);
    ASSERT_TRUE(service.pass());
    EXPECT_EQ(SandboxRepo::state("keeper"), "ii 1.1");
    EXPECT_EQ(SandboxRepo::state("leftover"), "ii 1.0") << "neither the repair nor the clean-up ran autoremove";
    EXPECT_EQ(entryOf(service.newestPass(), "leftover"), QJsonObject());

    // leftover is still installed and unneeded here, so the preview is asked just when it would
    // have something to remove were the key on.
    for (const QJsonValue &entry : service.results("upgrade_preview").value("packages").toArray())
        EXPECT_NE(entry.toObject().value("action"), "remove") << text(entry.toObject());
}

TEST(PassProgress, ThePreviewListsWhatAutoremoveWouldRemove)
{
    SandboxRepo::packagesAt("keeper=1.1");
    // Naming a package to apt-get install marks it as manually installed, so the auto mark has to
    // come second.
    ASSERT_EQ(SandboxRepo::sh("apt-get install -y -q leftover=1.0 >/dev/null && apt-mark auto leftover >/dev/null"), 0);
    ServiceSession service;
    ASSERT_TRUE(service.started);
    // Without this flag a preview that lists nothing would pass, because the comparison sits
    // inside the loop.
    bool listed = false;
    for (const QJsonValue &value : service.results("upgrade_preview").value("packages").toArray()) {
        const QJsonObject entry = value.toObject();
        if (entry.value("package") == "leftover") {
            EXPECT_EQ(entry, (QJsonObject{{"package", "leftover"}, {"installed", "1.0"}, {"size", 0}, {"action", "remove"}}));
            listed = true;
        }
    }
    EXPECT_TRUE(listed);
    EXPECT_EQ(SandboxRepo::state("leftover"), "ii 1.0") << "the preview changes nothing";
}

TEST(PassProgress, AnUnneededPackageIsRemovedAndRecordedWithAutoremoveOn)
{
    QDir(LogRoot).removeRecursively();
    SandboxRepo::packagesAt("keeper=1.0");
    ASSERT_EQ(SandboxRepo::sh("apt-mark auto leftover >/dev/null"), 0);
    // No autoremove key is given, so the removal expected below is also what the service does by
    // default.
    ServiceSession service(QJsonObject{{"kevalog", DbFile}});
    ASSERT_TRUE(service.started);
    ASSERT_TRUE(service.pass());
    EXPECT_EQ(SandboxRepo::state("keeper"), "ii 1.1");
    // Compared by inequality, so the test does not depend on how state() describes a package that
    // is gone.
    EXPECT_NE(SandboxRepo::state("leftover"), "ii 1.0");
    const QJsonObject pass = service.newestPass();
    EXPECT_EQ(entryOf(pass, "leftover"), (QJsonObject{{"package", "leftover"},
                                                      {"before", "1.0"},
                                                      {"after", ""},
                                                      {"outcome", "removed"},
                                                      {"message", "apt autoremove"}}))
        << text(pass);
    EXPECT_EQ(pass.value("outcome"), "succeeded") << "a removal is no failure";
}
