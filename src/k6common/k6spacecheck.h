#ifndef K6SPACECHECK_H
#define K6SPACECHECK_H

#include <QList>
#include <QString>
#include <QStringList>

// Whether the filesystems a pass writes to have room for it: apt's cache gets
// the downloads, the system directories the installed size change, and each
// keeps a margin free besides.
class K6SpaceCheck
{
public:
    // A filesystem as statvfs sees it, with what the pass puts there.
    struct Volume
    {
        quint64 device = 0;
        qint64 freeBytes = 0;
        QStringList paths;
        bool holdsArchives = false;
        bool holdsSystem = false;
    };

    // The directories whose filesystems take the installed files.
    static const QStringList &systemDirs();
    // The filesystems of archivesDir and systemDirs(), each once; a directory
    // statvfs cannot read is left out.
    static QList<Volume> volumesOf(const QString &archivesDir);
    // The first volume short of room, as "PATH: N MiB free, M MiB needed";
    // empty when every one has enough.
    static QString shortage(const QList<Volume> &volumes, qint64 downloadBytes, qint64 installBytes,
                            qint64 marginBytes);
};

#endif
