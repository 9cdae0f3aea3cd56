#ifndef YB2LOCALSERVER_H
#define YB2LOCALSERVER_H

#include "yb2peercredentials.h"
#include "yb2todorouter.h"

#include <QList>
#include <QLocalServer>
#include <QString>

class YB2LocalClient;

// Listens on a Unix-domain socket and answers each request of each connection
// through its router chain. Everything here runs on the thread of the event loop.
class YB2LocalServer : public YB2TodoRouter
{
    Q_OBJECT
public:
    explicit YB2LocalServer(QObject *parent = nullptr);
    ~YB2LocalServer() override;

    bool start(const QString &name);
    // Who counts as privileged among the peers accepted from now on: root always,
    // members of adminGroup (none if Unknown), and everyone when open is set.
    void setAccess(qint64 adminGroup, bool open);
    void stop();
    void clientClosed(YB2LocalClient *client);

    QString listenName;               // name of the last successful start
    QList<YB2LocalClient *> clients;  // open connections, in order of acceptance

private slots:
    void onConnection();

private:
    bool roomForAnother() const;

    QLocalServer listener;
    qint64 m_adminGroup = YB2PeerCredentials::Unknown;
    bool m_openAccess = false;
};

#endif
