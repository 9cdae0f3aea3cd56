#include "hxupgraderrouterprivate.h"

HXUpgraderRouterPrivate::HXUpgraderRouterPrivate(QObject *parent)
    : QObject(parent)
{
}
