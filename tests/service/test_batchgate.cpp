// Batch passes of the real service under a health gate, in the sandbox: the
// gate runs once after the batch run; when a package of the run breaks it, the
// run is put back and its packages run one at a time with the gate after each,
// so that only the one that broke it goes back and is blocked; with rollback
// off the failure is only reported, and a put back that fails is not tried
// again.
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
const QString LogRoot = QStringLiteral("/var/lib/sysrenew-batchgate");
const QString DbFile = LogRoot + QStringLiteral("/events/kevalog.db");
const QString GateRuns = QStringLiteral("/run/batchgate-runs");
const QStringList Packages{"manypkg01", "tinya", "tinyb", "version-keva"};
// Counts its runs, one line each.
const QString Counting = QStringLiteral("echo run >>") + GateRuns;
// Fails while tinyb is at 1.1.
const QString TinybBreaks = QStringLiteral("dpkg-query -W -f='${Version}' tinyb | grep -qvx 1.1");

struct GatedPass
{
    std::unique_ptr<ServiceSession> service;
    QStringList aptCommands; // every command apt logged during the pass, apt-get's too
    QJsonObject pass;        // the pass history's record, with its packages
    QStringList events;      // KEVALOG: level and text
};

GatedPass gatedBatch(const QStringList &checks, bool rollback, int rows)
{
    GatedPass seen;
    QDir(LogRoot).removeRecursively();
    QFile::remove(GateRuns);
    QFile::remove(QStringLiteral("/keva/etc/edition.json"));
    SandboxRepo::packagesAt(Packages.join(QStringLiteral("=1.0 ")) + QStringLiteral("=1.0"));
    seen.service = std::make_unique<ServiceSession>(QJsonObject{{"kevalog", DbFile},
                                                                {"passmode", "batch"},
                                                                {"healthcheck", QJsonArray::fromStringList(checks)},
                                                                {"rollback", rollback}});
    EXPECT_TRUE(seen.service->started);
    const qint64 aptLogged = SandboxRepo::aptLogSize();
    EXPECT_TRUE(seen.service->pass());
    EXPECT_TRUE(waitFor([&] { return eventLogRows(DbFile).size() >= rows; }, 30));
    for (const QJsonObject &row : eventLogRows(DbFile))
        seen.events << row.value("eventlevel").toString() + QLatin1Char(' ') + row.value("eventdes").toString();
    seen.events.sort();
    seen.pass = seen.service->newestPass();
    seen.aptCommands = SandboxRepo::aptCommandsSince(aptLogged);
    return seen;
}

// The pass's rows of the package, each "outcome reason", in the order written.
QStringList rowsOf(const QJsonObject &pass, const QString &package)
{
    QStringList rows;
    for (const QJsonValue &entry : pass.value("packages").toArray()) {
        const QJsonObject row = entry.toObject();
        if (row.value("package") == package)
            rows << (row.value("outcome").toString() + QLatin1Char(' ') + row.value("reason").toString()).trimmed();
    }
    return rows;
}

QString messageOf(const QJsonObject &pass, const QString &package, const QString &outcome)
{
    for (const QJsonValue &entry : pass.value("packages").toArray()) {
        const QJsonObject row = entry.toObject();
        if (row.value("package") == package && row.value("outcome") == outcome)
            return row.value("message").toString();
    }
    return QString();
}

int gateRuns()
{
    QFile runs(GateRuns);
    return runs.open(QIODevice::ReadOnly) ? runs.readAll().count('\n') : 0;
}

// Each package's state after the pass, as SandboxRepo::state shows it.
QStringList statesOf(const QStringList &packages)
{
    QStringList states;
    for (const QString &package : packages)
        states << package + QLatin1Char(' ') + SandboxRepo::state(package);
    return states;
}

QJsonArray blockedIn(ServiceSession &service)
{
    QFile blocked(service.process.etcDir() + QStringLiteral("/cache/blocked.json"));
    return blocked.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(blocked.readAll()).array() : QJsonArray();
}

QString json(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

} // namespace

