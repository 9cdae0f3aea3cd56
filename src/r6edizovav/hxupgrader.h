#ifndef HXUPGRADER_H
#define HXUPGRADER_H

#include "k6common.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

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
    // The pass's trigger as the pass history names it.
    static constexpr char TriggerRequested[] = "requested";
    static constexpr char TriggerScheduled[] = "scheduled";
    static constexpr char TriggerPreinstall[] = "preinstall";

    bool aptUpgrade(const QString &historyFile, const QString &trigger = QLatin1String(TriggerRequested));
    void queuedRemove(const QString &package);
    QJsonObject progress(bool) override;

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

    // Schedule
    bool activeSchedule(const QJsonObject &schedule);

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
    // The edition's rules hold version back; installed stays.
    void packageSkipped(QString package, QString installed, QString version);

protected:
    void run() override;

    QString m_historyFile;    // guarded by m_packageMutex
    QString m_trigger;        // guarded by m_packageMutex
    std::mutex m_packageMutex;
    QString m_currentPackage; // guarded by m_packageMutex
    std::atomic<int> m_packageTotal{0};
    // The part of the pass a batch run has done, 0..100; the pass's rate does
    // not fall below it while the packages after the run are reported.
    std::atomic<int> m_batchRate{0};
    std::atomic<bool> m_reboot{false};
    std::atomic<bool> m_scheduleThreadRunning{false};
    std::atomic<bool> m_scheduleActive{false};
    // Written by activeSchedule() only while no schedule thread runs, and by that
    // thread itself.
    QJsonObject m_schedule;
    QDateTime m_scheduledNextTime;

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
    void repair();
    PassRules fetchRules() const;
    // Why the pass leaves this version of the package alone ("rules": the
    // edition's special rules hold it back), or empty when it takes it. The pass
    // and its preview both decide by it.
    QString skipReason(const PassRules &rules, const QString &package, const QString &version) const;
    void listPackages(const PassRules &rules);
    // Decides whether the package is upgraded, runs apt and records the outcome;
    // true when apt ran and the package counts as upgraded.
    bool upgradePackage(int index, const K6QueueRecord &record, const PassRules &rules);
    // The result of a package that is at its version already.
    static QJsonObject unchanged(const QString &package, const QString &status, const QString &version);
    static QString newStatusOf(const QJsonObject &result);
    bool runUpgrade(QJsonObject &result, const QString &package, const QString &version, const QString &status,
                    const QString &installed);
    void recordOutcome(int index, const QString &package, bool nowInstalled, const PassRules &rules);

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
    void finishPass(bool succeeded, const QString &historyFile);
    void setCurrentPackage(const QString &package);
    void cleanUp();
    void countUpgradables();
    void reportUpgradables(int pending, bool atWork);
    void scheduledThread();

    std::thread m_worker;
    std::thread m_scheduleThread; // started and joined by activeSchedule() and the destructor
};

#endif
