#ifndef HXUPGRADERROUTERPRIVATE_H
#define HXUPGRADERROUTERPRIVATE_H

#include "hxrefusallimiter.h"
#include "hxupgrader.h"

class HXLogger;

#include <QJsonObject>
#include <QObject>
#include <QString>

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

    HXUpgrader m_engine;
    HXLogger *m_eventLogger = nullptr; // set by the router's start, before the engine runs
    HXRefusalLimiter m_refusals;
};

#endif
