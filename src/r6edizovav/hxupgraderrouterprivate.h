#ifndef HXUPGRADERROUTERPRIVATE_H
#define HXUPGRADERROUTERPRIVATE_H

#include "hxhookrunner.h"
#include "hxmetricsfile.h"
#include "hxrefusallimiter.h"
#include "hxupgrader.h"

class HXLogger;

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

// The router's state: the one upgrade engine of the process, whose reports it
// turns into events of the event log once the router has started.
class HXUpgraderRouterPrivate : public QObject
{
    Q_OBJECT
public:
    explicit HXUpgraderRouterPrivate(QObject *parent = nullptr);

    // Run on the main thread, queued from the engine's threads.
    void scheduled(int err);
    void executed(const QString &package, int action, int err);
    // A changing command refused to uid at now: a warning in the event log,
    // unless the same was refused to uid within the last minute. Any thread.
    void refused(const QString &cmd, qint64 uid, HXRefusalLimiter::Clock::time_point now);
    // The metrics file and the hooks as the settings ask; before the engine starts.
    void startReports(const K6Settings &settings);
    void upgradablesCounted(int pending, bool atWork, const QString &systemVersion);
    void writeMetrics();

    HXUpgrader m_engine;
    HXLogger *m_eventLogger = nullptr; // set by the router's start, before the engine runs
    HXRefusalLimiter m_refusals;
    std::unique_ptr<HXMetricsFile> m_metrics; // null when no file is configured
    HXMetricsFile::Snapshot m_figures;
    std::unique_ptr<HXHookRunner> m_hooks;
};

#endif
