#include "helpers/connectasuser.h"
#include "helpers/rawrpcclient.h"
#include "helpers/sanitized.h"
#include "helpers/servicesession.h"
#include "helpers/waitfor.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <linux/sockios.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// How long another client may wait for its answer while hostile ones are about.
// Measured worst with both cores kept busy by other programs: 59 ms; under
// AddressSanitizer, where the service spends several times as long on each
// request, 196 ms.
constexpr qint64 LatencyBoundMs = Sanitized ? 500 : 100;
// More than the 1024 descriptors of systemd's default soft limit.
constexpr int HeldConnections = 1200;
// What the suite's hostile clients may leave behind in the service: the
// allocator keeps some of what it got back, about 14 MiB after the Qt objects of
// the connections below and as much again after the large buffers (30 MiB in
// all, measured). AddressSanitizer pads every allocation and keeps whole regions
// of a size: 52 MiB after the connections, and after the large buffers between
// 80 and 92 MiB from run to run. Had the service kept the buffers of dropped and
// closed connections, the random bytes alone would leave more than 80 MiB on
// top of the 52.
constexpr long RssMarginKb = (Sanitized ? 112L : 48L) * 1024;

const QJsonObject agentVersionReply{
    {"err", 0}, {"results", QJsonObject{{"id", "R6EDIZOVAV"}, {"name", "sysrenew"}, {"version", "6.x"}}}};
const QByteArray agentVersion = RawRpcClient::frame(RawRpcClient::request("agent_version"));
const QByteArray agentVersionAnswer = RawRpcClient::frame(agentVersionReply);

void setOpenFileLimit(rlim_t soft, rlim_t hard)
{
    const rlimit limit{soft, hard};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
}

