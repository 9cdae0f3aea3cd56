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
    // Safe to call from several threads at once, as long as the slots it reaches are.
    virtual bool doSlot(YB2RpcPacket &reply, const YB2RpcPacket &request);
    // Whether answering the request waits on a child process or the network, so
    // that a server answers it off its event loop. Asks the chained routers.
    virtual bool runsLong(const YB2RpcPacket &request);

private:
    // The index of the slot with that normalised signature, or -1.
    int methodIndex(const QByteArray &signature);
    QList<YB2TodoRouter *> chain();

    // Every method of the most derived class by signature, looked up once: a
    // search of the meta-object compares every signature, on every request.
    std::once_flag m_methodsFound;
    QHash<QByteArray, int> m_methods; // filled once under m_methodsFound, then only read

    // The chain is copied under the lock and asked outside it, so requests on
    // several threads run their handlers side by side. A router must never be
    // chained behind itself, directly or through another router.
    std::mutex chainMutex;
    QList<YB2TodoRouter *> chained; // guarded by chainMutex; not owned
};

#endif
