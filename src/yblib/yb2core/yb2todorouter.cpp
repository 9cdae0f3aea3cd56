#include "yb2todorouter.h"

#include <QMetaMethod>
#include <QMetaObject>

#include <algorithm>

YB2TodoRouter::YB2TodoRouter(QObject *parent)
    : QObject(parent)
{
}

void YB2TodoRouter::add(YB2TodoRouter *router)
{
    std::lock_guard<std::mutex> lock(chainMutex);
    if (!chained.contains(router))
        chained.append(router);
}

int YB2TodoRouter::methodIndex(const QByteArray &signature)
{
    std::call_once(m_methodsFound, [this] {
        const QMetaObject *meta = metaObject();
        // A slot redeclared by a subclass comes later and takes the name, as the
        // meta-object's own search finds the subclass's first.
        for (int index = 0; index < meta->methodCount(); ++index)
            m_methods.insert(meta->method(index).methodSignature(), index);
    });
    return m_methods.value(signature, -1);
}

bool YB2TodoRouter::doSlot(YB2RpcPacket &reply, const YB2RpcPacket &request)
{
    const QJsonValue cmd = request.object.value(QStringLiteral("cmd"));
    const QString name = cmd.isString() ? cmd.toString() : QString();

    // The name is used exactly as sent: only a slot whose normalised signature
    // matches byte for byte is found, so padding, case changes and methods with
    // other parameter lists never match.
    const QByteArray signature = name.toUtf8() + "(YB2RpcPacket*,YB2RpcPacket)";
    const int index = name.isEmpty() ? -1 : methodIndex(signature);
    if (index >= 0) {
        metaObject()->method(index).invoke(this, Qt::DirectConnection,
                                   Q_ARG(YB2RpcPacket *, &reply), Q_ARG(YB2RpcPacket, request));
        return true;
    }

    const QList<YB2TodoRouter *> routers = chain();
    for (YB2TodoRouter *router : routers) {
        if (router->doSlot(reply, request))
            return true;
    }
    reply.object.insert(QStringLiteral("err"), ErrUnknownCommand);
    return false;
}

bool YB2TodoRouter::runsLong(const YB2RpcPacket &request)
{
    const QList<YB2TodoRouter *> routers = chain();
    return std::any_of(routers.cbegin(), routers.cend(),
                       [&request](YB2TodoRouter *router) { return router->runsLong(request); });
}

QList<YB2TodoRouter *> YB2TodoRouter::chain()
{
    std::lock_guard<std::mutex> lock(chainMutex);
    return chained;
}