TEST(BatchGate, AGatePassedAfterTheBatchCostsOneRunOfIt)
{
    const GatedPass seen = gatedBatch({Counting}, true, 4);
    ASSERT_EQ(seen.aptCommands.size(), 2) << seen.aptCommands.join('\n').toStdString();
    EXPECT_TRUE(seen.aptCommands.at(0).endsWith("-- manypkg01=1.1 tinya=1.1 tinyb=1.1"))
        << seen.aptCommands.at(0).toStdString();
    EXPECT_TRUE(seen.aptCommands.at(1).endsWith("-- version-keva"));
    // Before the pass, after the batch, after version-keva and after the pass.
    EXPECT_EQ(gateRuns(), 4);
    EXPECT_EQ(statesOf(Packages),
              QStringList({"manypkg01 ii 1.1", "tinya ii 1.1", "tinyb ii 1.1", "version-keva ii 2.0"}));
    for (const QString &package : Packages)
        EXPECT_EQ(rowsOf(seen.pass, package), QStringList{"upgraded"}) << package.toStdString();
    EXPECT_EQ(seen.pass.value("outcome"), "succeeded");
    // The versions before the batch were kept, ready to be put back.
    const QString kept = seen.service->process.etcDir() + QStringLiteral("/cache/kept");
    const QStringList passes = QDir(kept).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(passes.size(), 1);
    const QStringList debs = QDir(kept + QLatin1Char('/') + passes.first()).entryList({"*.deb"}, QDir::Files);
    EXPECT_EQ(debs, QStringList({"manypkg01_1.0.deb", "tinya_1.0.deb", "tinyb_1.0.deb", "version-keva_1.0.deb"}));
}

// The batch goes back whole, then its packages run alone: tinyb breaks the gate
// again, goes back and is blocked; the others stay at their new version.
TEST(BatchGate, APackageThatBreaksTheGateInTheBatchIsFoundPutBackAndBlocked)
{
    const GatedPass seen = gatedBatch({TinybBreaks}, true, 8);
    ASSERT_GE(seen.aptCommands.size(), 2) << seen.aptCommands.join('\n').toStdString();
    EXPECT_TRUE(seen.aptCommands.at(0).endsWith("-- manypkg01=1.1 tinya=1.1 tinyb=1.1"));
    // The batch put back in one command, from the versions kept before it.
    const QString putBack = seen.aptCommands.at(1);
    EXPECT_TRUE(putBack.contains("apt-get install -y --allow-downgrades")) << putBack.toStdString();
    for (const QString deb : {"/manypkg01_1.0.deb", "/tinya_1.0.deb", "/tinyb_1.0.deb"})
        EXPECT_TRUE(putBack.contains(deb)) << putBack.toStdString();
    EXPECT_EQ(seen.aptCommands.filter(QRegExp("^apt install .*-- (manypkg01|tinya|tinyb|version-keva)$")).size(), 4)
        << seen.aptCommands.join('\n').toStdString();

    EXPECT_EQ(statesOf(Packages),
              QStringList({"manypkg01 ii 1.1", "tinya ii 1.1", "tinyb ii 1.0", "version-keva ii 2.0"}));
    const QJsonArray blocks = blockedIn(*seen.service);
    ASSERT_EQ(blocks.size(), 1);
    EXPECT_EQ(blocks.at(0).toObject().value("package"), "tinyb");
    EXPECT_EQ(blocks.at(0).toObject().value("version"), "1.1");

    // Each package of the batch went back with it, then ran alone.
    const QJsonObject &pass = seen.pass;
    EXPECT_EQ(pass.value("outcome"), "partial") << json(pass).toStdString();
    EXPECT_EQ(rowsOf(pass, "manypkg01"), QStringList({"rolledback health", "upgraded"}));
    EXPECT_EQ(rowsOf(pass, "tinya"), QStringList({"rolledback health", "upgraded"}));
    EXPECT_EQ(rowsOf(pass, "tinyb"), QStringList({"rolledback health", "failed health", "rolledback health"}));
    EXPECT_EQ(rowsOf(pass, "version-keva"), QStringList{"upgraded"});
    EXPECT_TRUE(messageOf(pass, "tinya", "rolledback").contains("after the batch run"))
        << messageOf(pass, "tinya", "rolledback").toStdString();
    EXPECT_TRUE(messageOf(pass, "tinyb", "failed").startsWith(TinybBreaks));

    // One upgrade row per package and a rollback row for each package put
    // back; sorted, as the put back of the batch goes in apt's order.
    EXPECT_EQ(seen.events,
              QStringList({"Error Upgrade: tinyb", "Information Upgrade: manypkg01", "Information Upgrade: tinya",
                           "Information Upgrade: version-keva", "Warning Rollback: manypkg01",
                           "Warning Rollback: tinya", "Warning Rollback: tinyb", "Warning Rollback: tinyb"}))
        << seen.events.join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(seen.service->process.etcDir() + QStringLiteral("/cache/upgrades.json")));
}

