#include "yb2localserver.h"

#include "yb2localclient.h"

#include <QLocalSocket>

YB2LocalServer::YB2LocalServer(QObject *parent)
    : YB2TodoRouter(parent)
{
    listener.setMaxPendingConnections(1024);
    listener.setSocketOptions(QLocalServer::WorldAccessOption);
    connect(&listener, &QLocalServer::newConnection, this, &YB2LocalServer::onConnection);
}

YB2LocalServer::~YB2LocalServer()
{
    stop();
}

bool YB2LocalServer::start(const QString &name)
{
    if (listener.isListening())
        return true;
    if (!listener.listen(name)) {
        if (listener.serverError() != QAbstractSocket::AddressInUseError)
            return false;
        // A socket file of that name is left over from an earlier run, or belongs to
        // a process that still listens on it: either way this service takes it over.
        QLocalServer::removeServer(name);
        if (!listener.listen(name))
            return false;
    }
    listenName = name;
    return true;
}

void YB2LocalServer::stop()
{
    if (listener.isListening())
        listener.close();
}

void YB2LocalServer::onConnection()
{
    while (QLocalSocket *socket = listener.nextPendingConnection()) {
        auto *client = new YB2LocalClient(this, socket);
        clients.append(client);
        client->initialize();
    }
}

void YB2LocalServer::clientClosed(YB2LocalClient *client)
{
    clients.removeOne(client);
    client->deleteLater();
}
