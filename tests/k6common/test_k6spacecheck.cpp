// What apt says a pass needs, over its plans recorded in the test sandbox, and
// whether the filesystems have room for it.
#include "k6aptneeds.h"
#include "k6failurereason.h"
#include "k6spacecheck.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Feeds recorded apt output to K6AptNeeds and checks the download size, the installed size and the
// archives it reads from it. The lines a failed fetch has about one archive go on to
// K6FailureReason, which makes the message from them. The SpaceCheck tests give such sizes to
// K6SpaceCheck::shortage as plain numbers, with made-up volumes for exact limits and then with the
// real filesystems. An empty text from shortage means that there is room.
constexpr qint64 MiB = 1024LL * 1024;

QByteArray recorded(const char *name)
{
    // SYSRENEW_TEST_DATA is a string literal set by the build and is joined with the slash at
    // compile time.
    QFile file(QStringLiteral(SYSRENEW_TEST_DATA "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// The path is what a shortage message begins with. A volume that holds both archives and system
// gets the archive path.
K6SpaceCheck::Volume volume(quint64 device, qint64 freeBytes, bool archives, bool system)
{
    return K6SpaceCheck::Volume{device, freeBytes, {archives ? QStringLiteral("/var/cache/apt/archives")
                                                             : QStringLiteral("/usr")},
                                archives, system};
}

// An empty result means that the plan has no archive to fetch for the package.
QString archiveFile(const K6AptNeeds &needs, const char *package)
{
    const std::optional<K6AptNeeds::Archive> archive = needs.archiveOf(QLatin1String(package));
    return archive ? archive->file : QString();
}

} // namespace

TEST(AptNeeds, APlanOfThreeUpgradesNamesEachArchiveAndTheirSum)
{
    const K6AptNeeds needs = K6AptNeeds::of(recorded("apt-print-uris.txt"));
    EXPECT_EQ(needs.downloadBytes(), 2108);
    EXPECT_EQ(needs.installBytes(), 0);
    ASSERT_EQ(needs.archives().size(), 3);
    qint64 sum = 0;
    for (const K6AptNeeds::Archive &archive : needs.archives())
        sum += archive.size;
    // The total apt states and the sizes of the single archives are read from different lines, so
    // they check each other.
    EXPECT_EQ(sum, needs.downloadBytes());
    EXPECT_EQ(archiveFile(needs, "tinya"), QStringLiteral("tinya_1.1_all.deb"));
    EXPECT_EQ(archiveFile(needs, "manypkg01"), QStringLiteral("manypkg01_1.1_all.deb"));
    EXPECT_EQ(archiveFile(needs, "tiny"), QString()) << "a prefix of a name is no name";
}

TEST(AptNeeds, AnArchiveInTheCacheAlreadyNeedsNoDownload)
{
    const K6AptNeeds needs = K6AptNeeds::of(recorded("apt-print-uris-cached.txt"));
    // The cached archives are left out of the sum as well as of the list: 698 bytes remain of the
    // 2108 in the full plan.
    EXPECT_EQ(needs.downloadBytes(), 698);
    EXPECT_EQ(archiveFile(needs, "tinya"), QString());
    EXPECT_EQ(archiveFile(needs, "tinyb"), QStringLiteral("tinyb_1.1_all.deb"));
}

// apt's failure names an archive by its URI; in the cache, a version's epoch
// is part of its name.
TEST(AptNeeds, AFailedFetchIsFoundUnderEitherNameOfItsArchive)
{
    const K6AptNeeds plain = K6AptNeeds::of(recorded("apt-print-uris.txt"));
    const K6AptNeeds epoch = K6AptNeeds::of(recorded("apt-print-uris-epoch.txt"));
    ASSERT_TRUE(plain.archiveOf(QStringLiteral("tinyb")));
    ASSERT_TRUE(epoch.archiveOf(QStringLiteral("epochpkg")));
    // The %3a stands for the colon after the epoch 1. The messages below name the same archive
    // without it, as epochpkg_1.1_all.deb.
    EXPECT_EQ(epoch.archiveOf(QStringLiteral("epochpkg"))->file, QStringLiteral("epochpkg_1%3a1.1_all.deb"));

    const struct
    {
        K6AptNeeds::Archive archive;
        const char *fetch;
        const char *message; // nullptr: no line names the archive
    } cases[] = {
        {*plain.archiveOf(QStringLiteral("tinyb")), "apt-download-only-404.txt",
         "Download of tinyb_1.1_all.deb failed: 404 File not found"},
        {*plain.archiveOf(QStringLiteral("tinya")), "apt-download-only-404.txt", nullptr},
        {*epoch.archiveOf(QStringLiteral("epochpkg")), "apt-download-only-404-epoch.txt",
         "Download of epochpkg_1.1_all.deb failed: 404 File not found"},
        {*plain.archiveOf(QStringLiteral("tinya")), "apt-download-only-404-epoch.txt", nullptr},
        // A name that ends another's is not that one.
        {K6AptNeeds::Archive{QStringLiteral("nyb_1.1_all.deb"), 1, QStringLiteral("http://h/pool/nyb_1.1_all.deb")},
         "apt-download-only-404.txt", nullptr},
    };
    for (const auto &c : cases) {
        // Only lines about this archive may be returned, or one package would be blamed for
        // another's failed fetch.
        const QByteArray about = c.archive.linesIn(recorded(c.fetch));
        if (!c.message) {
            EXPECT_TRUE(about.isEmpty()) << c.archive.file.toStdString() << " in " << c.fetch << ": " << about.constData();
            continue;
        }
        EXPECT_EQ(K6FailureReason::of(about, 100).message, QLatin1String(c.message)) << c.fetch;
        EXPECT_EQ(K6FailureReason::of(about, 100).code, QStringLiteral("download")) << c.fetch;
    }
}

TEST(AptNeeds, SpaceFreedCountsBelowZero)
{
    const K6AptNeeds needs = K6AptNeeds::of(recorded("apt-print-uris-remove.txt"));
    EXPECT_EQ(needs.downloadBytes(), 0);
    // The sign tells freeing from using: a removal that frees 1024 bytes counts as -1024.
    EXPECT_EQ(needs.installBytes(), -1024);
    EXPECT_TRUE(needs.archives().isEmpty());
}

TEST(AptNeeds, PlansAddedCountAnArchiveOnce)
{
    K6AptNeeds sum;
    sum.add(K6AptNeeds::of(recorded("apt-print-uris.txt")));
    sum.add(K6AptNeeds::of(recorded("apt-print-uris-cached.txt")));
    EXPECT_EQ(sum.archives().size(), 3);
    // The second plan's archives are all in the first, so the sum stays at 2108 and does not
    // become 2108 + 698 = 2806.
    EXPECT_EQ(sum.downloadBytes(), 2108);
}

TEST(AptNeeds, SizesInAptsUnits)
{
    EXPECT_EQ(K6AptNeeds::bytesOf("1398 B"), 1398);
    // Units go by thousands, not by 1024: 12.3 kB is 12300 bytes. The comma in the next case only
    // groups digits.
    EXPECT_EQ(K6AptNeeds::bytesOf("12.3 kB"), 12300);
    EXPECT_EQ(K6AptNeeds::bytesOf("1,234 kB"), 1234000);
    EXPECT_EQ(K6AptNeeds::bytesOf("2 MB"), 2000000);
    EXPECT_EQ(K6AptNeeds::bytesOf("1.5 GB"), 1500000000);
    EXPECT_EQ(K6AptNeeds::bytesOf("0 B"), 0);
    // Since 0 is a valid size, -1 marks what can't be read. A sign, an exponent or a missing blank
    // before the unit is refused, and the last value, about 10^26 bytes, is far beyond what 64
    // bits hold.
    for (const char *odd : {"", "B", "12 XB", "-3 kB", "1e3 B", "12kB", "99999999999999 TB"})
        EXPECT_EQ(K6AptNeeds::bytesOf(odd), -1) << odd;
}

TEST(AptNeeds, AnOutputWithoutAPlanNeedsNothing)
{
    // The last output looks like a plan but has no number where the sizes belong, so neither a
    // total nor an archive may come of it.
    for (const QByteArray &output : {QByteArray(), QByteArray("E: Unable to correct problems\n"),
                                     QByteArray("Need to get lots of archives.\n'x' y.deb notanumber\n")}) {
        const K6AptNeeds needs = K6AptNeeds::of(output);
        EXPECT_EQ(needs.downloadBytes(), 0);
        EXPECT_EQ(needs.installBytes(), 0);
        EXPECT_TRUE(needs.archives().isEmpty());
    }
}

TEST(AptNeeds, AFailedFetchAmongOthersIsToldApartByItsArchive)
{
    // What the download first reports for the package whose archive is gone.
    const QByteArray output = recorded("apt-download-only-404.txt");
    QByteArray about;
    for (const QByteArray &line : output.split('\n')) {
        // split() takes the line ends away, so each line kept gets its own back.
        if (line.contains("tinyb_1.1_all.deb"))
            about += line + '\n';
    }
    const K6FailureReason reason = K6FailureReason::of(about, 100);
    EXPECT_EQ(reason.code, QStringLiteral("download"));
    EXPECT_EQ(reason.message, QStringLiteral("Download of tinyb_1.1_all.deb failed: 404 File not found"));
}

TEST(SpaceCheck, EachVolumeMustHoldItsShareAndTheMargin)
{
    const QList<K6SpaceCheck::Volume> split{volume(1, 10 * MiB, true, false), volume(2, 50 * MiB, false, true)};
    // Exactly full is still enough: 9 + 1 MiB of margin on the 10 MiB volume, 40 + 1 on the one of
    // 50.
    EXPECT_EQ(K6SpaceCheck::shortage(split, 9 * MiB, 40 * MiB, MiB), QString());
    // One byte more needs 10 MiB and a byte, which the message rounds up to 11 so that it does not
    // show the same number twice.
    EXPECT_EQ(K6SpaceCheck::shortage(split, 9 * MiB + 1, 40 * MiB, MiB),
              QStringLiteral("/var/cache/apt/archives: 10 MiB free, 11 MiB needed"));
    // The margin is asked of the system volume too: 49 + 1 MiB and one byte is shown as 51.
    EXPECT_EQ(K6SpaceCheck::shortage(split, 0, 49 * MiB + 1, MiB), QStringLiteral("/usr: 50 MiB free, 51 MiB needed"));
    // The cache on the system's filesystem takes both.
    const QList<K6SpaceCheck::Volume> one{volume(1, 50 * MiB, true, true)};
    // Both needs add up on one volume while the margin counts once: 25 + 24 + 1 = 50 fits, and 25
    // + 25 + 1 = 51 below does not.
    EXPECT_EQ(K6SpaceCheck::shortage(one, 25 * MiB, 24 * MiB, MiB), QString());
    EXPECT_FALSE(K6SpaceCheck::shortage(one, 25 * MiB, 25 * MiB, MiB).isEmpty());
    // Space freed is no room won for the downloads, which come first.
    EXPECT_FALSE(K6SpaceCheck::shortage(one, 50 * MiB, -40 * MiB, MiB).isEmpty());
    // The margin must be free even when the pass needs nothing.
    EXPECT_EQ(K6SpaceCheck::shortage(one, 0, 0, 50 * MiB), QString());
    EXPECT_FALSE(K6SpaceCheck::shortage(one, 0, 0, 50 * MiB + 1).isEmpty());
}

TEST(SpaceCheck, TheRealFilesystemsAreEachListedOnce)
{
    QTemporaryDir archives;
    ASSERT_TRUE(archives.isValid());
    const QList<K6SpaceCheck::Volume> volumes = K6SpaceCheck::volumesOf(archives.path());
    ASSERT_FALSE(volumes.isEmpty());
    int cache = 0;
    int system = 0;
    QList<quint64> devices;
    for (const K6SpaceCheck::Volume &found : volumes) {
        // A device listed twice would have its free space counted twice.
        EXPECT_FALSE(devices.contains(found.device));
        devices << found.device;
        EXPECT_GE(found.freeBytes, 0);
        cache += found.holdsArchives ? 1 : 0;
        system += found.holdsSystem ? 1 : 0;
    }
    // The archive directory lies on one filesystem, whereas the system may be spread over several.
    EXPECT_EQ(cache, 1);
    EXPECT_GE(system, 1);
    EXPECT_EQ(K6SpaceCheck::shortage(volumes, 0, 0, 0), QString());
    // Half of the largest value is more than a disk has free, and leaves headroom for sums made
    // with it.
    EXPECT_FALSE(K6SpaceCheck::shortage(volumes, 0, 0, std::numeric_limits<qint64>::max() / 2).isEmpty());
}
