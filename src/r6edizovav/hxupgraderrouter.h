#ifndef HXUPGRADERROUTER_H
#define HXUPGRADERROUTER_H

#include "yb2core/yb2todorouter.h"

// The service's commands. Each private slot NAME(YB2RpcPacket*, YB2RpcPacket) is
// the command "NAME"; it fills the reply's "err" and, where it has one, "results".
class HXUpgraderRouter : public YB2TodoRouter
{
    Q_OBJECT
public:
    explicit HXUpgraderRouter(QObject *parent = nullptr);

private slots:
    void agent_version(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
};

#endif
