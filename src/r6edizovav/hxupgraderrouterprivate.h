#ifndef HXUPGRADERROUTERPRIVATE_H
#define HXUPGRADERROUTERPRIVATE_H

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

    HXUpgrader m_engine;
    HXLogger *m_eventLogger = nullptr; // set by the router's start, before the engine runs
};

#endif
