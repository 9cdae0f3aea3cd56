// Batch passes of the real service in the sandbox: one apt run for the whole
// pass reports what a single pass reports, shows each package's progress, and
// runs alone what the run left behind.
#include "helpers/eventlogrows.h"
#include "helpers/sandboxrepo.h"
#include "helpers/servicesession.h"
#include "helpers/slowprogram.h"
#include "helpers/waitfor.h"
#include "hxprotocol.h"
#include "yb2core/yb2file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

const bool registered = (SandboxRepo::install(), true);
const QString LogRoot = QStringLiteral("/var/lib/sysrenew-batch");
const QString DbFile = LogRoot + QStringLiteral("/events/kevalog.db");

struct PassSeen
{
    QList<QJsonObject> rows; // KEVALOG, without their times and ids
    QJsonArray packages;     // the pass history's packages
    QString outcome;
    QString versions;
    QString historyFile;      // the time of the last upgrade
    QStringList aptCommands; // the installs the pass added to apt's own log
};

QString versionsOf(const QStringList &packages)
{
    QByteArray shown;
    SandboxRepo::sh(QStringLiteral("dpkg-query -W -f='${db:Status-Abbrev}${Package} ${Version}\\n' ")
                        + packages.join(' '),
                    &shown);
    return QString::fromUtf8(shown);
}

std::unique_ptr<ServiceSession> startedAt(const QStringList &start, const QString &mode)
{
    QDir(LogRoot).removeRecursively();
    QFile::remove(QStringLiteral("/keva/etc/edition.json"));
    // The failing case leaves its package behind its newest version, and every
    // later pass would take it up again.
    if (!start.join(' ').contains(QLatin1String("failpre=")))
        SandboxRepo::sh(QStringLiteral("dpkg --purge failpre >/dev/null 2>&1"));
    SandboxRepo::packagesAt(start.join(' '));
    return std::make_unique<ServiceSession>(QJsonObject{{"kevalog", DbFile}, {"passmode", mode}});
}

QStringList names(const QStringList &start)
{
    QStringList all;
    for (const QString &spec : start)
        all << spec.section('=', 0, 0);
    return all;
}

// One pass from the start given, writing rows event rows.
PassSeen passFrom(const QStringList &start, const QString &mode, int rows)
{
    PassSeen seen;
    const std::unique_ptr<ServiceSession> service = startedAt(start, mode);
    EXPECT_TRUE(service->started);
    const qint64 aptLogged = SandboxRepo::aptLogSize();
    EXPECT_TRUE(service->pass());
    EXPECT_TRUE(waitFor([&] { return eventLogRows(DbFile).size() >= rows; }, 30));
    for (QJsonObject row : eventLogRows(DbFile)) {
        row.remove(QStringLiteral("id"));
        seen.rows << withoutEventTime(row);
    }
    const QJsonObject pass = service->newestPass();
    seen.packages = pass.value("packages").toArray();
    seen.outcome = pass.value("outcome").toString();
    seen.versions = versionsOf(names(start));
    seen.historyFile = QString::fromUtf8(YB2File::readAll(service->historyFile()));
    seen.aptCommands = SandboxRepo::aptCommandsSince(aptLogged).filter(QRegExp("^apt install "));
    return seen;
}

QString json(const QJsonArray &array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

} // namespace

TEST(BatchPass, ReportsWhatASinglePassReports)
{
    const QStringList start{"manypkg01=1.0", "manypkg02=1.0", "manypkg03=1.0", "tinya=1.0", "tinyb=1.0",
                            "version-keva=1.0"};
    const PassSeen single = passFrom(start, "single", 6);
    const PassSeen batch = passFrom(start, "batch", 6);
    EXPECT_EQ(single.aptCommands.size(), 6);
    ASSERT_EQ(batch.aptCommands.size(), 2) << batch.aptCommands.join('\n').toStdString();
    EXPECT_TRUE(batch.aptCommands.at(0).endsWith(
        "-- manypkg01=1.1 manypkg02=1.1 manypkg03=1.1 tinya=1.1 tinyb=1.1"))
        << batch.aptCommands.at(0).toStdString();
    EXPECT_TRUE(batch.aptCommands.at(1).endsWith("-- version-keva")) << "the system version alone, last";

    EXPECT_EQ(batch.versions, single.versions);
    EXPECT_FALSE(batch.versions.contains("1.0")) << batch.versions.toStdString();
    ASSERT_EQ(single.rows.size(), 6);
    EXPECT_EQ(batch.rows, single.rows);
    EXPECT_EQ(batch.rows.at(5).value("eventdes"), "Upgrade: version-keva");
    EXPECT_EQ(json(batch.packages), json(single.packages));
    EXPECT_EQ(batch.outcome, "succeeded");
    EXPECT_TRUE(QDateTime::fromString(batch.historyFile, "yyyy-MM-dd HH:mm").isValid())
        << batch.historyFile.toStdString();
}

