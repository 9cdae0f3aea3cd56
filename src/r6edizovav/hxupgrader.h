#ifndef HXUPGRADER_H
#define HXUPGRADER_H

#include "hxdeferral.h"
#include "hxpassprogress.h"
#include "k6aptneeds.h"
#include "k6blocklist.h"
#include "k6common.h"
#include "k6healthgate.h"
#include "k6versionkeeper.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QSet>

#include <atomic>
#include <mutex>
#include <thread>

// The upgrade engine: a worker thread that parks until a client or the schedule
// asks for a pass, then repairs the package system, lists what apt can upgrade,
// upgrades it package by package and cleans up.
class HXUpgrader : public K6Common
{
    Q_OBJECT
public:
    explicit HXUpgrader(QObject *parent = nullptr);
    // Stops the schedule thread and the worker and waits for both, so no thread
    // touches the engine once it is gone (a running apt command is waited for).
    ~HXUpgrader() override;

    bool start();
    // The versions kept out of every pass after they broke the health gate; its
    // file is cacheDir/blocked.json from start() on.
    K6BlockList &blockList() { return m_blockList; }
    // The pass's trigger as the pass history names it.
    static constexpr char TriggerRequested[] = "requested";
    static constexpr char TriggerScheduled[] = "scheduled";
    static constexpr char TriggerPreinstall[] = "preinstall";
    static constexpr char TriggerUndo[] = "undo";

    // force: the pass skips the storage and power checks.
    bool aptUpgrade(const QString &historyFile, const QString &trigger = QLatin1String(TriggerRequested),
                    bool force = false);
    void queuedRemove(const QString &package);
    QJsonObject progress(bool) override;
    // What the pass has really done so far; the router adds the history's side.
    HXPassProgress &passProgress() { return m_passProgress; }

    // Version and update discovery
    void currentVersion(QJsonObject &result, const QString &package) const;
    bool checkUpdate(QJsonObject &result, const QString &url) const;
    QList<QJsonObject> aptUpgradables() const;
    static QList<QJsonObject> aptUpgradablesIn(const QByteArray &listing, const QString &versionPackage);
    bool specialPackageIf(const QJsonObject &special, const QString &package, const QString &version) const;
    void specialTrigger(const QJsonObject &special, const QString &package) const;
    // What the next pass would do if it started now: the pass's own listing and
    // rules over the package lists as they are. Refreshes, locks and writes
    // nothing, so it may run beside a pass.
    QJsonObject preview() const;
    // The download size in bytes of each NAME=VERSION that "apt-cache show" described.
    static QHash<QString, qint64> archiveSizesIn(const QByteArray &shown);
    // Debian version order of a and b: negative, zero or positive.
    static int compareVersions(const QString &a, const QString &b);
    // The "upgradetime" of the cached update description, else the date of the
    // system version file; empty when neither has one.
    QString upgradeTime() const;
    // The second word of the first "date" line of the system version file.
    QString versionFileDate() const;
    // A package command asked for a reboot (Debian's /run/reboot-required).
    bool rebootRequired() const;

    // Puts every package of the newest finished pass back at its version before
    // that pass, in a pass of its own: ErrNone, ErrScheduledBusy while a pass
    // runs, ErrNoPackage when no pass left kept versions to put back.
    int requestRollback();

    // Schedule
    bool activeSchedule(const QJsonObject &schedule);
    // The moment the schedule starts its next pass, random delay included;
    // null without an active schedule. Any thread.
    QDateTime nextScheduledRun() const;

signals:
    void scheduled(int err);
    // For the metrics file, when it is configured: the packages apt can upgrade,
    // listed at the start of a pass (atWork) or counted before the engine parks
    // (after start and after each pass), and the installed system version.
    void upgradablesCounted(int pending, bool atWork, QString systemVersion);
    // A pass begins and ends, on the worker's thread: its preinstall part,
    // or the upgrade of what apt lists. stopped: the engine is stopping.
    void passStarting(QString trigger);
    void passFinished(bool stopped);
    // The pass leaves version alone for reason (as skipReason() tells it);
    // installed stays.
    void packageSkipped(QString package, QString installed, QString version, QString reason);
    // The health gate: checks that failed before the first package command, and
    // each package put back (from, to: the versions; to empty when removed) or
    // that failed to go back, with the failed check or "undo" as cause.
    void healthBaselineFailed(QStringList checks);
    void packageRolledBack(QString package, QString from, QString to, bool ok, QString cause, QString error);
    // The gate after the last package rolled the whole pass back, or an undo
    // pass put its packages back.
    void passRolledBack();
    // The pre-flight checks put the pass off before any package changed; first:
    // a deferral begins, not a further try of a scheduled one.
    void passDeferred(QString reason, bool first);
    // A deferred scheduled moment is given up: it was tried until its window
    // ended, or its schedule was removed.
    void deferralGivenUp(QString reason);

protected:
    void run() override;

