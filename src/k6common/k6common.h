#ifndef K6COMMON_H
#define K6COMMON_H

#include "k6aptstatus.h"
#include "k6dpkgsnapshot.h"
#include "k6parkgate.h"
#include "k6settings.h"
#include "k6workqueue.h"

#include "hxprotocol.h"
#include "yb2core/yb2process.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

// Shared state of the upgrade engine and every operation on the Debian package
// system: queries, apt runs with progress, the work queue with the suspension
// gate, and repair. The engine derives from it and supplies progress() and run().
class K6Common : public QObject
{
    Q_OBJECT
public:
    // Actions of aptExecute.
    enum Action {
        ActionInstall = 1,
        ActionUpgrade = 2,
        ActionReinstall = 3,
        ActionRemove = 4,
    };
    explicit K6Common(QObject *parent = nullptr);
    ~K6Common() override;

    // Set before the worker starts; read-only afterwards.
    void setSettings(const K6Settings &settings);
    const K6Settings &settings() const { return m_settings; }

    virtual QJsonObject progress(bool) = 0;
    virtual void run() = 0;
    virtual bool anotherExecuting() const;

    // A Debian package name, optionally with ":" and an architecture. Names from
    // outside become apt and dpkg arguments, so anything else is refused before a
    // command runs.
    static bool isPackageName(const QString &name);

    // Readers of dpkg's and apt's output, pure functions over the text.
    static bool dpkgStatusIn(const QByteArray &listing, const QString &package, QString &status, QString &version);
    static QList<QJsonObject> dpkgPackagesIn(const QByteArray &listing);
    static QList<QJsonObject> dpkgBrokensIn(const QList<QJsonObject> &packages);
    static QJsonObject debInfoFrom(const QByteArray &shown);

    // Queries
    bool dpkgStatus(const QString &package, QString &status, QString &version) const;
    QList<QJsonObject> dpkgPackages() const;
    // The records of the named packages only; names dpkg does not know are left out.
    QList<QJsonObject> dpkgPackagesOf(const QStringList &packages) const;
    QList<QJsonObject> dpkgBrokens() const;
    bool debInfo(const QString &package, QJsonObject &info) const;
    bool isBusy() const;

    // Apt runs and their progress. A refresh asked for while one runs waits for
    // that one and shares its outcome: a second would only queue for apt's lock.
    bool aptUpdate(QString *errorText);
    bool aptExecute(QJsonObject &result, const QString &package, int action);
    // The same, for a caller that has just asked dpkgStatus for the package: its
    // answer is the state before the command, and dpkg is not asked again.
    bool aptExecute(QJsonObject &result, const QString &package, int action, const QString &oldStatus,
                    const QString &oldVersion);
    void updateProgress(int step, int rate);
    static bool aptDownloading(int &percent, QString &package, const QByteArray &output);
    static int aptUnpacking(QString &package, const QStringList &lines);
    static int aptSettingUp(QString &package, const QStringList &lines);
    static bool aptAmounts(int &amount, const QStringList &lines);
    void removeSourcesList();
    // One apt install of every NAME=VERSION, run as aptExecute runs one package,
    // with apt's status lines on a pipe of their own: onStatus gets what they say
    // at every poll and once more at the end.
    YB2Process::Result aptInstallAll(const QStringList &nameVersions,
                                     const std::function<void(const K6AptStatus::Progress &)> &onStatus);

    // Work queue and suspension
    K6WorkQueue &workQueue() { return m_queue; }
    bool queueLoadFrom(const QString &fileName);
    // Hands out the next waiting record and makes it the current one.
    int queuePrepare(K6QueueRecord &record);
    void queueUpdateStep(int step);
    void preinstalling();
    void suspend();
    void resume();
    // resume(), but when the gate is open (the worker has not parked yet) the
    // request is kept and the worker's next suspend() returns at once.
    void resumeOrDefer();
    int step(bool &parked) const;
    bool suspended() const;
    // Runs action while the worker waits at the gate, holding the gate shut so
    // that no request wakes the worker before action returns; false, without
    // running it, when the worker is not parked.
    bool whileParked(const std::function<void()> &action);

