#include "hxupgraderrouter.h"

#include <QJsonObject>

HXUpgraderRouter::HXUpgraderRouter(QObject *parent)
    : YB2TodoRouter(parent)
{
}

void HXUpgraderRouter::agent_version(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    retObject->object.insert(QStringLiteral("results"),
                             QJsonObject{{QStringLiteral("id"), QStringLiteral("R6EDIZOVAV")},
                                         {QStringLiteral("name"), QStringLiteral("sysrenew")},
                                         {QStringLiteral("version"), QStringLiteral("6.x")}});
    retObject->object.insert(QStringLiteral("err"), 0);
}
