// The storage check's reading of /proc/mdstat, /proc/self/mounts and the status
// of btrfs and ZFS, over the texts in tests/data/storage (its README says which
// are recorded and where).
#include "hxstoragebusy.h"

#include "yb2core/yb2file.h"

#include <gtest/gtest.h>

namespace {

// The check for an empty text matters: an empty text reads as not busy, so a missing data file
// would let the cases that expect false pass without testing anything.
QString storageText(const char *name)
{
    const QByteArray text = YB2File::readAll(QStringLiteral(SYSRENEW_TEST_DATA "/storage/") + QLatin1String(name));
    EXPECT_FALSE(text.isEmpty()) << name;
    return QString::fromUtf8(text);
}

struct Case
{
    const char *file;
    bool busy;
};

} // namespace

TEST(HXStorageBusy, MdstatArraysThatSyncAreBusy)
{
    // An array whose sync is delayed counts as busy, while one that is only pending does not.
    const Case cases[] = {{"mdstat-idle.txt", false},     {"mdstat-resync.txt", true},  {"mdstat-recovery.txt", true},
                          {"mdstat-check.txt", true},     {"mdstat-reshape.txt", true}, {"mdstat-delayed.txt", true},
                          {"mdstat-pending.txt", false}};
    for (const Case &c : cases)
        EXPECT_EQ(HXStorageBusy::mdstatBusy(storageText(c.file)), c.busy) << c.file;
    // No md driver loaded: the file is missing and reads empty.
    EXPECT_FALSE(HXStorageBusy::mdstatBusy(QString()));
}

TEST(HXStorageBusy, BtrfsRunningScrubBalanceAndReplace)
{
    // A scrub that has only just started already counts as running. Among the balances below, a
    // paused one does not.
    const Case scrubs[] = {{"btrfs-scrub-started.txt", true},
                           {"btrfs-scrub-running.txt", true},
                           {"btrfs-scrub-finished.txt", false}};
    for (const Case &c : scrubs)
        EXPECT_EQ(HXStorageBusy::btrfsScrubRunning(storageText(c.file)), c.busy) << c.file;
    const Case balances[] = {{"btrfs-balance-none.txt", false},
                             {"btrfs-balance-running.txt", true},
                             {"btrfs-balance-paused.txt", false}};
    for (const Case &c : balances)
        EXPECT_EQ(HXStorageBusy::btrfsBalanceRunning(storageText(c.file)), c.busy) << c.file;
    const Case replaces[] = {{"btrfs-replace-never.txt", false},
                             {"btrfs-replace-running.txt", true},
                             {"btrfs-replace-finished.txt", false}};
    for (const Case &c : replaces)
        EXPECT_EQ(HXStorageBusy::btrfsReplaceRunning(storageText(c.file)), c.busy) << c.file;
    // Another command's answer must not pass for a running one.
    EXPECT_FALSE(HXStorageBusy::btrfsReplaceRunning(storageText("btrfs-scrub-running.txt")));
    // Both texts report running work, so a reader that looked only for a general sign of activity
    // would answer true here.
    EXPECT_FALSE(HXStorageBusy::btrfsScrubRunning(storageText("btrfs-balance-running.txt")));
}

TEST(HXStorageBusy, BtrfsMountPointsOnceEachAndUnescaped)
{
    // The kernel writes a space in a mount point as \040, so "/mnt/b t" shows that the escape is
    // undone. The list is compared whole, which fixes the order and rules out repeated entries.
    EXPECT_EQ(HXStorageBusy::btrfsMountPoints(storageText("mounts.txt")),
              QStringList({"/mnt/b t", "/srv/data", "/srv/data/snap"}));
    // A file system of another type adds no mount point, even when it is the only line.
    EXPECT_TRUE(HXStorageBusy::btrfsMountPoints(QStringLiteral("/dev/vda1 / ext4 rw 0 0\n")).isEmpty());
}

TEST(HXStorageBusy, ZpoolScrubOrResilverInProgress)
{
    // A rebuild counts as busy like a scrub or a resilver.
    const Case cases[] = {{"zpool-idle.txt", false}, {"zpool-scrub.txt", true}, {"zpool-resilver.txt", true},
                          {"zpool-rebuild.txt", true}};
    for (const Case &c : cases)
        EXPECT_EQ(HXStorageBusy::zpoolBusy(storageText(c.file)), c.busy) << c.file;
    // The message printed when no pool exists must read as idle.
    EXPECT_FALSE(HXStorageBusy::zpoolBusy(QStringLiteral("no pools available\n")));
}
