// The metrics file and the hooks of the real service in the sandbox, around a
// real pass.
#include "helpers/sandboxrepo.h"
#include "helpers/servicesession.h"
#include "helpers/waitfor.h"

#include "yb2core/yb2file.h"
#include "yb2core/yb2process.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QString>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Runs the service against a sandbox package repository and reads back what it leaves on disk:
// metrics in the Prometheus text format, and the files a hook script writes. One test compares the
// samples before and after an upgrade pass and matches the hook's record with the service's
// history; the other starts with no metrics directory. Both share fixed system paths, so each
// resets the directories it depends on before it starts the service. The service writes from its
// own process, so the tests poll with waitFor before they assert.
const bool registered = (SandboxRepo::install(), true);
// Where Debian's node exporter reads text files.
const QString MetricsDir = QStringLiteral("/var/lib/prometheus/node-exporter");
// Built from MetricsDir during static initialization, so it has to stay below it in this file.
const QString MetricsFile = MetricsDir + QStringLiteral("/sysrenew.prom");
const QString StateDir = QStringLiteral("/var/lib/sysrenew-test");
const QString HooksDir = QStringLiteral("/etc/sysrenew/hooks.d"); // the default

// A hook that keeps what it was given.
void installHook()
{
    // Drops hooks left by an earlier run, so 50-keep is the only one in the directory.
    QDir(HooksDir).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(HooksDir));
    const QString hook = HooksDir + QStringLiteral("/50-keep");
    // One arg() call fills both %1 places. The shell opens env only after cat has finished, so
    // once env exists record.json is complete.
    ASSERT_TRUE(YB2File::saveText(QStringLiteral("#!/bin/sh\ncat > %1/record.json\n"
                                                 "echo \"$SYSRENEW_PASS_ID $SYSRENEW_PASS_OUTCOME\" > %1/env\n")
                                      .arg(StateDir),
                                  hook, QStringLiteral("UTF8")));
    ASSERT_EQ(::chmod(QFile::encodeName(hook).constData(), 0755), 0);
}

// "name{labels}" to value, for every sample of the file.
QMap<QString, QString> samples()
{
    QMap<QString, QString> values;
    for (const QString &line : YB2Process::text(YB2File::readAll(MetricsFile)).split(QLatin1Char('\n'))) {
        // The value follows the last space, since a label value may itself hold spaces:
        // "sysrenew_upgrades_pending 2" gives the key "sysrenew_upgrades_pending" and the value
        // "2".
        const int space = line.lastIndexOf(QLatin1Char(' '));
        // Skips the # lines, and blank lines, where lastIndexOf gives -1.
        if (!line.startsWith(QLatin1Char('#')) && space > 0)
            values.insert(line.left(space), line.mid(space + 1));
    }
    // Values stay text, so a missing sample reads as an empty string and can't pass for "0".
    return values;
}

void expectValidMetrics()
{
    YB2Process::Options options;
    options.input = YB2File::readAll(MetricsFile);
    // Puts promtool's complaints, whichever channel they come on, into the failure message.
    options.mergeChannels = true;
    const YB2Process::Result checked =
        YB2Process::run(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")}, options);
    EXPECT_TRUE(checked.succeeded()) << checked.output.constData() << "\n" << options.input.constData();
}

} // namespace

