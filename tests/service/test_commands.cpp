// The commands end to end: the real service in the sandbox, spoken to over its
// socket by a client that frames datagrams itself.
#include "helpers/busypeer.h"
#include "helpers/sandboxrepo.h"
#include "helpers/schedulesearch.h"
#include "helpers/waitfor.h"
#include "helpers/servicesession.h"
#include "yb2core/yb2file.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Each test puts the sandbox's packages and files into a known state, starts a service session and
// compares the JSON answers it gets over the socket. Some tests also read or write the files the
// service works with, so an answer is checked against the disk as well as against the protocol.
// The package set and the paths under /keva/etc outlive a test, which is why a test sets up or
// removes what it depends on before starting its session. The initialiser below uses the comma
// operator to run SandboxRepo::install() during static initialisation, before a test body runs.
const bool registered = (SandboxRepo::install(), true);
const QString ScheduleFile = QStringLiteral("/keva/etc/installer/schedule.json");

// Compact form keeps an object on one line, so it fits in a trace message.
QString json(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

// Covers answers that need no upgrade pass: first the refused calls, then queries on an idle
// service. Most comparisons take the whole object, so an extra key fails them too.
TEST(Commands, ParametersAndQueries)
{
    SandboxRepo::packagesAt("tinya=1.0 version-keva=1.0 leftrc");
    // Removing without purging leaves the package's configuration files, so dpkg still knows
    // leftrc although it is not installed. The table below expects installer_installed to answer
    // 9994 for it.
    ASSERT_EQ(SandboxRepo::sh("dpkg -r leftrc >/dev/null"), 0);
    ServiceSession service;
    ASSERT_TRUE(service.started);

    const struct
    {
        const char *cmd;
        QJsonValue params; // undefined: no "params"
        int err;
    } errors[] = {
        {"installer_debinfo", QJsonValue(QJsonValue::Undefined), 9995},
        {"installer_installed", QJsonValue(QJsonValue::Undefined), 9995},
        {"upgrade_checkupdate", QJsonValue(QJsonValue::Undefined), 9995},
        {"installer_cancel", QJsonValue(QJsonValue::Undefined), 9995},
        {"installer_debinfo", QJsonObject{{"package", "  "}}, 9995},
        {"installer_debinfo", QJsonObject{{"package", 12}}, 9994},
        {"installer_debinfo", QJsonObject{{"package", "nosuchpackage"}}, 9994},
        {"installer_debinfo", QJsonObject{{"package", "-oDir::Bin::dpkg=/bin/true"}}, 9994},
        {"installer_installed", QJsonObject{{"package", " tinya "}}, 9994},
        {"installer_installed", QJsonObject{{"package", "leftrc"}}, 9994},
        {"installer_installed", QJsonObject{{"package", "?true"}}, 9994},
        {"installer_cancel", QJsonObject{{"package", 5}}, 9995},
        {"upgrade_checkupdate", QJsonObject{{"url", 5}}, 9995},
        {"installer_debinfo", "not an object", 9995},
    };
    for (const auto &c : errors) {
        // The parameters are wrapped in an object because json() takes only objects. An undefined
        // value is dropped on insertion, so a case without parameters is traced as {}.
        SCOPED_TRACE(std::string(c.cmd) + " " + json(QJsonObject{{"p", c.params}}).toStdString());
        EXPECT_EQ(service.call(c.cmd, c.params), (QJsonObject{{"err", c.err}}));
    }

    // Spaces around the name are accepted here, while the table above expects installer_installed
    // to refuse the same " tinya " with 9994.
    const QJsonObject info = service.results("installer_debinfo", QJsonObject{{"package", " tinya "}});
    EXPECT_EQ(info.value("objects").toObject().value("Package"), "tinya");
    EXPECT_EQ(service.results("installer_installed", QJsonObject{{"package", "tinya"}}),
              (QJsonObject{{"package", "tinya"}, {"version", "1.0"}}));
    EXPECT_EQ(service.results("installer_executing"), (QJsonObject{{"busy", 0}, {"step", 30}}));
    EXPECT_EQ(service.call("installer_cancel", QJsonObject{{"package", "notqueued"}}), (QJsonObject{{"err", 0}}));
    QJsonObject unreadable = service.results("upgrade_checkupdate", QJsonObject{{"url", "http://127.0.0.1:9/update.json"}});
    // take() removes the error text once it is checked, so the next line can compare the rest
    // exactly: a failed fetch still reports the installed version, with update 0.
    EXPECT_EQ(unreadable.take("error"), "fetch failed: Couldn't connect to server");
    EXPECT_EQ(unreadable, (QJsonObject{{"version", "1.0"}, {"update", 0}}));
    EXPECT_EQ(service.results("upgrade_progress"), (QJsonObject{{"reboot", 0}, {"state", 30}, {"rate", 0}}));
}

TEST(Commands, VersionsAndUpgradeTimes)
{
    SandboxRepo::packagesAt("version-keva=1.0 tinya=1.0");
    QDir().mkpath("/keva/etc");
    // A cached description takes precedence over the other sources of the upgrade time, so one
    // left from earlier would hide the version file's date.
    QFile::remove("/keva/etc/upgrade.json");
    ASSERT_TRUE(YB2File::saveText("date 2023-05-04 10:20\n", "/keva/etc/version", "UTF8"));
    ServiceSession service;
    ASSERT_TRUE(service.started);

    // No history: the version file's date.
    EXPECT_EQ(service.results("upgrade_localversion"),
              (QJsonObject{{"upgradetime", "2023-05-04"}, {"version", "1.0"}, {"busy", 0}, {"reboot", 0}}));
    ASSERT_TRUE(YB2File::saveText("2026-12-01 10:00\n2026-12-15 03:04\n\n", service.historyFile(), "UTF8"));
    // The last line with text counts: of the two times and the blank line after them, 2026-12-15
    // 03:04 is reported.
    EXPECT_EQ(service.results("upgrade_localversion").value("upgradetime"), "2026-12-15 03:04");
    QFile::remove(service.historyFile());
    QFile::remove("/keva/etc/version");
    // With both the history and the version file gone, the key is left out instead of being sent
    // empty.
    EXPECT_FALSE(service.results("upgrade_localversion").contains("upgradetime"));

    // The cached description wins over a later history; version-keva 2.0 is newer.
    ASSERT_TRUE(YB2File::saveJson("/keva/etc/upgrade.json", QJsonObject{{"upgradetime", " 2024-01-02 03:04 "}}, false));
    ASSERT_TRUE(YB2File::saveText("2026-12-15 03:04", service.historyFile(), "UTF8"));
    EXPECT_EQ(service.results("upgrade_latestversion"),
              (QJsonObject{{"upgradetime", "2024-01-02 03:04"}, {"localversion", "1.0"}, {"latestversion", "2.0"},
                           {"update", 1}, {"busy", 0}, {"reboot", 0}}));

    // Only other packages can be upgraded.
    SandboxRepo::packagesAt("version-keva=2.0");
    const QJsonObject others = service.results("upgrade_latestversion");
    // update is 1 when version-keva itself has a newer version and 3 when only other packages do;
    // during a pass it is 2, as the next test shows.
    EXPECT_EQ(others.value("update"), 3);
    EXPECT_FALSE(others.contains("latestversion"));
    EXPECT_EQ(others.value("localversion"), "2.0");

    // A reboot asked for by a package shows in both version commands.
    ASSERT_TRUE(YB2File::saveText("*** System restart required ***\n", "/run/reboot-required", "UTF8"));
    EXPECT_EQ(service.results("upgrade_localversion").value("reboot"), 1);
    // The flag lies outside the session's own files, and left in place it would turn the reboot
    // value of later tests to 1.
    QFile::remove("/run/reboot-required");
}

TEST(Commands, OneUpgradeFollowedToItsEnd)
{
    SandboxRepo::packagesAt("tinya=1.0 tinyb=1.0 version-keva=1.0");
    QFile::remove("/keva/etc/edition.json");
    ServiceSession service;
    ASSERT_TRUE(service.started);

    // Two requests in quick succession: one pass.
    EXPECT_EQ(service.call("upgrade_upgrade"), (QJsonObject{{"err", 0}}));
    EXPECT_EQ(service.call("upgrade_upgrade"), (QJsonObject{{"err", 0}}));
    ASSERT_TRUE(service.busy());
    const QJsonObject during = service.results("upgrade_latestversion");
    EXPECT_EQ(during.value("busy"), 1);
    EXPECT_EQ(during.value("update"), 2);
    // An idle service leaves update out of this answer, as the exact comparison in the test before
    // shows; it appears while a pass is under way.
    EXPECT_EQ(service.results("upgrade_localversion").value("update"), 2);

    QList<int> states;
    bool sawPackage = false;
    ASSERT_TRUE(waitFor(
        [&] {
            const QJsonObject progress = service.results("upgrade_progress");
            const double rate = progress.value("rate").toDouble();
            EXPECT_GE(rate, 0);
            EXPECT_LE(rate, 100);
            const int state = progress.value("state").toInt();
            // Only changes are recorded, so samples of 30, 30, 11, 11, 30 are kept as 30, 11, 30.
            if (states.isEmpty() || states.last() != state)
                states << state;
            sawPackage = sawPackage || progress.contains("package");
            return !service.busy();
        },
        600));
    EXPECT_TRUE(states.contains(11));
    EXPECT_TRUE(sawPackage);
    // The second request did not start another pass.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // A second pass queued by the repeated request would show as busy again by now.
    EXPECT_FALSE(service.busy());
    EXPECT_EQ(service.results("installer_installed", QJsonObject{{"package", "version-keva"}}).value("version"), "2.0");
    EXPECT_FALSE(YB2File::readAll(service.historyFile()).isEmpty());
}

TEST(Commands, ScheduleSaveAndLoad)
{
    ServiceSession service;
    ASSERT_TRUE(service.started);
    // The hour is a string and the minute a number, and both count: the next start is at 03:30.
    // The key is spelt "mintes" in the protocol, and the unknown "note" must survive the save.
    const QJsonObject schedule{{"weeks", QJsonArray{1, 3}}, {"hours", QJsonArray{"3"}}, {"mintes", QJsonArray{30}},
                               {"note", "kept as given"}};
    EXPECT_EQ(service.call("upgrade_schedule_save", schedule), (QJsonObject{{"err", 0}}));
    EXPECT_EQ(YB2File::readAll(ScheduleFile), QJsonDocument(schedule).toJson(QJsonDocument::Indented));
    // The schedule as given, and its next start, which moves on only at a scheduled 03:30.
    QJsonObject loaded = service.results("upgrade_schedule_load");
    // next is computed on loading and is not part of the saved schedule, so it is taken out before
    // the rest is compared with what was given.
    EXPECT_EQ(loaded.take("next"), firstScheduledMinute(schedule, QDateTime::currentDateTime()));
    EXPECT_EQ(loaded, schedule);

    // A schedule that can never run, or none at all, deletes the file.
    EXPECT_EQ(service.call("upgrade_schedule_save", QJsonObject{{"months", QJsonArray{4}}, {"days", QJsonArray{31}}}),
              (QJsonObject{{"err", 0}}));
    // April has no 31st day, so month 4 with day 31 never comes; the call still answers err 0.
    EXPECT_FALSE(QFile::exists(ScheduleFile));
    // The file was just deleted, so it is put back to give the empty schedule something to delete.
    ASSERT_TRUE(YB2File::saveJson(ScheduleFile, schedule, false));
    EXPECT_EQ(service.call("upgrade_schedule_save", QJsonObject()), (QJsonObject{{"err", 0}}));
    EXPECT_FALSE(QFile::exists(ScheduleFile));
    EXPECT_EQ(service.results("upgrade_schedule_load"), QJsonObject());
}

// Builds a chain in which second waits for first and first waits for the peer, then releases it
// from the peer's end.
TEST(Commands, EachInstallerWaitsWhileTheOtherIsBusy)
{
    SandboxRepo::packagesAt("tinya=1.0");
    QFile::remove("/keva/etc/edition.json");
    QTemporaryDir dir;
    BusyPeer peer(dir.filePath("peer.sock"));
    ASSERT_TRUE(peer.listening());

    // first waits for the busy peer; second asks first, which reports itself busy.
    ServiceSession first(QJsonObject{{"anotherlisten", dir.filePath("peer.sock")}});
    ASSERT_TRUE(first.started);
    // Needs first's socket path, so first is started before it.
    ServiceSession second(QJsonObject{{"anotherlisten", first.process.socketPath()}});
    ASSERT_TRUE(second.started);

    first.call("upgrade_upgrade");
    // Step 60 is the waiting state. Second is asked only once first has reached it, so that second
    // finds first busy.
    ASSERT_TRUE(waitFor([&] { return first.results("installer_executing").value("step") == 60; }, 60));
    EXPECT_EQ(first.results("installer_executing"), (QJsonObject{{"busy", 1}, {"step", 60}}));
    second.call("upgrade_upgrade");
    ASSERT_TRUE(waitFor([&] { return second.results("installer_executing").value("step") == 60; }, 60));
    // Holds the wait for several seconds to show that neither service gives up and starts while
    // the one it asks is still busy.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(first.results("installer_executing").value("step"), 60);
    EXPECT_EQ(second.results("installer_executing").value("step"), 60);

    // The peer goes away: first runs its pass, then second runs its own.
    peer.stop();
    ASSERT_TRUE(waitFor([&] { return !first.busy(); }, 600));
    ASSERT_TRUE(waitFor([&] { return !second.busy(); }, 600));
    EXPECT_EQ(first.results("installer_installed", QJsonObject{{"package", "tinya"}}).value("version"), "1.1");
}