    QString m_historyFile;    // guarded by m_packageMutex
    QString m_trigger;        // guarded by m_packageMutex
    bool m_force = false;     // guarded by m_packageMutex
    std::mutex m_packageMutex;
    QString m_currentPackage; // guarded by m_packageMutex
    std::atomic<int> m_packageTotal{0};
    HXPassProgress m_passProgress;
    // The part of the pass a batch run has done, 0..100; the pass's rate does
    // not fall below it while the packages after the run are reported.
    std::atomic<int> m_batchRate{0};
    std::atomic<bool> m_reboot{false};
    std::atomic<bool> m_scheduleThreadRunning{false};
    std::atomic<bool> m_scheduleActive{false};
    // Written by activeSchedule() only while no schedule thread runs, and by that
    // thread itself.
    QJsonObject m_schedule;
    QDateTime m_scheduledNextTime; // written under m_nextTimeMutex, read so by other threads
    QDateTime m_scheduledMoment;   // the same before its random delay, likewise
    mutable std::mutex m_nextTimeMutex;
    HXDeferral m_deferral;

private:
    // The special package rules of the edition, fetched once a pass.
    struct PassRules
    {
        QJsonObject description;
        QJsonObject special;
        bool trusted = false; // fetched over https: their triggers may run
    };

    // wait for the other installer, repair, rules, list, each package, finish,
    // clean up
    void upgradePass();
    // The configured packages installed after start and after each pass.
    void preinstallPass();
    // True when it had to wait: the other installer may have changed packages.
    bool waitWhileAnotherExecuting();
    // Sleeps that long, or less when the engine is stopped meanwhile.
    void pause(int milliseconds) const;
    // While another apt holds the lock of apt's cache (apt's daily download,
    // say), for a limited time: the repair would skip its work, and the
    // download or a package command would fail at once.
    void waitWhileCacheLocked();
    void repair();
    PassRules fetchRules() const;
    // Why the pass leaves this version of the package alone ("rules": the
    // edition's special rules hold it back; "blocked": it broke the health gate
    // once and is on the block list), or empty when it takes it. The pass and
    // its preview both decide by it.
    QString skipReason(const PassRules &rules, const QString &package, const QString &version) const;
    void listPackages(const PassRules &rules);
    // What apt says the listed packages the rules let through need; one that
    // apt cannot plan even alone is left to its own command.
    void planDownload(const PassRules &rules);
    K6AptNeeds printUris(const QStringList &specs, bool &planned) const;
    // Where the planned pass does not fit with the margin, empty when it does.
    QString spaceShortage() const;
    // Fetches every planned archive before the first package command, when
    // configured, and notes the packages whose archive did not arrive.
    void downloadFirst();
    // One apt run of the download, part of parts of it.
    QByteArray fetchArchives(const QStringList &specs, int part, int parts);
    // In apt's cache after the download, or needing no download.
    bool fetched(const K6AptNeeds::Archive &archive) const;
    // Each listed package that would need the network still, after the
    // download that printed output: its own archive or a dependency's is missing.
    void noteFailedDownloads(const QByteArray &output);
    // Reports the package failed when its download did and it is not at
    // version all the same; true then.
    bool downloadFailed(int index, const QString &package, const QString &version);
    YB2Process::Options aptOptions() const;
    // Why the appliance must not have packages changed now (storage busy, on
    // battery), or empty when it may; a requester may overrule these.
    QString conditionReason();
    // Ends the pass unstarted: nothing of it is left to resume.
    void deferPass(const QString &reason, bool scheduled);
    // Decides whether the package is upgraded, runs apt and records the outcome;
    // true when apt ran and the package counts as upgraded.
    bool upgradePackage(int index, const K6QueueRecord &record, const PassRules &rules);
    // The result of a package that is at its version already.
    static QJsonObject unchanged(const QString &package, const QString &status, const QString &version);
    static QString newStatusOf(const QJsonObject &result);
    bool runUpgrade(QJsonObject &result, const QString &package, const QString &version, const QString &status,
                    const QString &installed);
    void recordOutcome(int index, const QString &package, bool nowInstalled, const PassRules &rules);
    // Which queued packages a command has brought to their version, its own or
    // another's as a dependency.
    void noteInstalled();

