#include "yb2localserver.h"

#include "yb2localclient.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>

#include <algorithm>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Qt accepts this many more than are taken from it before it stops reading the
// listening socket; anyone later waits in the kernel's backlog.
constexpr int MaxPendingConnections = 8;
// Descriptors that connections leave to the rest of the process: Qt's own, the
// trace file, the event log, the engine's apt, dpkg and curl, and what Qt keeps
// pending (MaxPendingConnections and two more).
constexpr rlim_t ReservedDescriptors = 128;

// Whether the file QLocalServer listens at for name exists and is no socket;
// a name without a slash lies in the temporary directory.
bool holdsOtherThanSocket(const QString &name)
{
    const QString path =
        name.startsWith(QLatin1Char('/')) ? name : QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + name;
    struct stat status{};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && !S_ISSOCK(status.st_mode);
}

} // namespace

YB2LocalServer::YB2LocalServer(QObject *parent)
    : YB2TodoRouter(parent)
{
    listener.setMaxPendingConnections(MaxPendingConnections);
    listener.setSocketOptions(QLocalServer::WorldAccessOption);
    connect(&listener, &QLocalServer::newConnection, this, &YB2LocalServer::onConnection);
    m_workers.setMaxThreadCount(MaxWorkers);
}

// The routers a worker calls into must outlive it, so they are declared before
// the server wherever both are members.
YB2LocalServer::~YB2LocalServer()
{
    stop();
    waitForWorkers();
}

bool YB2LocalServer::start(const QString &name)
{
    if (listener.isListening())
        return true;
    // Qt moves its new socket into place over whatever file has that name:
    // anything but a socket there is somebody's file, which a wrong setting must
    // not destroy.
    if (holdsOtherThanSocket(name))
        return false;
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

void YB2LocalServer::setAccess(qint64 adminGroup, bool open)
{
    m_adminGroup = adminGroup;
    m_openAccess = open;
}

void YB2LocalServer::stop()
{
    if (listener.isListening())
        listener.close();
}

// QLocalServer closes the listening socket, and removes its file, the first time
// accept() fails, as it does once the process is out of descriptors. So a flood
// of connections is taken only as far as the limit leaves room; the rest wait
// until others close.
bool YB2LocalServer::roomForAnother() const
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    return rlim_t(clients.size()) + ReservedDescriptors < limit.rlim_cur;
}

void YB2LocalServer::onConnection()
{
    while (roomForAnother()) {
        QLocalSocket *socket = listener.nextPendingConnection();
        if (!socket)
            break;
        auto *client = new YB2LocalClient(this, socket);
        YB2PeerCredentials &peer = client->credentials;
        peer = YB2PeerCredentials::of(int(socket->socketDescriptor()));
        if (!peer.isRoot()) {
            // Closed at once, before it is read from: the user holds all it may.
            if (m_connectionsOfUser.value(peer.uid) >= MaxConnectionsPerUser) {
                delete client;
                continue;
            }
            ++m_connectionsOfUser[peer.uid];
        }
        peer.privileged = m_openAccess || peer.isRoot()
            || (m_adminGroup != YB2PeerCredentials::Unknown && peer.inGroup(gid_t(m_adminGroup)));
        clients.append(client);
        client->initialize();
    }
}

void YB2LocalServer::answerOnWorker(YB2LocalClient *client, const YB2RpcPacket &request)
{
    // The worker carries only a number back: a QPointer must not be copied or
    // destroyed on another thread while this one may delete its object.
    const quint64 job = ++m_lastJob;
    m_awaiting.insert(job, client);
    m_workers.start([this, job, request] {
        YB2RpcPacket reply;
        doSlot(reply, request);
        {
            std::lock_guard<std::mutex> lock(m_answersMutex);
            m_answers.append(Answer{job, reply});
        }
        wakeForAnswers();
    });
}

// Qt guards the queue of posted events with a lock that ThreadSanitizer cannot
// see; tests/tsan.supp names this function, which therefore does nothing else.
void YB2LocalServer::wakeForAnswers()
{
    QMetaObject::invokeMethod(this, "deliverAnswers", Qt::QueuedConnection);
}

void YB2LocalServer::deliverAnswers()
{
    QList<Answer> answers;
    {
        std::lock_guard<std::mutex> lock(m_answersMutex);
        answers.swap(m_answers);
    }
    for (const Answer &answer : answers) {
        const QPointer<YB2LocalClient> client = m_awaiting.take(answer.job);
        if (client)
            client->deliver(answer.reply);
    }
}

void YB2LocalServer::waitForWorkers()
{
    m_workers.waitForDone();
}

void YB2LocalServer::clientClosed(YB2LocalClient *client)
{
    clients.removeOne(client);
    m_heldInput -= client->heldInput();
    const qint64 uid = client->credentials.uid;
    if (!client->credentials.isRoot() && --m_connectionsOfUser[uid] == 0)
        m_connectionsOfUser.remove(uid);
    client->deleteLater();
    if (listener.hasPendingConnections())
        onConnection();
}

void YB2LocalServer::heldInputChanged(qint64 change)
{
    m_heldInput += change;
    while (m_heldInput > MaxHeldInput && !clients.isEmpty()) {
        const auto most = std::max_element(clients.cbegin(), clients.cend(), [](const auto *a, const auto *b) {
            return a->heldInput() < b->heldInput();
        });
        // Nothing left to drop would mean the count went wrong; better to hold
        // too much than to spin here.
        if ((*most)->heldInput() <= 0)
            break;
        (*most)->drop();
    }
}
