/*
 * Puts a root in front of the default paths by plain string joining and creates the directories
 * they need.
 */
#include "rootedsettings.h"

#include <QDir>
#include <QFileInfo>

K6Settings settingsRootedAt(const QString &root)
{
    K6Settings settings;
    const QString etcDir = root + settings.etcDir.path();
    const QString cacheDir = root + settings.cacheDir.path();
    settings.etcDir = QDir(etcDir);
    settings.cacheDir = QDir(cacheDir);
    QDir().mkpath(etcDir);
    QDir().mkpath(cacheDir);
    // A path setting left out of this list keeps pointing at the real machine. With root /tmp/t,
    // /a/b becomes /tmp/t/a/b and only /tmp/t/a is made here, as an entry may be a file.
    for (QString *path : {&settings.scheduleFile, &settings.editionFile, &settings.versionFile, &settings.upgradeFile,
                          &settings.traceFile, &settings.archivesDir, &settings.archivesLock, &settings.listsDir,
                          &settings.savedListsDir, &settings.dpkgLock, &settings.dpkgFrontendLock,
                          &settings.dpkgInfoDir, &settings.rebootRequired}) {
        *path = root + *path;
        QDir().mkpath(QFileInfo(*path).absolutePath());
    }
    QDir().mkpath(settings.archivesDir);
    QDir().mkpath(settings.listsDir);
    QDir().mkpath(settings.dpkgInfoDir);
    return settings;
}

// The directory object must outlive the use of the settings, since its destructor normally deletes
// the tree.
K6Settings settingsRootedAt(const QTemporaryDir &dir)
{
    return settingsRootedAt(dir.path());
}
