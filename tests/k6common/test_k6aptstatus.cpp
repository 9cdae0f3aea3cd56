// The reader of apt's status lines, over lines recorded from real batch installs
// in the test sandbox (tests/data/capture-status-fd).
#include "k6aptstatus.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

QByteArray recorded(const char *name)
{
    QFile file(QStringLiteral(SYSRENEW_TEST_DATA "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// The reading after each complete line, as polls that each bring one line see it.
QList<K6AptStatus::Progress> readings(const QByteArray &status)
{
    QList<K6AptStatus::Progress> all;
    for (int end = status.indexOf('\n'); end >= 0; end = status.indexOf('\n', end + 1))
        all << K6AptStatus::of(status.left(end + 1));
    return all;
}

} // namespace

TEST(K6AptStatus, ABatchOfFourNamesEachPackageAndEndsWithAllConfigured)
{
    const QByteArray status = recorded("apt-batch-status-fd.status.txt");
    const QList<K6AptStatus::Progress> all = readings(status);
    ASSERT_EQ(all.size(), 32);
    // While apt downloads, no package and at most the downloads' fifth.
    EXPECT_EQ(all.at(5).package, QString());
    EXPECT_EQ(all.at(5).rate, 20);
    EXPECT_EQ(all.at(4).rate, 15);
    QStringList named;
    int previous = 0;
    for (const K6AptStatus::Progress &progress : all) {
        EXPECT_GE(progress.rate, previous);
        EXPECT_LE(progress.rate, 100);
        previous = progress.rate;
        if (!progress.package.isEmpty() && (named.isEmpty() || named.last() != progress.package))
            named << progress.package;
    }
    // Unpacked in one order, configured in another.
    EXPECT_EQ(named, (QStringList{"manypkg01", "manypkg02", "manypkg03", "tinya", "manypkg01", "manypkg02",
                                  "manypkg03"}));
    const K6AptStatus::Progress last = all.last();
    EXPECT_EQ(last.installed, (QStringList{"tinya", "manypkg01", "manypkg02", "manypkg03"}));
    EXPECT_EQ(last.package, "manypkg03");
    EXPECT_EQ(last.packageRate, 100);
    EXPECT_EQ(last.rate, 95);
    EXPECT_EQ(last.errors, 0);

    // tinya unpacked, then being configured: its own stages.
    const K6AptStatus::Progress unpacked = K6AptStatus::of(status.left(status.indexOf("Installing tinya") + 30));
    EXPECT_EQ(unpacked.package, "tinya");
    EXPECT_EQ(unpacked.packageRate, 50);
    EXPECT_EQ(unpacked.installed, QStringList());
    const K6AptStatus::Progress configuring = K6AptStatus::of(status.left(status.indexOf("Configuring tinya") + 30));
    EXPECT_EQ(configuring.packageRate, 80);
}

TEST(K6AptStatus, AFailedPreinstIsAnErrorAndConfiguresNothing)
{
    const QByteArray status = recorded("apt-batch-status-fd-failpre.status.txt");
    const K6AptStatus::Progress whole = K6AptStatus::of(status);
    EXPECT_EQ(whole.errors, 1);
    EXPECT_EQ(whole.installed, QStringList());
    EXPECT_EQ(whole.package, "tinyb");
    EXPECT_EQ(whole.packageRate, 50);
    // A last line not finished yet is left for the next reading.
    EXPECT_EQ(K6AptStatus::of(status.chopped(1)).packageRate, 30);
}

TEST(K6AptStatus, LinesOfOtherShapesAreSkipped)
{
    EXPECT_EQ(K6AptStatus::of("pmstatus:libc6:amd64:40.0000:Unpacking libc6 (amd64)\n").package, "libc6");
    EXPECT_EQ(K6AptStatus::of("pmstatus:tinya:40.0000:Unpacking tinya: with a colon\n").packageRate, 30);
    const K6AptStatus::Progress odd =
        K6AptStatus::of("pmstatus:tinya:nan:Installed tinya\npmstatus:tinya:-5:Installed\n"
                        "pmconffile:/etc/x:50.0:'a' 'b' 1 1\nnonsense\npmstatus::10:Installed\n"
                        "dlstatus:1:1e9:Retrieving file 1 of 1\n");
    EXPECT_EQ(odd.package, QString());
    EXPECT_EQ(odd.installed, QStringList());
    EXPECT_EQ(odd.rate, 0) << "a percentage outside 0..100 is not apt's";
}
