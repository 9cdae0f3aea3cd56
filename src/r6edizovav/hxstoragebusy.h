#ifndef HXSTORAGEBUSY_H
#define HXSTORAGEBUSY_H

#include <QString>
#include <QStringList>

struct K6Settings;

// Whether the appliance's storage is rebuilding or being checked: an md array
// resyncing, recovering, checking or reshaping, a btrfs scrub, balance or device
// replace, a ZFS scrub or resilver. Upgrading then adds load and risk to disks
// that are already at their weakest. The parsers take the text the kernel or
// the tool writes; busy() reads and runs them on this appliance.
class HXStorageBusy
{
public:
    HXStorageBusy() = delete;

    // /proc/mdstat: an array with a sync operation running or waiting its turn.
    static bool mdstatBusy(const QString &mdstat);
    // /proc/self/mounts: the mount points of btrfs filesystems, once each.
    static QStringList btrfsMountPoints(const QString &mounts);
    static bool btrfsScrubRunning(const QString &status);
    static bool btrfsBalanceRunning(const QString &status);
    static bool btrfsReplaceRunning(const QString &status);
    // "zpool status": a pool with a scrub or resilver in progress.
    static bool zpoolBusy(const QString &status);

    // The md status and mounts files of the settings, and btrfs and zpool where
    // they are installed.
    static bool busy(const K6Settings &settings);
};

#endif