TEST(BatchPass, APackageThatFailsInTheRunFailsAloneOnceAndTheOthersGoOn)
{
    const QStringList start{"failpre=1.0", "tinya=1.0", "tinyb=1.0"};
    const PassSeen batch = passFrom(start, "batch", 3);
    ASSERT_FALSE(batch.aptCommands.isEmpty());
    EXPECT_TRUE(batch.aptCommands.at(0).endsWith("-- failpre=1.1 tinya=1.1 tinyb=1.1"));
    // What the run left unconfigured may be finished by the next command, or run alone.
    EXPECT_LE(batch.aptCommands.size(), 4) << batch.aptCommands.join('\n').toStdString();
    EXPECT_EQ(batch.aptCommands.filter(QRegExp("-- failpre$")).size(), 1) << batch.aptCommands.join('\n').toStdString();
    EXPECT_EQ(batch.versions, "ii failpre 1.0\nii tinya 1.1\nii tinyb 1.1\n");
    ASSERT_EQ(batch.rows.size(), 3);
    EXPECT_EQ(batch.rows.at(0).value("eventdes"), "Upgrade: failpre");
    EXPECT_EQ(batch.rows.at(0).value("eventlevel"), "Error");
    EXPECT_EQ(batch.rows.at(1).value("eventdes"), "Upgrade: tinya");
    EXPECT_EQ(batch.rows.at(2).value("eventdes"), "Upgrade: tinyb");
    EXPECT_EQ(batch.outcome, "partial");
    ASSERT_EQ(batch.packages.size(), 3) << json(batch.packages).toStdString();
    const QJsonObject failed = batch.packages.at(0).toObject();
    EXPECT_EQ(failed.value("outcome"), "failed");
    EXPECT_EQ(failed.value("reason"), "maintainer-script");
    EXPECT_EQ(failed.value("before"), "1.0");
    EXPECT_EQ(batch.packages.at(2).toObject(),
              (QJsonObject{{"package", "tinyb"}, {"before", "1.0"}, {"after", "1.1"}, {"outcome", "upgraded"}}));
}

TEST(BatchPass, ProgressNamesEachPackageAndNeverFalls)
{
    QStringList start;
    for (int n = 1; n <= 12; ++n)
        start << QStringLiteral("manypkg%1=1.0").arg(n, 2, 10, QLatin1Char('0'));
    const std::unique_ptr<ServiceSession> service = startedAt(start, "batch");
    ASSERT_TRUE(service->started);
    // The service reads apt's output every 500 ms; a fast machine unpacks all
    // twelve in less, so each unpacking is made to take a while.
    const SlowProgram slowUnpacking("dpkg-deb", 200);
    ASSERT_TRUE(slowUnpacking.inPlace());
    ASSERT_EQ(service->call("upgrade_upgrade"), (QJsonObject{{"err", 0}}));
    QStringList named;
    double previous = -1;
    bool working = false;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const QJsonObject progress = service->results("upgrade_progress");
        const int state = progress.value("state").toInt();
        ended = working && state == HXProtocol::StepParked;
        working = working || state != HXProtocol::StepParked;
        const QString package = progress.value("package").toString();
        if (state != HXProtocol::StepInstalling || !package.startsWith("manypkg"))
            continue;
        const double rate = progress.value("rate").toDouble();
        EXPECT_GE(rate, previous) << package.toStdString();
        EXPECT_LE(rate, 100);
        EXPECT_GE(progress.value("packagerate").toInt(), 0);
        EXPECT_LE(progress.value("packagerate").toInt(), 100);
        previous = rate;
        // dpkg unpacks every package of the run before it configures any, so
        // the order shows in the unpacking (below 60), however seldom a slow
        // poll looks; a package first seen configuring was missed there.
        if (progress.value("packagerate").toInt() < 60 && !named.contains(package))
            named << package;
    }
    ASSERT_TRUE(ended);
    // The summary follows the end of the pass, from the history's thread.
    QJsonObject last;
    EXPECT_TRUE(waitFor(
        [&] { return !(last = service->results("upgrade_progress").value("last").toObject()).isEmpty(); }, 30));
    EXPECT_EQ(last.value("done"), 12) << "every package the run upgraded counts as done";
    EXPECT_EQ(last.value("total"), 12);
    EXPECT_GE(named.size(), 3) << named.join(' ').toStdString();
    QStringList inOrder = named;
    inOrder.sort();
    EXPECT_EQ(named, inOrder) << "dpkg unpacks them in the queue's order";
    EXPECT_EQ(versionsOf(names(start)).count("1.1"), 12);
}
