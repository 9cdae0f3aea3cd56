#ifndef YB2LOCALCLIENT_H
#define YB2LOCALCLIENT_H

#include "yb2peercredentials.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

class QLocalSocket;
class YB2LocalServer;
class YB2RpcPacket;

// One accepted connection of YB2LocalServer, and the blocking one-shot client call.
class YB2LocalClient : public QObject
{
    Q_OBJECT
public:
    // A connection that holds more input than this without a whole datagram in it
    // is dropped: no datagram is that large, so the peer is misbehaving. A peer
    // that is not privileged may only ask what fits in far less, and must not make
    // root hold much of its memory.
    static constexpr qint64 MaxReceiveBuffer = qint64(64) * 1024 * 1024;
    static constexpr qint64 MaxUnprivilegedReceiveBuffer = qint64(1024) * 1024;
    // Requests are not decoded while more reply bytes than this wait to be sent, so
    // a peer that never reads cannot make the service buffer replies without end.
    static constexpr qint64 MaxPendingReplies = qint64(16) * 1024 * 1024;
    // Requests answered in one turn of the event loop. One write of a client can
    // bring tens of thousands; the rest wait for the next turn, so that the other
    // connections are served in between.
    static constexpr int RequestsPerTurn = 8;

    enum class CallResult {
        Answered,
        Sent,          // written, no reply wanted
        NotConnected,  // nobody listens under the name, or the connection did not come up
        TimedOut,      // no non-empty reply within the time limit
        BadReply,      // the peer sent something that is not a datagram, or closed without answering
    };

    YB2LocalClient(YB2LocalServer *server, QLocalSocket *socket);
    ~YB2LocalClient() override;

    void initialize();
    // The reply to the request that was answered on a worker; decoding resumes.
    void deliver(const YB2RpcPacket &reply);

    // The peer, read once when the connection was accepted.
    YB2PeerCredentials credentials;

    // Input bytes this connection holds that have not been answered yet: the
    // unfinished datagram and what Qt has read ahead of it, as last counted.
    qint64 heldInput() const { return m_heldInput; }
    void drop();

    // Sends request to the server listening under serverName and, unless reply
    // is null, waits up to timeLimit ms for its answer. peerUid receives the user
    // id of the process that accepted the connection (-1 if unknown), for callers
    // that trust only a peer of a certain user.
    static CallResult call(const QString &serverName, const QJsonObject &request,
                           QJsonObject *reply, int timeLimit, qint64 *peerUid = nullptr);

private slots:
    void onDisconnected();
    void onReceived();

private:
    // Tells the server what the connection holds now; it may drop this or another
    // connection when all of them hold too much.
    void countHeldInput();
    void send(const YB2RpcPacket &reply);

    YB2LocalServer *server;
    QLocalSocket *socket;
    QByteArray receiveBuffer;
    bool m_closed = false;
    bool m_processing = false;
    bool m_continuing = false; // a later turn is asked for
    qint64 m_heldInput = 0;
    // A request is being answered on a worker: nothing further is decoded until
    // its reply is sent, so replies keep the order of the requests.
    bool m_awaitingWorker = false;
};

#endif