TEST(Monitoring, TheMetricsFileFollowsThePass)
{
    SandboxRepo::packagesAt(QStringLiteral("tinya=1.0 version-keva=1.0"));
    QFile::remove(QStringLiteral("/keva/etc/edition.json"));
    QDir(MetricsDir).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(MetricsDir));
    QDir(StateDir).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(StateDir));
    installHook();
    ServiceSession service(QJsonObject{{QStringLiteral("metricsfile"), MetricsFile},
                                       {QStringLiteral("kevalog"), StateDir + QStringLiteral("/kevalog.db")}});
    ASSERT_TRUE(service.started);

    // Two are pending because both packages above were set back to 1.0. Until the sample appears
    // its value is empty and the wait goes on.
    ASSERT_TRUE(waitFor([] { return samples().value(QStringLiteral("sysrenew_upgrades_pending")) == QLatin1String("2"); }, 30))
        << YB2File::readAll(MetricsFile).constData();
    expectValidMetrics();
    QMap<QString, QString> before = samples();
    EXPECT_EQ(before.value(QStringLiteral("sysrenew_busy")), QLatin1String("0"));
    // Before any pass this sample must be absent, not 0, while the pass counter below already
    // stands at 0.
    EXPECT_FALSE(before.contains(QStringLiteral("sysrenew_last_pass_success")));
    EXPECT_EQ(before.value(QStringLiteral("sysrenew_passes_total{outcome=\"succeeded\"}")), QLatin1String("0"));
    EXPECT_EQ(before.value(QStringLiteral("sysrenew_system_version_info{version=\"1.0\"}")), QLatin1String("1"));
    struct stat status{};
    ASSERT_EQ(::stat(QFile::encodeName(MetricsFile).constData(), &status), 0);
    // The mask removes the file type but keeps the set-id and sticky bits. Mode 0644 lets an
    // exporter running as another user read the file.
    EXPECT_EQ(status.st_mode & 07777, 0644u);

    ASSERT_TRUE(service.pass());
    ASSERT_TRUE(waitFor([] { return samples().value(QStringLiteral("sysrenew_upgrades_pending")) == QLatin1String("0"); }, 30))
        << YB2File::readAll(MetricsFile).constData();
    expectValidMetrics();
    const QMap<QString, QString> after = samples();
    EXPECT_EQ(after.value(QStringLiteral("sysrenew_busy")), QLatin1String("0"));
    EXPECT_EQ(after.value(QStringLiteral("sysrenew_system_version_info{version=\"2.0\"}")), QLatin1String("1"));
    EXPECT_EQ(after.value(QStringLiteral("sysrenew_reboot_required")), QLatin1String("0"));
    EXPECT_EQ(after.value(QStringLiteral("sysrenew_blocked_packages")), QLatin1String("0"));
    EXPECT_EQ(after.value(QStringLiteral("sysrenew_last_pass_success")), QLatin1String("1"));
    EXPECT_EQ(after.value(QStringLiteral("sysrenew_passes_total{outcome=\"succeeded\"}")), QLatin1String("1"));
    EXPECT_EQ(after.value(QStringLiteral("sysrenew_passes_total{outcome=\"failed\"}")), QLatin1String("0"));
    // One command for each of the two packages upgraded.
    EXPECT_EQ(after.value(QStringLiteral("sysrenew_package_commands_total{outcome=\"succeeded\"}")), QLatin1String("2"));
    EXPECT_EQ(after.value(QStringLiteral("sysrenew_package_commands_total{outcome=\"failed\"}")), QLatin1String("0"));
    // A missing or non-integer sample converts to 0, which is far more than 600 seconds from now
    // and fails the check below.
    const qint64 end = after.value(QStringLiteral("sysrenew_last_pass_end_timestamp_seconds")).toLongLong();
    EXPECT_LE(qAbs(QDateTime::currentSecsSinceEpoch() - end), 600) << end;

    // The hook got the pass's record, the one the history keeps.
    ASSERT_TRUE(waitFor([] { return QFile::exists(StateDir + QStringLiteral("/env")); }, 30));
    const QJsonObject history = service.results(QStringLiteral("upgrade_history"));
    const QJsonArray passes = history.value(QStringLiteral("passes")).toArray();
    ASSERT_EQ(passes.size(), 1) << QJsonDocument(history).toJson().constData();
    const qint64 id = passes.at(0).toObject().value(QStringLiteral("id")).toVariant().toLongLong();
    const QJsonObject record = QJsonDocument::fromJson(YB2File::readAll(StateDir + QStringLiteral("/record.json"))).object();
    // Asks for the pass by its id and compares whole objects, so an extra or missing field fails
    // too.
    EXPECT_EQ(record, service.results(QStringLiteral("upgrade_history"),
                                      QJsonObject{{QStringLiteral("pass"), id}})
                          .value(QStringLiteral("passes"))
                          .toArray()
                          .at(0)
                          .toObject());
    EXPECT_EQ(record.value(QStringLiteral("outcome")), QStringLiteral("succeeded"));
    EXPECT_EQ(record.value(QStringLiteral("packages")).toArray().size(), 2);
    // For id 7 the file must hold "7 succeeded" and the newline from echo.
    EXPECT_EQ(YB2File::readAll(StateDir + QStringLiteral("/env")), QStringLiteral("%1 succeeded\n").arg(id).toUtf8());
    // QDir::Hidden lists dot files as well, so a leftover temporary file would show up here.
    EXPECT_EQ(QDir(MetricsDir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("sysrenew.prom")});
}

// Without the exporter's directory the service writes nothing and makes nothing.
TEST(Monitoring, AMissingMetricsDirectoryIsLeftMissing)
{
    // The test above creates this directory, so it must go before the service starts.
    QDir(MetricsDir).removeRecursively();
    ServiceSession service(QJsonObject{{QStringLiteral("metricsfile"), MetricsFile}});
    ASSERT_TRUE(service.started);
    // The message shows that the service has already tried to write; without this wait, a missing
    // directory would prove nothing.
    ASSERT_TRUE(waitFor([&service] { return service.process.standardOutput().contains("metrics file not written"); }, 30));
    EXPECT_FALSE(QFileInfo::exists(MetricsDir));
    EXPECT_EQ(service.process.standardOutput().count("metrics file not written"), 1);
}