// A bare connection, for what RawRpcClient does not do: giving up when the
// service takes no more connections, or shutting down one direction. Waiting
// ones give up after a while too: a faulty service fails the test, not hangs it.
class Peer
{
public:
    Peer(const std::string &path, bool wait)
        : Peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            close();
    }
    // Takes over a connected socket.
    explicit Peer(int fd)
        : m_fd(fd)
    {
        const timeval timeout{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Peer() { close(); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool connected() const { return m_fd >= 0; }
    bool send(const QByteArray &bytes)
    {
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    void shutdownSending() { ::shutdown(m_fd, SHUT_WR); }
    // Whether the service has closed its end, without waiting.
    bool closedByService()
    {
        char byte = 0;
        const ssize_t got = ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // Whether the service has read all that was sent.
    bool allRead() const
    {
        int unread = 0;
        return ::ioctl(m_fd, SIOCOUTQ, &unread) == 0 && unread == 0;
    }
    // Up to size bytes: fewer when the service closes or the time is up.
    QByteArray receive(int size)
    {
        QByteArray received;
        char chunk[4096];
        while (received.size() < size) {
            const ssize_t got = ::recv(m_fd, chunk, std::min(sizeof chunk, size_t(size - received.size())), 0);
            if (got <= 0)
                break;
            received.append(chunk, int(got));
        }
        return received;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

using Peers = std::vector<std::unique_ptr<Peer>>;

QByteArray noise(QRandomGenerator &random, int size)
{
    std::vector<quint32> words(size_t(size) / 4 + 1);
    random.fillRange(words.data(), qsizetype(words.size()));
    return QByteArray(reinterpret_cast<const char *>(words.data()), size);
}

// A well-formed header announcing n bytes of JSON and none of attachment.
QByteArray header(qint32 n)
{
    QByteArray bytes("\x00yb\x01\x01", 5);
    RawRpcClient::appendLittleEndian(bytes, n);
    RawRpcClient::appendLittleEndian(bytes, 0);
    return bytes + "\xff\xff\xff";
}

using Clients = std::vector<std::unique_ptr<RawRpcClient>>;

// One service for the whole suite, started as the appliance's unit starts it:
// with systemd's default soft limit of 1024 open files, under a far higher hard
// limit. After every test, once its hostile clients are gone, the service must
// hold no more descriptors than before the first and stay near its memory.
class HostileClients : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        rlimit own{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
        // Root may raise its hard limit; this process holds a thousand sockets too.
        const rlim_t hard = std::max<rlim_t>(own.rlim_max, rlim_t(4) * HeldConnections);
        setOpenFileLimit(1024, hard);
        session = new ServiceSession();
        setOpenFileLimit(hard, hard);
        ASSERT_TRUE(session->started);
        baselineFds = openFds();
        baselineRssKb = session->process.rssKb();
        ASSERT_GT(baselineFds, 0);
        ASSERT_GT(baselineRssKb, 0);
    }

    static void TearDownTestSuite()
    {
        if (!session)
            return;
        std::cout << "worst answer time " << worstMs << " ms (bound " << LatencyBoundMs << " ms), service grew by "
                  << session->process.rssKb() - baselineRssKb << " KiB" << std::endl;
        delete session;
        session = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(session && session->started); }

    void TearDown() override
    {
        ASSERT_TRUE(session->process.running());
        // Closes reach the service a little later than the test drops its ends.
        EXPECT_TRUE(waitFor([] { return openFds() == baselineFds; }, 10))
            << openFds() << " descriptors open, " << baselineFds << " before";
        EXPECT_LT(session->process.rssKb(), baselineRssKb + RssMarginKb);
    }

    static std::string socketPath() { return session->process.socketPath().toStdString(); }

    static int openFds()
    {
        std::error_code error;
        const std::filesystem::directory_iterator fds("/proc/" + std::to_string(session->process.pid()) + "/fd", error);
        return error ? -1 : int(std::distance(begin(fds), end(fds)));
    }

    static Clients connectMany(int count)
    {
        Clients clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<RawRpcClient>());
            EXPECT_TRUE(clients.back()->connectTo(socketPath())) << i;
        }
        return clients;
    }

    static Peers connectPeers(int count)
    {
        Peers peers;
        for (int i = 0; i < count; ++i) {
            auto peer = std::make_unique<Peer>(socketPath(), true);
            if (!peer->connected()) {
                ADD_FAILURE() << "connection " << i << " not taken";
                break;
            }
            peers.push_back(std::move(peer));
        }
        return peers;
    }

    // Connections whose peer is the user uid, who has no privileges here, those
    // that the service closed at once among them.
    static Peers connectAs(uid_t uid, int count)
    {
        // The session's directory, where the socket lies, is closed to other users.
        EXPECT_EQ(::chmod(session->process.etcDir().toLocal8Bit().constData(), 0711), 0);
        const std::vector<int> fds = connectAsUser(socketPath(), uid, gid_t(uid), count);
        EXPECT_EQ(int(fds.size()), count) << "connecting as uid " << uid;
        Peers peers;
        for (const int fd : fds) {
            EXPECT_GE(fd, 0);
            peers.push_back(std::make_unique<Peer>(fd));
        }
        return peers;
    }

    static bool allReadByService(const Peers &peers)
    {
        return std::all_of(peers.begin(), peers.end(), [](const auto &peer) { return peer->allRead(); });
    }

    static int closedByService(const Peers &peers)
    {
        return int(std::count_if(peers.begin(), peers.end(), [](const auto &peer) { return peer->closedByService(); }));
    }

    static void expectAnsweredInTime(const std::function<QByteArray()> &ask)
    {
        QElapsedTimer timer;
        timer.start();
        const QByteArray answer = ask();
        const qint64 elapsed = timer.elapsed();
        worstMs = std::max(worstMs, elapsed);
        EXPECT_EQ(answer, agentVersionAnswer);
        EXPECT_LE(elapsed, LatencyBoundMs);
    }

    static void expectSessionAnsweredInTime()
    {
        expectAnsweredInTime([] {
            QJsonObject reply;
            const bool answered = session->client.sendBytes(agentVersion) && session->client.readReply(&reply, 10000);
            return answered ? RawRpcClient::frame(reply) : QByteArray();
        });
    }

    // On the connection made before the test and on a new one each.
    static void expectOthersAnsweredInTime(int probes)
    {
        for (int i = 0; i < probes; ++i) {
            expectSessionAnsweredInTime();
            expectAnsweredInTime([] {
                Peer fresh(socketPath(), true);
                return fresh.send(agentVersion) ? fresh.receive(agentVersionAnswer.size()) : QByteArray();
            });
        }
    }

    static ServiceSession *session;
    static int baselineFds;
    static long baselineRssKb;
    static qint64 worstMs;
};

ServiceSession *HostileClients::session = nullptr;
int HostileClients::baselineFds = 0;
long HostileClients::baselineRssKb = 0;
qint64 HostileClients::worstMs = 0;

} // namespace

TEST_F(HostileClients, OverAThousandOpenConnectionsLeaveOthersAnswered)
{
    Peers held = connectPeers(HeldConnections);
    for (size_t i = 0; i < held.size(); i += 2)
        EXPECT_TRUE(held[i]->send(agentVersion.left(agentVersion.size() / 2)));
    // Accepted, not left in the backlog: the service itself holds every one.
    EXPECT_TRUE(waitFor([] { return openFds() >= baselineFds + HeldConnections; }, 10)) << openFds();
    expectOthersAnsweredInTime(5);
    // The halves were kept: completed, they are answered.
    for (size_t i = 0; i < held.size(); i += 100) {
        EXPECT_TRUE(held[i]->send(agentVersion.mid(agentVersion.size() / 2)));
        EXPECT_EQ(held[i]->receive(agentVersionAnswer.size()), agentVersionAnswer);
    }
}

TEST_F(HostileClients, MoreConnectionsThanItMayOpenWaitTheirTurn)
{
    // Lowered while the service runs, so that a flood of a few hundred exhausts it.
    const pid_t pid = pid_t(session->process.pid());
    rlimit original{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
    const rlim_t lowered = rlim_t(openFds()) + 300;
    const rlimit limit{lowered, original.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

    // Each connect that finds the backlog full is tried again, until the service
    // no longer takes any in.
    Peers flood;
    QElapsedTimer timer;
    timer.start();
    while (flood.size() < lowered + 100 && timer.elapsed() < 1000) {
        auto peer = std::make_unique<Peer>(socketPath(), false);
        if (peer->connected())
            flood.push_back(std::move(peer));
        else
            QThread::usleep(500);
    }
    EXPECT_LE(rlim_t(openFds()), lowered);
    expectSessionAnsweredInTime();
    flood.clear();
    EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);

    // Still listening: once the flood has gone, newcomers are served again.
    Peer newcomer(socketPath(), true);
    EXPECT_TRUE(newcomer.send(agentVersion));
    EXPECT_EQ(newcomer.receive(agentVersionAnswer.size()), agentVersionAnswer);
}

TEST_F(HostileClients, SlowClientsDrippingADatagramHoldNobodyUp)
{
    Clients slow = connectMany(4);
    constexpr int Seconds = 6;
    for (int second = 0; second < Seconds; ++second) {
        for (auto &client : slow)
            ASSERT_TRUE(client->sendBytes(agentVersion.mid(second, 1)));
        for (int probe = 0; probe < 4; ++probe) {
            expectOthersAnsweredInTime(1);
            QThread::msleep(250);
        }
    }
    for (auto &client : slow) {
        QJsonObject reply;
        ASSERT_TRUE(client->sendBytes(agentVersion.mid(Seconds)));
        ASSERT_TRUE(client->readReply(&reply, 10000));
        EXPECT_EQ(reply, agentVersionReply);
    }
}

// Thousands of requests in one write are answered a few at a time between the
// other connections' requests, not all before them.
TEST_F(HostileClients, ClientsSendingThousandsOfRequestsAtOnceHoldNobodyUp)
{
    constexpr int Flooders = 20;
    constexpr int Requests = 2000;
    QByteArray burst;
    for (int i = 0; i < Requests; ++i)
        burst += agentVersion;
    Peers flooders = connectPeers(Flooders);
    ASSERT_EQ(int(flooders.size()), Flooders);
    for (auto &flooder : flooders)
        ASSERT_TRUE(flooder->send(burst));
    expectOthersAnsweredInTime(5);
    QByteArray all;
    for (int i = 0; i < Requests; ++i)
        all += agentVersionAnswer;
    for (auto &flooder : flooders)
        EXPECT_EQ(flooder->receive(all.size()), all);
}

TEST_F(HostileClients, ClientsThatVanishBeforeTheirRepliesLeaveNothingBehind)
{
    const struct
    {
        const char *name;
        int clients;
        int requests;  // in one write
        bool halfClose; // shut down their sending side and stay, never reading
    } cases[] = {
        {"close right after one request", 300, 1, false},
        {"close with requests unanswered", 100, 5, false},
        {"half-close after a request", 300, 1, true},
        {"half-close with requests unanswered", 100, 5, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray burst;
        QByteArray answers;
        for (int i = 0; i < c.requests; ++i) {
            burst += agentVersion;
            answers += agentVersionAnswer;
        }
        Peers peers = connectPeers(c.clients);
        for (auto &peer : peers) {
            EXPECT_TRUE(peer->send(burst));
            if (c.halfClose)
                peer->shutdownSending();
            else
                peer->close();
        }
        expectOthersAnsweredInTime(3);
        // The service lets go of each one, even of those whose peer still holds its end.
        EXPECT_TRUE(waitFor([] { return openFds() == baselineFds; }, 10)) << openFds();
        // Yet it answered what came before the half-close.
        if (c.halfClose) {
            for (auto &peer : peers)
                EXPECT_EQ(peer->receive(answers.size() + 1), answers);
        }
    }
}

TEST_F(HostileClients, RandomBytesAreDroppedOrIgnored)
{
    QRandomGenerator random(20261215);
    struct Case
    {
        std::string name;
        QByteArray bytes;
        bool closes; // else the service waits for more, answering nothing
    };
    std::vector<Case> cases;
    for (const int size : {1, 3, 4, 15, 16, 17, 100, 4096, 65536, 1 << 20, 8 << 20, 32 << 20}) {
        const std::string bytes = std::to_string(size) + " bytes";
        // Fewer than four may still become a keep-alive or a header.
        cases.push_back({"random " + bytes, noise(random, size), size >= 4});
        cases.push_back({"header, then " + bytes + " of junk", header(size) + noise(random, size), true});
        cases.push_back({"header announcing more than " + bytes, header(size + 1) + noise(random, size), false});
    }
    Clients clients = connectMany(int(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        // Dropped at its first bytes, a client may find the connection gone before it has sent the rest.
        EXPECT_TRUE(clients[i]->sendBytes(cases[i].bytes) || cases[i].closes) << cases[i].name;
    }
    expectOthersAnsweredInTime(5);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].closes)
            EXPECT_TRUE(clients[i]->closedWithin(5000));
        else
            EXPECT_TRUE(clients[i]->silentFor(200));
    }
}

namespace {

// Users without privileges: "nobody", and a uid that belongs to nobody at all.
constexpr uid_t Nobody = 65534;
constexpr uid_t Stranger = 65533;
constexpr int MiB = 1 << 20;

// The header of the largest datagram there may be.
QByteArray headerOf64MiB()
{
    return header(64 * MiB - int(header(0).size()));
}

} // namespace

// A user outside root and the admin group may make the service hold one
// mebibyte of an unfinished datagram: no request of theirs needs more, whatever
// its header announces.
TEST_F(HostileClients, UnprivilegedPeersHoldAMebibyteEachAtMost)
{
    constexpr int Connections = 100;
    QRandomGenerator random(20261216);
    const QByteArray upToTheLimit = headerOf64MiB() + noise(random, MiB - int(header(0).size()));
    const QByteArray beyond = noise(random, 4 * MiB);
    // Fewer of a user than the service closes at accept.
    Peers peers = connectAs(Nobody, Connections / 2);
    for (auto &peer : connectAs(Stranger, Connections / 2))
        peers.push_back(std::move(peer));
    ASSERT_EQ(closedByService(peers), 0);

    const long before = session->process.rssKb();
    ASSERT_TRUE(session->process.resetPeakRss());
    for (auto &peer : peers)
        EXPECT_TRUE(peer->send(upToTheLimit));
    EXPECT_TRUE(waitFor([&] { return allReadByService(peers); }, 10));
    expectOthersAnsweredInTime(3);
    EXPECT_EQ(closedByService(peers), 0);
    // The first byte more closes it; what the peer tries to send after that is refused.
    for (auto &peer : peers)
        peer->send(beyond);
    EXPECT_TRUE(waitFor([&] { return closedByService(peers) == Connections; }, 10)) << closedByService(peers);
    expectOthersAnsweredInTime(3);
    // The mebibyte of each, the service's read-ahead of 64 KiB, the queue's
    // allocation rounded up to a power of two (untouched, so not resident) and
    // what the allocator happens to take from the system meanwhile. Had the
    // service read what the peers sent beyond, it would have held 500 MiB.
    const long boundKb = before + Connections * (MiB + 64 * 1024) / 1024 + RssMarginKb;
    EXPECT_LT(session->process.peakRssKb(), boundKb);
    std::cout << "unprivileged: peak " << session->process.peakRssKb() - before << " KiB over "
              << before << " KiB" << std::endl;
}

// Root may send datagrams of 64 MiB, but all connections together hold no more
// than 256 MiB: past that, the one holding the most goes.
TEST_F(HostileClients, AllConnectionsTogetherHoldAQuarterGibibyteAtMost)
{
    constexpr int Connections = 100;
    QRandomGenerator random(20261217);
    const QByteArray large = headerOf64MiB() + noise(random, 60 * MiB);
    const QByteArray smaller = headerOf64MiB() + noise(random, 5 * MiB / 2);
    Peers peers = connectPeers(Connections);
    ASSERT_EQ(int(peers.size()), Connections);

    const long before = session->process.rssKb();
    ASSERT_TRUE(session->process.resetPeakRss());
    EXPECT_TRUE(peers[0]->send(large));
    EXPECT_TRUE(waitFor([&] { return peers[0]->allRead(); }, 10));
    // 60 MiB and 99 times 2.5 MiB: the 256 MiB are passed once, and only the
    // largest has to go to stay below.
    for (int i = 1; i < Connections; ++i)
        EXPECT_TRUE(peers[i]->send(smaller)) << i;
    EXPECT_TRUE(waitFor([&] { return peers[0]->closedByService(); }, 10));
    peers.erase(peers.begin());
    EXPECT_TRUE(waitFor([&] { return allReadByService(peers); }, 10));
    expectOthersAnsweredInTime(3);
    EXPECT_EQ(closedByService(peers), 0);
    // What the ceiling lets the connections hold and what the allocator keeps
    // besides; without a ceiling it would have been 307 MiB.
    const long boundKb = before + 256L * 1024 + RssMarginKb;
    EXPECT_LT(session->process.peakRssKb(), boundKb);
    std::cout << "all together: peak " << session->process.peakRssKb() - before << " KiB over " << before
              << " KiB" << std::endl;
    // Their buffers go when the closed connections are deleted, a moment after
    // their descriptors.
    peers.clear();
    EXPECT_TRUE(waitFor([] { return session->process.rssKb() < baselineRssKb + RssMarginKb; }, 10))
        << session->process.rssKb();
}

// Each user but root may hold 64 connections; more are closed as soon as they
// are accepted, so that one user cannot take the descriptors root needs.
TEST_F(HostileClients, AUserHoldingAThousandConnectionsLeavesRootAnswered)
{
    constexpr int Attempts = 1000;
    constexpr int Kept = 64;
    Peers peers = connectAs(Nobody, Attempts);
    EXPECT_TRUE(waitFor([&] { return closedByService(peers) == Attempts - Kept; }, 10)) << closedByService(peers);
    EXPECT_EQ(openFds(), baselineFds + Kept);
    expectOthersAnsweredInTime(5);

    Peers kept;
    for (auto &peer : peers) {
        if (!peer->closedByService())
            kept.push_back(std::move(peer));
    }
    peers.clear();
    ASSERT_EQ(int(kept.size()), Kept);
    for (auto &peer : kept) {
        EXPECT_TRUE(peer->send(agentVersion));
        EXPECT_EQ(peer->receive(agentVersionAnswer.size()), agentVersionAnswer);
    }
    // One given up makes room for another of the same user.
    kept.pop_back();
    EXPECT_TRUE(waitFor([] { return openFds() == baselineFds + Kept - 1; }, 10)) << openFds();
    Peers again = connectAs(Nobody, 1);
    ASSERT_EQ(int(again.size()), 1);
    EXPECT_TRUE(again[0]->send(agentVersion));
    EXPECT_EQ(again[0]->receive(agentVersionAnswer.size()), agentVersionAnswer);
}