    // A package of a batch run, and its state before the run.
    struct BatchMember
    {
        int index = -1;
        QString package;
        QString version;
        QString status;
        QString installed;
    };
    // passmode "batch": one apt run for every package the pass takes, then each
    // package of the queue in its order; what the run left behind runs alone.
    bool batchPass(const PassRules &rules);
    QList<BatchMember> batchMembers(const PassRules &rules) const;
    // The run's time, for a share of it in each package's result.
    qint64 runBatch(const QList<BatchMember> &members);
    void showBatchProgress(const QList<BatchMember> &members, const K6AptStatus::Progress &progress);
    // The package's result from the run, or, when the run left it behind, from
    // a command of its own; true when it counts as upgraded.
    bool finishBatchMember(const BatchMember &member, qint64 share, const PassRules &rules);
    static QStringList specsOf(const QList<BatchMember> &members);
    void finishPass(bool succeeded, const QString &historyFile);
    void setCurrentPackage(const QString &package);
    void setCurrentPackage(const QString &package, int rate);
    void cleanUp();
    void countUpgradables();
    void reportUpgradables(int pending, bool atWork);
    void scheduledThread();
    // The deferred scheduled pass's retry or the end of its window, when due.
    void tryDeferredAgain();
    // Ends a scheduled deferral under way, reporting it once.
    void giveUpDeferral();

    // The health gate of a pass (hxupgrader_health.cpp).
    struct HealthPass
    {
        bool active = false;   // a gate is configured
        bool rollback = false; // configured, and the baseline had a check to lose
        K6VersionKeeper keeper{QDir()};
        QSet<QString> excused; // checks failing already, counted against no package
        QList<K6VersionKeeper::Change> changes;      // of the last package command
        QList<QPair<QString, QString>> upgraded;     // package and version, passed the gate
        QString batchFailure; // the gate failed after the batch run and it stays: why
    };
    K6HealthGate healthGate() const;
    K6VersionKeeper versionKeeper() const;
    QList<K6HealthGate::Check> runHealthGate();
    // The gate's steps have no rate of their own: the package last run stays
    // shown with what its command reached until the next one starts.
    void enterGateStep(int step);
    void healthBaseline();
    void healthKeep(const QStringList &packages);
    // False when the gate failed after the package's command: the package then
    // counts as failed, put back when rollback is on.
    bool healthAfter(const QString &package, const QString &version, QJsonObject &result);
    // cause: what the history and the event log say put them back.
    bool putBack(const QList<K6VersionKeeper::Change> &changes, const QString &cause, QString *error);
    void excuseStillFailing();
    void healthFinal();
    // The gate once after a batch run (hxupgrader_batchgate.cpp). False when it
    // failed and the run was put back: its records wait again, for a command of
    // their own each with the gate after it, so that the one that broke it is
    // found.
    bool batchGatePassed(const QList<BatchMember> &members);
    // Whether a package the batch run upgraded counts as upgraded under the
    // gate; when the gate failed after the run and nothing went back, it is
    // reported failed with the failure.
    bool batchMemberHealthy(const BatchMember &member, QJsonObject &result);
    void undoPass();

    HealthPass m_health; // the worker's own

    K6BlockList m_blockList;
    // The pass's download, on the worker's thread only.
    struct DownloadPlan
    {
        QStringList specs; // NAME=VERSION
        K6AptNeeds needs;
        bool together = false; // apt planned them in one install
    };
    DownloadPlan m_downloadPlan;
    // A package whose archive the download did not bring: what apt said of it,
    // short and as printed.
    struct DownloadFailure
    {
        QString message;
        QString output;
    };
    QHash<QString, DownloadFailure> m_downloadFailed;

    std::thread m_worker;
    std::thread m_scheduleThread; // started and joined by activeSchedule() and the destructor
};

#endif
