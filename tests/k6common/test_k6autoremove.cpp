// What autoremove removes, read from apt's simulation and from dpkg's listings
// before and after a real run, recorded in the test sandbox (tests/data/README.md).
#include "k6common.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

QByteArray recorded(const char *name)
{
    // The macro has to be a string literal, since it is joined with "/" while compiling. A file
    // that does not open fails the test without ending it: the caller then compares an empty
    // array.
    QFile file(QStringLiteral(SYSRENEW_TEST_DATA "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

QJsonObject removal(const char *package, const char *version)
{
    return QJsonObject{{"package", package}, {"version", version}};
}

// Expected by both ways of finding out, the simulation and the two listings. QList and QJsonObject
// compare by order and by every key, so both have to give these four in this order, with the epoch
// "1:" kept and no further key.
const QList<QJsonObject> Removed{removal("leftover", "1.0"), removal("libc++1-14", "1:14.0.6-12"),
                                 removal("libc++abi1-14", "1:14.0.6-12"), removal("libunwind-14", "1:14.0.6-12")};

} // namespace

TEST(K6Autoremove, TheSimulationNamesEachPackageWithItsVersion)
{
    EXPECT_EQ(K6Common::autoremovalsIn(recorded("apt-get-s-autoremove.txt")), Removed);
}

TEST(K6Autoremove, ASimulationWithNothingToRemoveNamesNothing)
{
    EXPECT_TRUE(K6Common::autoremovalsIn("Reading package lists...\n0 upgraded, 0 newly installed, 0 to remove and 0 "
                                         "not upgraded.\n")
                    .isEmpty());
    // The listing of what it will remove is no removal of its own.
    EXPECT_TRUE(K6Common::autoremovalsIn("The following packages will be REMOVED:\n  leftover\n").isEmpty());
}

TEST(K6Autoremove, APackageWithoutAVersionIsStillNamed)
{
    // The architecture and the carriage return are dropped from the name, and the version key
    // stays, as an empty string.
    EXPECT_EQ(K6Common::autoremovalsIn("Remv gone:amd64\r\n"), QList<QJsonObject>{removal("gone", "")});
}

TEST(K6Autoremove, TheListingsBeforeAndAfterGiveWhatARealRunRemoved)
{
    const QList<QJsonObject> before = K6Common::dpkgPackagesIn(recorded("dpkg-l-before-autoremove.txt"));
    const QList<QJsonObject> after = K6Common::dpkgPackagesIn(recorded("dpkg-l-after-autoremove.txt"));
    // With an empty listing the last check below would hold without showing anything.
    ASSERT_FALSE(after.isEmpty());
    EXPECT_EQ(K6Common::removedBetween(before, after), Removed);
    EXPECT_TRUE(K6Common::removedBetween(after, after).isEmpty());
}

TEST(K6Autoremove, APackageLeftWithItsConfigurationFilesCountsAsRemoved)
{
    // leftrc goes from ii to rc and counts. oldrc was already rc, so its absence afterwards does
    // not. held is hi both times: the hold in the first letter leaves it installed.
    const QList<QJsonObject> before{QJsonObject{{"status", "ii"}, {"package", "leftrc"}, {"version", "1.0"}},
                                    QJsonObject{{"status", "rc"}, {"package", "oldrc"}, {"version", "2.0"}},
                                    QJsonObject{{"status", "hi"}, {"package", "held"}, {"version", "3.0"}}};
    const QList<QJsonObject> after{QJsonObject{{"status", "rc"}, {"package", "leftrc"}, {"version", "1.0"}},
                                   QJsonObject{{"status", "hi"}, {"package", "held"}, {"version", "3.0"}}};
    EXPECT_EQ(K6Common::removedBetween(before, after), QList<QJsonObject>{removal("leftrc", "1.0")})
        << "a package that was not installed before was not removed by the run";
}
