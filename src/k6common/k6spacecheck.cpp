/*
 * Works out which filesystems a set of directories lies on and whether each has room for what will
 * be written there. volumesOf() merges directories by device number and notes which kinds of data
 * each filesystem takes. shortage() adds up the need per filesystem from those marks and stops at
 * the first that falls short.
 */
#include "k6spacecheck.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <QFile>

namespace {

constexpr qint64 MiB = 1024LL * 1024;

} // namespace

const QStringList &K6SpaceCheck::systemDirs()
{
    static const QStringList dirs{QStringLiteral("/"), QStringLiteral("/usr"), QStringLiteral("/var")};
    return dirs;
}

QList<K6SpaceCheck::Volume> K6SpaceCheck::volumesOf(const QString &archivesDir)
{
    QList<Volume> volumes;
    QStringList paths = systemDirs();
    // Put first, so that the filesystem with the archives is checked first and named by that
    // directory.
    paths.prepend(archivesDir);
    for (const QString &path : paths) {
        const QByteArray name = QFile::encodeName(path);
        struct stat status = {};
        struct statvfs space = {};
        if (::stat(name.constData(), &status) != 0 || ::statvfs(name.constData(), &space) != 0)
            continue;
        // Two directories on one filesystem share its free space: counted once.
        Volume *volume = nullptr;
        for (Volume &known : volumes) {
            if (known.device == quint64(status.st_dev))
                volume = &known;
        }
        if (!volume) {
            // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize.
            volumes.append(Volume{quint64(status.st_dev), qint64(space.f_bavail) * qint64(space.f_frsize), {}, false,
                                  false});
            volume = &volumes.last();
        }
        volume->paths.append(path);
        if (path == archivesDir)
            volume->holdsArchives = true;
        else
            volume->holdsSystem = true;
    }
    return volumes;
}

QString K6SpaceCheck::shortage(const QList<Volume> &volumes, qint64 downloadBytes, qint64 installBytes,
                               qint64 marginBytes)
{
    for (const Volume &volume : volumes) {
        // One filesystem for everything, with 50 MiB to download, 200 to install and a margin of
        // 100, needs 350. A negative size counts as 0.
        qint64 needed = marginBytes;
        if (volume.holdsArchives)
            needed += qMax<qint64>(0, downloadBytes);
        // Which of the system directories a package's files land in is not known
        // beforehand: each of their filesystems must take all of them.
        if (volume.holdsSystem)
            needed += qMax<qint64>(0, installBytes);
        // Free space is rounded down and the need up, so 99.5 against 100 MiB reads as 99 and 100.
        if (volume.freeBytes < needed)
            return QStringLiteral("%1: %2 MiB free, %3 MiB needed")
                .arg(volume.paths.first())
                .arg(volume.freeBytes / MiB)
                .arg((needed + MiB - 1) / MiB);
    }
    return QString();
}
