#ifndef HXUPGRADERROUTERPRIVATE_H
#define HXUPGRADERROUTERPRIVATE_H

#include "hxupgrader.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

// The router's state: the one upgrade engine of the process, whose reports it
// turns into events of the event log.
class HXUpgraderRouterPrivate : public QObject
{
    Q_OBJECT
public:
    explicit HXUpgraderRouterPrivate(QObject *parent = nullptr);

    // Run on the main thread, queued from the engine's threads.
    void scheduled(int err);
    void executed(QString package, int action, int err, QJsonObject object);

    HXUpgrader m_engine;
    bool m_rebootPending = false;
};

#endif