    // Repair, purge and reinstall
    bool aptRepair();
    bool aptPurge(const QString &package) const;
    int aptPurge(const QList<QJsonObject> &packages) const;
    bool aptReinstall(const QString &package) const;
    int aptReinstall(const QList<QJsonObject> &packages) const;

    // "apt autoremove" unless the settings leave it out; reports each package it
    // removed with packageRemoved.
    void aptAutoremove(const YB2Process::Options &options);
    // The packages installed in before that after no longer lists as installed:
    // records with "package" and the "version" they had.
    static QList<QJsonObject> removedBetween(const QList<QJsonObject> &before, const QList<QJsonObject> &after);
    // What "apt-get -s autoremove" says it would remove, in the same form.
    static QList<QJsonObject> autoremovalsIn(const QByteArray &simulated);
    // Asks apt what its autoremove would remove now; changes nothing.
    QList<QJsonObject> autoremovals() const;
    // How a removal by autoremove is described in the pass history.
    static constexpr char AutoremoveCommand[] = "apt autoremove";

signals:
    void executed(QString package, int action, int err, QJsonObject object);
    // A package command of a pass is about to run; installed is the version
    // before it, empty when not known yet. executed follows once it has run.
    void packageStarting(QString package, QString installed);
    // A package command of a pass removed package, which was at version.
    void packageRemoved(QString package, QString version, QString command);
    // The worker has parked at the gate. Emitted with the gate's lock held, so
    // connect it queued; by the time a receiver runs, a request may have woken
    // the worker again.
    void parked();

protected:
    // A command of the closing sequences of repair and clean-up.
    struct ClosingCommand
    {
        QString program;
        QStringList arguments;
        int finishTimeout; // below 0: no limit
        int rate;          // published at the given step once it has run; 0 for none
    };
    // Runs each command in order, whatever the ones before returned.
    void runClosing(const QList<ClosingCommand> &commands, const YB2Process::Options &options, int step);
    // apt's refresh of the package lists, directly or through a terminal that
    // makes apt print its download display. With clearLists, the lists moved
    // aside by removeSourcesList come back when it fails.
    YB2Process::Result refreshLists(bool clearLists, bool throughTerminal, const YB2Process::Options &options);
    // Releases a parked worker for good: unlike resume(), this also holds for a
    // worker that parks only afterwards.
    void stopWorker() { m_gate.stop(); }
    bool stopping() const { return m_gate.stopping(); }
    // Another apt holds the lock of apt's cache: it is downloading there.
    bool archivesLocked() const;
    QStringList aptSafetyOptions() const;
    // One word for /bin/sh, whatever it holds.
    static QString shellQuoted(const QString &word);
    // The environment additions of apt and dpkg commands that could ask questions.
    static const QHash<QString, QString> &nonInteractive();

    K6Settings m_settings; // set before the worker starts, read-only afterwards
    std::atomic<int> m_step{HXProtocol::StepIdle};
    std::atomic<int> m_rate{0};
    K6WorkQueue m_queue;
    K6ParkGate m_gate;
    std::atomic<bool> m_clearLists{true};

private:
    bool refreshNow(QString *errorText);
    // Returns once no refresh that aptUpdate started is running.
    void waitWhileRefreshing();
    // Puts the list files moved aside by removeSourcesList back (the refresh failed)
    // or deletes them (it succeeded).
    void restoreSourcesList(bool refreshed);
    // "apt VERB" with the options of every package command, up to the names.
    QString installCommand(const QString &verb) const;
    // Where `script` may keep the terminal log of a package command: the cache
    // directory's typescript, or nowhere when that may not be written.
    QString typescriptFile() const;
    // dpkg's listing of every package it has, as kept while its database stays
    // as it was; nothing when dpkg could not list.
    std::optional<QByteArray> dpkgListing() const;
    mutable K6DpkgSnapshot m_dpkgSnapshot;
    std::mutex m_refreshMutex;
    std::condition_variable m_refreshEnded;
    bool m_refreshing = false; // guarded by m_refreshMutex
    quint64 m_refreshes = 0;   // guarded by m_refreshMutex; refreshes ended so far
    bool m_refreshed = false;  // guarded by m_refreshMutex; outcome of the last one
    QString m_refreshError;    // guarded by m_refreshMutex; its error text, if any
};

#endif
