// What a package command will change, read from apt-get's simulation of it as
// recorded in the sandbox (tests/data/capture), and the pass folders kept.
#include "k6versionkeeper.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Reads apt-get's simulated runs through K6VersionKeeper::changesIn and checks the package and the
// versions before and after in each change. An empty version stands for not installed, on
// whichever side it is. The last test works on a keeper in a temporary directory instead and
// follows a pass that records nothing.
QByteArray recorded(const char *name)
{
    QFile file(QStringLiteral(SYSRENEW_TEST_DATA "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

} // namespace

TEST(VersionKeeper, UpgradeChangesThePackageFromItsInstalledVersion)
{
    const QList<K6VersionKeeper::Change> changes = K6VersionKeeper::changesIn(recorded("apt-get-s-upgrade.txt"));
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes.at(0).package, QStringLiteral("tinya"));
    EXPECT_EQ(changes.at(0).before, QStringLiteral("1.0"));
    EXPECT_EQ(changes.at(0).after, QStringLiteral("1.1"));
}

TEST(VersionKeeper, NewInstallHasNoVersionBeforeAndRemovalNoneAfter)
{
    const QList<K6VersionKeeper::Change> changes = K6VersionKeeper::changesIn(recorded("apt-get-s-install-remove.txt"));
    // Changes come in the order of the output: here the removal of tinyb, then the new tinyc.
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes.at(0).package, QStringLiteral("tinyb"));
    EXPECT_EQ(changes.at(0).before, QStringLiteral("1.0"));
    EXPECT_TRUE(changes.at(0).after.isEmpty());
    EXPECT_EQ(changes.at(1).package, QStringLiteral("tinyc"));
    EXPECT_TRUE(changes.at(1).before.isEmpty());
    EXPECT_EQ(changes.at(1).after, QStringLiteral("1.0"));
}

TEST(VersionKeeper, OtherLinesAndTornLinesChangeNothing)
{
    // Only a line that begins with Inst and names a package counts; Conf, a bare Inst and an
    // indented one do not.
    EXPECT_TRUE(K6VersionKeeper::changesIn("Conf tinya (1.1 x [all])\nInst\n  Inst is not at the start\n"
                                           "The following packages will be upgraded:\n")
                    .isEmpty());
    // The output breaks off inside the bracket: what was read of the old version is kept, and the
    // new one stays empty.
    const QList<K6VersionKeeper::Change> torn = K6VersionKeeper::changesIn("Inst tinya [1.0");
    ASSERT_EQ(torn.size(), 1);
    EXPECT_EQ(torn.at(0).before, QStringLiteral("1.0"));
    EXPECT_TRUE(torn.at(0).after.isEmpty());
}

TEST(VersionKeeper, NoPassLeftToUndoWithoutRecordedChanges)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    K6VersionKeeper keeper{QDir(root.path())};
    keeper.beginPass(1);
    EXPECT_TRUE(keeper.newestUndoable().isEmpty());
    QList<K6VersionKeeper::Change> none;
    // Keeping an empty list succeeds, and the second argument may be null, but the pass still
    // offers nothing to undo.
    EXPECT_TRUE(keeper.keep(none, nullptr));
    EXPECT_TRUE(keeper.newestUndoable().isEmpty());
    EXPECT_TRUE(keeper.pending().isEmpty());
}