// Nothing goes back: the packages of the run are reported failed with the
// check, as a single package is, and the check no longer counts against
// version-keva after them.
TEST(BatchGate, WithRollbackOffABrokenGateIsOnlyReported)
{
    const GatedPass seen = gatedBatch({TinybBreaks}, false, 4);
    ASSERT_EQ(seen.aptCommands.size(), 2) << seen.aptCommands.join('\n').toStdString();
    EXPECT_EQ(statesOf(Packages),
              QStringList({"manypkg01 ii 1.1", "tinya ii 1.1", "tinyb ii 1.1", "version-keva ii 2.0"}));
    const QJsonObject &pass = seen.pass;
    EXPECT_EQ(pass.value("outcome"), "partial") << json(pass).toStdString();
    for (const QString package : {"manypkg01", "tinya", "tinyb"}) {
        EXPECT_EQ(rowsOf(pass, package), QStringList{"failed health"}) << package.toStdString();
        EXPECT_EQ(messageOf(pass, package, "failed"), TinybBreaks + QStringLiteral(": (after the batch run)"));
    }
    EXPECT_EQ(rowsOf(pass, "version-keva"), QStringList{"upgraded"});
    EXPECT_EQ(seen.events, QStringList({"Error Upgrade: manypkg01", "Error Upgrade: tinya", "Error Upgrade: tinyb",
                                        "Information Upgrade: version-keva"}));
    EXPECT_TRUE(blockedIn(*seen.service).isEmpty());
}

// The kept versions vanish before the put back (the check deletes them), so
// it fails: nothing is tried again, the packages of the run are reported
// failed as installed, with both failures, and the pass goes on.
TEST(BatchGate, APutBackThatFailsIsReportedAndNotTriedAgain)
{
    const QString deletingKept =
        TinybBreaks + QStringLiteral(" || { rm -f /tmp/test_batchgate-*/cache/kept/*/*.deb; exit 1; }");
    const GatedPass seen = gatedBatch({deletingKept}, true, 7);
    ASSERT_GE(seen.aptCommands.size(), 2) << seen.aptCommands.join('\n').toStdString();
    EXPECT_TRUE(seen.aptCommands.at(0).endsWith("-- manypkg01=1.1 tinya=1.1 tinyb=1.1"));
    EXPECT_TRUE(seen.aptCommands.last().endsWith("-- version-keva"));
    EXPECT_TRUE(seen.aptCommands.filter(QRegExp("^apt install .*-- (manypkg01|tinya|tinyb)$")).isEmpty())
        << seen.aptCommands.join('\n').toStdString();
    EXPECT_EQ(statesOf(Packages),
              QStringList({"manypkg01 ii 1.1", "tinya ii 1.1", "tinyb ii 1.1", "version-keva ii 2.0"}));
    const QJsonObject &pass = seen.pass;
    for (const QString package : {"manypkg01", "tinya", "tinyb"}) {
        EXPECT_EQ(rowsOf(pass, package), QStringList({"failed health", "failed health"})) << package.toStdString();
        const QString message = messageOf(pass, package, "failed");
        EXPECT_TRUE(message.contains("(after the batch run)") && message.contains("; rollback failed: "))
            << message.toStdString();
    }
    EXPECT_EQ(rowsOf(pass, "version-keva"), QStringList{"upgraded"});
    EXPECT_EQ(seen.events, QStringList({"Error Rollback: manypkg01", "Error Rollback: tinya", "Error Rollback: tinyb",
                                        "Error Upgrade: manypkg01", "Error Upgrade: tinya", "Error Upgrade: tinyb",
                                        "Information Upgrade: version-keva"}));
    EXPECT_TRUE(blockedIn(*seen.service).isEmpty());
}
