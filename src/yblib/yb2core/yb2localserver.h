#ifndef YB2LOCALSERVER_H
#define YB2LOCALSERVER_H

#include "yb2peercredentials.h"
#include "yb2todorouter.h"

#include <QHash>
#include <QList>
#include <QLocalServer>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <mutex>

class YB2LocalClient;

// Listens on a Unix-domain socket and answers each request of each connection
// through its router chain. Everything here runs on the thread of the event loop,
// except the requests that the chain says run long: those are answered on a
// worker of the server's pool, so that they hold up no other connection.
class YB2LocalServer : public YB2TodoRouter
{
    Q_OBJECT
public:
    // Workers answering long requests at once; the others wait their turn. Each
    // may run an apt or dpkg query, and more of those only compete for the disk.
    static constexpr int MaxWorkers = 4;

    explicit YB2LocalServer(QObject *parent = nullptr);
    ~YB2LocalServer() override;

    bool start(const QString &name);
    // Who counts as privileged among the peers accepted from now on: root always,
    // members of adminGroup (none if Unknown), and everyone when open is set.
    void setAccess(qint64 adminGroup, bool open);
    void stop();
    void clientClosed(YB2LocalClient *client);
    // A connection's held input (YB2LocalClient::heldInput) grew or shrank by
    // change. Past MaxHeldInput in all, the connection holding the most is dropped.
    void heldInputChanged(qint64 change);

    // Input that all connections together may hold; a single privileged peer may
    // hold up to YB2LocalClient::MaxReceiveBuffer, so it takes several of them.
    static constexpr qint64 MaxHeldInput = qint64(256) * 1024 * 1024;
    // Connections one user other than root may hold at once, so that no user can
    // take up the descriptors that root and the appliance's UI need.
    static constexpr int MaxConnectionsPerUser = 64;

    // Answers request on a worker and hands the reply to client on this thread,
    // unless the connection has closed meanwhile.
    void answerOnWorker(YB2LocalClient *client, const YB2RpcPacket &request);
    // Returns once no worker runs a request; replies they leave are delivered by
    // the event loop, if it runs again.
    void waitForWorkers();

    QString listenName;               // name of the last successful start
    QList<YB2LocalClient *> clients;  // open connections, in order of acceptance

private slots:
    void onConnection();
    void deliverAnswers();

private:
    bool roomForAnother() const;
    // From a worker: has deliverAnswers run on this thread.
    void wakeForAnswers();

    QLocalServer listener;
    QThreadPool m_workers;
    struct Answer
    {
        quint64 job = 0;
        YB2RpcPacket reply;
    };
    // The connection each request on a worker came from, by the number of its
    // job; this thread's alone.
    QHash<quint64, QPointer<YB2LocalClient>> m_awaiting;
    quint64 m_lastJob = 0;
    // Replies of the workers on their way to this thread. Handed over under a
    // lock of our own rather than in the queued call, whose hand-off happens in
    // Qt, where ThreadSanitizer cannot see it.
    std::mutex m_answersMutex;
    QList<Answer> m_answers; // guarded by m_answersMutex
    qint64 m_adminGroup = YB2PeerCredentials::Unknown;
    bool m_openAccess = false;
    qint64 m_heldInput = 0;
    QHash<qint64, int> m_connectionsOfUser; // open connections per uid, root not counted
};

#endif
