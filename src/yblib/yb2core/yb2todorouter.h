#ifndef YB2TODOROUTER_H
#define YB2TODOROUTER_H

#include "yb2rpcpacket.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>

#include <mutex>

// Dispatches a request to the slot named by its "cmd": a command is any slot
// declared as NAME(YB2RpcPacket *retObject, YB2RpcPacket cmdObject). A router
// without such a slot asks the routers chained behind it, in order.
class YB2TodoRouter : public QObject
{
    Q_OBJECT
public:
    static constexpr int ErrUnknownCommand = 9972;

    explicit YB2TodoRouter(QObject *parent = nullptr);

    void add(YB2TodoRouter *router);
    virtual bool doSlot(YB2RpcPacket &reply, const YB2RpcPacket &request);

private:
    // The index of the slot with that normalised signature, or -1.
    int methodIndex(const QByteArray &signature);

    // Every method of the most derived class by signature, looked up once: a
    // search of the meta-object compares every signature, on every request.
    std::once_flag m_methodsFound;
    QHash<QByteArray, int> m_methods; // filled once under m_methodsFound, then only read

    // Held while chained routers and their handlers run, so a router must never be
    // chained behind itself, directly or through another router.
    std::mutex chainMutex;
    QList<YB2TodoRouter *> chained; // guarded by chainMutex; not owned
};

#endif
