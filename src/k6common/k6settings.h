#ifndef K6SETTINGS_H
#define K6SETTINGS_H

#include <QDir>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// Everything the service is told or assumes about the appliance: the keys of
// config.json, and the fixed places of the appliance and of Debian's package
// tools. Filled once at start and handed down; a test roots the paths in a
// temporary directory instead.
struct K6Settings
{
    // config.json; readConfig() is the one place that knows its keys.
    bool debug = false;
    QString localListen;
    QString appName;
    QString anotherListen; // as written; trimmed where it is dialled
    QString kevaLog;
    QDir cacheDir{QStringLiteral("/keva/etc/installer")};
    QStringList preinstall;
    QString historyFile;
    // Install packages whose signature apt cannot check; only for appliances
    // whose repository is unsigned.
    bool allowUnauthenticated = false;
    QString ntpServer = QStringLiteral("pool.ntp.org"); // the clock source of the repair
    // Members of this group may change things, besides root; a group that does
    // not exist leaves that to root alone.
    QString adminGroup = QStringLiteral("sysrenew");
    // Every local user may use every command, as before access was checked.
    bool openAccess = false;
    // The Prometheus text file rewritten after start, each listing and each
    // pass; empty writes none.
    QString metricsFile;
    // Executables run after each pass, in name order.
    QString hooksDir = QStringLiteral("/etc/sysrenew/hooks.d");

    // The health gate of a pass: commands that must exit 0 (by /bin/sh -c) and
    // systemd units that must be active. Neither configured: no gate.
    QStringList healthCheck;
    QStringList healthUnits;
    int healthTimeout = 60; // seconds each check may take
    // With a gate: put back what broke it; false only reports.
    bool rollback = true;
    // Passes whose replaced versions stay kept for an undo.
    int keepPasses = 1;

    // Before the first package command of a pass
    bool downloadFirst = true; // fetch every listed package before changing any
    int spaceMargin = 100;     // MiB free beyond what apt says the pass needs
    bool storageCheck = true;  // no pass while a RAID array or pool rebuilds or scrubs
    QString powerCheck;        // exits 0 on mains power; empty: systemd-ac-power, if any
    int deferWindow = 120;     // minutes a deferred scheduled pass keeps trying
    int randomDelay = 0;       // minutes each scheduled moment may be moved by
    // Seconds between the tries of a deferred scheduled pass; no key, a test shortens it.
    int deferRetry = 600;
    // The storage check reads these; a test points them at recordings of its own.
    QString mdstatFile = QStringLiteral("/proc/mdstat");
    QString mountsFile = QStringLiteral("/proc/self/mounts");

    // apt's autoremove in the repair and the clean-up.
    bool autoremove = true;
    // "single": one apt command per package; "batch": one for the whole pass.
    QString passMode = QStringLiteral("single");

    // The directory of config.json, from the command line.
    QDir etcDir{QStringLiteral("/keva/etc/upgrader")};

    // The appliance
    QString scheduleFile = QStringLiteral("/keva/etc/installer/schedule.json");
    QString editionFile = QStringLiteral("/keva/etc/edition.json");
    QString versionFile = QStringLiteral("/keva/etc/version");
    QString upgradeFile = QStringLiteral("/keva/etc/upgrade.json");
    QString versionPackage = QStringLiteral("version-keva"); // the system version
    QString traceFile = QStringLiteral("/var/log/r6edizovav.log");
    qint64 traceFileMaxSize = 134217728;

    // Debian's package tools
    QString archivesDir = QStringLiteral("/var/cache/apt/archives");
    QString archivesLock = QStringLiteral("/var/cache/apt/archives/lock");
    QString listsDir = QStringLiteral("/var/lib/apt/lists");
    // Beside the lists, not inside: apt's refresh deletes files it does not know there.
    QString savedListsDir = QStringLiteral("/var/lib/apt/lists.sysrenew-saved");
    QString dpkgLock = QStringLiteral("/var/lib/dpkg/lock");
    QString dpkgFrontendLock = QStringLiteral("/var/lib/dpkg/lock-frontend");
    QString dpkgInfoDir = QStringLiteral("/var/lib/dpkg/info/");
    // Debian's convention: a package that needs a reboot creates this file.
    QString rebootRequired = QStringLiteral("/run/reboot-required");

    // Takes every key of config.json; a missing key or one of the wrong JSON type
    // leaves the default, or the empty value where the key has none.
    void readConfig(const QJsonObject &config);
    // The work-queue file in cacheDir.
    QString queueFile() const;
    // apt's terminal log of the last package command, in cacheDir.
    QString typescriptFile() const;
};

#endif
