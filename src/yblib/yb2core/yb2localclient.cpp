#include "yb2localclient.h"

#include "yb2localserver.h"
#include "yb2rpcpacket.h"

#include <QElapsedTimer>
#include <QLocalSocket>

#include <sys/socket.h>

namespace {

// Qt stops reading the socket once this much is buffered, so a peer that sends
// faster than the service answers is held back by the kernel, not by our memory.
constexpr qint64 SocketReadBuffer = qint64(1024) * 1024;
// Far below the unprivileged limit, so that a burst of whole requests read ahead
// behind a short unfinished one does not count against it.
constexpr qint64 UnprivilegedSocketReadBuffer = qint64(64) * 1024;
constexpr int ConnectTimeout = 2000;
constexpr int PollInterval = 25;

} // namespace

YB2LocalClient::YB2LocalClient(YB2LocalServer *server, QLocalSocket *socket)
    : QObject(server)
    , server(server)
    , socket(socket)
{
    socket->setParent(this);
}

YB2LocalClient::~YB2LocalClient() = default;

void YB2LocalClient::initialize()
{
    socket->setReadBufferSize(credentials.privileged ? SocketReadBuffer : UnprivilegedSocketReadBuffer);
    connect(socket, &QLocalSocket::disconnected, this, &YB2LocalClient::onDisconnected);
    connect(socket, &QLocalSocket::readyRead, this, &YB2LocalClient::onReceived);
    // Resumes decoding once a backlog of replies has drained (see MaxPendingReplies).
    connect(socket, &QLocalSocket::bytesWritten, this, &YB2LocalClient::onReceived);
}

void YB2LocalClient::onDisconnected()
{
    m_closed = true;
    server->clientClosed(this);
}

void YB2LocalClient::drop()
{
    if (m_closed)
        return;
    m_closed = true;
    receiveBuffer.clear();
    receiveBuffer.squeeze();
    socket->disconnect(this);
    socket->abort();
    server->clientClosed(this);
}

void YB2LocalClient::onReceived()
{
    // Writing a reply can emit bytesWritten, which leads back here; the outer pass
    // goes on with whatever arrived meanwhile.
    if (m_processing || m_awaitingWorker)
        return;
    m_processing = true;
    int answered = 0;
    while (!m_closed && socket->bytesToWrite() <= MaxPendingReplies) {
        if (answered == RequestsPerTurn) {
            if (!m_continuing) {
                m_continuing = true;
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        m_continuing = false;
                        onReceived();
                    },
                    Qt::QueuedConnection);
            }
            break;
        }
        YB2RpcPacket request;
        const int result = request.fromDatagram(receiveBuffer);
        if (result == YB2RpcPacket::KeepAlive)
            continue;
        if (result == YB2RpcPacket::Incomplete) {
            if (socket->bytesAvailable() <= 0)
                break;
            const qint64 limit = credentials.privileged ? MaxReceiveBuffer : MaxUnprivilegedReceiveBuffer;
            if (receiveBuffer.size() + socket->bytesAvailable() > limit) {
                drop();
                break;
            }
            receiveBuffer.append(socket->readAll());
            countHeldInput();
            continue;
        }
        if (result == YB2RpcPacket::Malformed) {
            // The decoder never resynchronises, so nothing more could be answered.
            drop();
            break;
        }
        if (request.isKeepAlive())
            continue;

        request.peer = credentials;
        if (server->runsLong(request)) {
            m_awaitingWorker = true;
            server->answerOnWorker(this, request);
            break;
        }
        YB2RpcPacket reply;
        server->doSlot(reply, request);
        send(reply);
        ++answered;
    }
    m_processing = false;
    countHeldInput();
}

void YB2LocalClient::countHeldInput()
{
    if (m_closed)
        return;
    const qint64 held = receiveBuffer.size() + socket->bytesAvailable();
    const qint64 change = held - m_heldInput;
    m_heldInput = held;
    server->heldInputChanged(change);
}

void YB2LocalClient::deliver(const YB2RpcPacket &reply)
{
    m_awaitingWorker = false;
    if (m_closed)
        return;
    send(reply);
    onReceived();
}

void YB2LocalClient::send(const YB2RpcPacket &reply)
{
    socket->write(reply.toDatagram());
    socket->flush();
}

YB2LocalClient::CallResult YB2LocalClient::call(const QString &serverName, const QJsonObject &request,
                                                QJsonObject *reply, int timeLimit, qint64 *peerUid)
{
    if (peerUid)
        *peerUid = -1;
    const QByteArray datagram = YB2RpcPacket(request).toDatagram();
    QElapsedTimer timer;
    timer.start();

    QLocalSocket socket;
    socket.connectToServer(serverName, QIODevice::ReadWrite);
    if (!socket.waitForConnected(ConnectTimeout))
        return CallResult::NotConnected;
    if (peerUid) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
            *peerUid = credentials.uid;
    }

    // No event loop runs here, so the datagram leaves only while we wait for it.
    socket.write(datagram);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(ConnectTimeout))
            return CallResult::NotConnected;
    }
    if (!reply || timeLimit <= 0)
        return CallResult::Sent;

    QByteArray buffer;
    while (timer.elapsed() < timeLimit) {
        if (socket.bytesAvailable() <= 0 && !socket.waitForReadyRead(PollInterval)) {
            if (socket.state() != QLocalSocket::ConnectedState)
                return CallResult::BadReply;
            continue;
        }
        buffer.append(socket.readAll());
        // Keep-alives and empty objects may come before the answer, also within the
        // same read.
        for (;;) {
            YB2RpcPacket packet;
            const int result = packet.fromDatagram(buffer);
            if (result == YB2RpcPacket::Decoded && !packet.isKeepAlive()) {
                socket.disconnectFromServer();
                *reply = packet.object;
                return CallResult::Answered;
            }
            if (result == YB2RpcPacket::Malformed)
                return CallResult::BadReply;
            if (result == YB2RpcPacket::Incomplete)
                break;
        }
    }
    return CallResult::TimedOut;
}
