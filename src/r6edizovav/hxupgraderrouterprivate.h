#ifndef HXUPGRADERROUTERPRIVATE_H
#define HXUPGRADERROUTERPRIVATE_H

#include "hxupgrader.h"

#include <QObject>

// The router's state: the one upgrade engine of the process.
class HXUpgraderRouterPrivate : public QObject
{
    Q_OBJECT
public:
    explicit HXUpgraderRouterPrivate(QObject *parent = nullptr);

    HXUpgrader m_engine;
    bool m_rebootPending = false;
};

#endif
