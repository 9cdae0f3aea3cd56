#ifndef HXUPGRADERROUTERPRIVATE_H
#define HXUPGRADERROUTERPRIVATE_H

#include "hxhookrunner.h"
#include "hxmetricsfile.h"
#include "hxpasshistory.h"
#include "hxrefusallimiter.h"
#include "hxupgrader.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

class HXLogger;

// The router's state: the one upgrade engine of the process, whose reports it
// turns into events of the event log once the router has started, and into the
// pass history.
class HXUpgraderRouterPrivate : public QObject
{
    Q_OBJECT
public:
    explicit HXUpgraderRouterPrivate(QObject *parent = nullptr);

    // Run on the main thread, queued from the engine's threads.
    void scheduled(int err);
    void executed(const QString &package, int action, int err);
    void deferred(const QString &reason, bool first);
    void deferralGivenUp(const QString &reason);
    // A changing command refused to uid at now: a warning in the event log,
    // unless the same was refused to uid within the last minute. Any thread.
    void refused(const QString &cmd, qint64 uid, HXRefusalLimiter::Clock::time_point now);
    // The metrics file and the hooks as the settings ask; after the history's
    // storage is set, before the engine starts.
    void startReports(const K6Settings &settings);
    void upgradablesCounted(int pending, bool atWork, const QString &systemVersion);
    // Hands the record to the hooks and puts the pass into the metrics file.
    void reportPass(qint64 id);
    // The figures of the history: passes and commands by outcome, and the last
    // pass that ended, if record is one.
    void takePassFigures(const QJsonObject &record);
    void writeMetrics();

    // The "packages" member of the pass record for a package command's result.
    static QJsonObject packageEntry(const QString &package, int err, const QJsonObject &result);

    // Before the engine: the engine's worker records into it until it is joined.
    HXPassHistory m_history;
    HXUpgrader m_engine;
    HXLogger *m_eventLogger = nullptr; // set by the router's start, before the engine runs
    HXRefusalLimiter m_refusals;
    std::unique_ptr<HXMetricsFile> m_metrics; // null when no file is configured
    HXMetricsFile::Snapshot m_figures;
    std::unique_ptr<HXHookRunner> m_hooks;

signals:
    // The record of pass id is complete; on the router's thread.
    void passEnded(qint64 id);

private:
    // The pass history's part, run on the engine's worker thread as the engine
    // reports: a row is stored before the engine goes on, so a power cut finds
    // the package that was in flight.
    void passStarting(const QString &trigger);
    void packageStarting(const QString &package, const QString &installed);
    void packageSkipped(const QString &package, const QString &installed, const QString &version);
    void packageExecuted(const QString &package, int err, const QJsonObject &result);
    void passFinished(bool stopped);

    // Used only on the engine's worker thread.
    qint64 m_pass = -1;
    qint64 m_entry = -1;
    bool m_passDeferred = false;
};

#endif
