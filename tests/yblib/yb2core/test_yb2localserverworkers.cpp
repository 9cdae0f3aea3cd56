// The worker pool of the local server, with the server on the test's own thread
// and its clients on plain threads over POSIX sockets: the only hand-overs
// between threads are the ones the server itself makes, which is what
// ThreadSanitizer is to look at.

#include "countingrouter.h"
#include "latchrouter.h"

#include "helpers/rawrpcclient.h"
#include "yb2core/yb2localserver.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int ReplyTimeoutMs = 10000;
constexpr int BusyClients = YB2LocalServer::MaxWorkers + 2;

QJsonObject held(int value)
{
    return {{"cmd", "held"}, {"params", value}};
}

QJsonObject ping(int value)
{
    return {{"cmd", "ping"}, {"params", value}};
}

// One client on a thread of its own: connects, sends its bytes in one write and
// reads the replies it expects, counting them as they come.
class ClientThread
{
public:
    ClientThread(const std::string &path, const QByteArray &bytes, int replies)
        : m_thread([this, path, bytes, replies] { talk(path, bytes, replies); })
    {
    }
    ~ClientThread() { m_thread.join(); }
    ClientThread(const ClientThread &) = delete;
    ClientThread &operator=(const ClientThread &) = delete;

    std::atomic<int> received{0};
    std::atomic<bool> finished{false};
    // Read only once finished is set.
    QList<QJsonObject> replies;
    bool closedEarly = false;

private:
    void talk(const std::string &path, const QByteArray &bytes, int count)
    {
        RawRpcClient client;
        if (client.connectTo(path) && client.sendBytes(bytes)) {
            for (int i = 0; i < count; ++i) {
                QJsonObject reply;
                if (!client.readReply(&reply, ReplyTimeoutMs)) {
                    closedEarly = true;
                    break;
                }
                replies.append(reply);
                ++received;
            }
        } else {
            closedEarly = true;
        }
        finished = true;
    }

    std::thread m_thread;
};

class LocalServerWorkersTest : public testing::Test
{
protected:
    void SetUp() override
    {
        path = dir.filePath("server.sock").toStdString();
        server = std::make_unique<YB2LocalServer>();
        server->add(&counting);
        server->add(&latch);
        ASSERT_TRUE(server->start(QString::fromStdString(path)));
    }
    void TearDown() override
    {
        latch.release();
        server.reset();
    }

    // Runs the server's event loop until the condition holds; false when it has
    // not held within ReplyTimeoutMs.
    static bool serveUntil(const std::function<bool()> &condition)
    {
        if (condition())
            return true;
        QEventLoop loop;
        QTimer poll;
        QElapsedTimer timer;
        timer.start();
        bool held = false;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            held = condition();
            if (held || timer.elapsed() > ReplyTimeoutMs)
                loop.quit();
        });
        poll.start(5);
        loop.exec();
        return held;
    }

    // A client of one request and its reply.
    std::unique_ptr<ClientThread> client(const QJsonObject &request) const
    {
        return std::make_unique<ClientThread>(path, RawRpcClient::frame(request), 1);
    }

    // More held requests, each on a connection of its own, than there are
    // workers: all of them decoded, some running, the others queued.
    std::vector<std::unique_ptr<ClientThread>> busyBeyondTheWorkers()
    {
        std::vector<std::unique_ptr<ClientThread>> busy;
        for (int i = 0; i < BusyClients; ++i)
            busy.push_back(client(held(i)));
        EXPECT_TRUE(serveUntil([this] {
            return latch.decoded == BusyClients && latch.running == YB2LocalServer::MaxWorkers;
        }));
        return busy;
    }

    static bool allFinished(const std::vector<std::unique_ptr<ClientThread>> &clients)
    {
        return std::all_of(clients.cbegin(), clients.cend(), [](const auto &c) { return c->finished.load(); });
    }

    QTemporaryDir dir;
    std::string path;
    // The routers outlive the server, whose workers call into them.
    CountingRouter counting;
    LatchRouter latch;
    std::unique_ptr<YB2LocalServer> server;
};

} // namespace

TEST_F(LocalServerWorkersTest, MoreLongRequestsThanWorkersHoldUpNoQuickOne)
{
    const auto busy = busyBeyondTheWorkers();

    const auto quick = client(ping(7));
    ASSERT_TRUE(serveUntil([&] { return quick->finished.load(); }));
    ASSERT_EQ(quick->replies.size(), 1);
    EXPECT_EQ(quick->replies.first(), (QJsonObject{{"results", QJsonObject{{"echo", 7}}}, {"err", 0}}));
    EXPECT_EQ(latch.done, 0);
    for (const auto &c : busy)
        EXPECT_EQ(c->received, 0);

    latch.release();
    ASSERT_TRUE(serveUntil([&] { return allFinished(busy); }));
    for (int i = 0; i < BusyClients; ++i) {
        ASSERT_EQ(busy[size_t(i)]->replies.size(), 1) << "client " << i;
        EXPECT_EQ(busy[size_t(i)]->replies.first(), (QJsonObject{{"results", i}, {"err", 0}}));
    }
    EXPECT_EQ(latch.mostRunning, YB2LocalServer::MaxWorkers);
}

TEST_F(LocalServerWorkersTest, RepliesOfOneConnectionKeepTheOrderOfItsRequests)
{
    const QByteArray pipelined =
        RawRpcClient::frame(held(1)) + RawRpcClient::frame(ping(2)) + RawRpcClient::frame(held(3))
        + RawRpcClient::frame(ping(4));
    ClientThread pipelining(path, pipelined, 4);
    ASSERT_TRUE(serveUntil([this] { return latch.running == 1; }));
    // The quick request behind the held one waits for it, undecoded.
    const auto other = client(ping(9));
    ASSERT_TRUE(serveUntil([&] { return other->finished.load(); }));
    EXPECT_EQ(pipelining.received, 0);
    EXPECT_EQ(counting.pings, 1);

    latch.release();
    ASSERT_TRUE(serveUntil([&] { return pipelining.finished.load(); }));
    const QList<QJsonObject> expected{
        {{"results", 1}, {"err", 0}},
        {{"results", QJsonObject{{"echo", 2}}}, {"err", 0}},
        {{"results", 3}, {"err", 0}},
        {{"results", QJsonObject{{"echo", 4}}}, {"err", 0}},
    };
    EXPECT_EQ(pipelining.replies, expected);
}

TEST_F(LocalServerWorkersTest, ReplyToAConnectionClosedMeanwhileIsDropped)
{
    {
        RawRpcClient leaving;
        ASSERT_TRUE(leaving.connectTo(path));
        ASSERT_TRUE(leaving.sendBytes(RawRpcClient::frame(held(1)) + RawRpcClient::frame(ping(1))));
        ASSERT_TRUE(serveUntil([this] { return latch.running == 1; }));
    }
    ASSERT_TRUE(serveUntil([this] { return server->clients.isEmpty(); }));
    latch.release();
    ASSERT_TRUE(serveUntil([this] { return latch.done == 1; }));

    // Answered after the dropped reply has come back to the event loop.
    const auto later = client(ping(2));
    ASSERT_TRUE(serveUntil([&] { return later->finished.load(); }));
    EXPECT_EQ(later->replies.size(), 1);
    // The request behind the held one was never decoded.
    EXPECT_EQ(counting.pings, 1);
}

TEST_F(LocalServerWorkersTest, WaitForWorkersLeavesTheirRepliesToTheEventLoop)
{
    const auto busy = busyBeyondTheWorkers();

    std::thread releaser([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        latch.release();
    });
    server->waitForWorkers();
    releaser.join();
    EXPECT_EQ(latch.done, BusyClients);
    for (const auto &c : busy)
        EXPECT_EQ(c->received, 0);

    ASSERT_TRUE(serveUntil([&] { return allFinished(busy); }));
    for (const auto &c : busy) {
        EXPECT_FALSE(c->closedEarly);
        EXPECT_EQ(c->replies.size(), 1);
    }
}

TEST_F(LocalServerWorkersTest, DestroyedWhileRequestsRun)
{
    const auto busy = busyBeyondTheWorkers();

    std::thread releaser([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        latch.release();
    });
    QElapsedTimer timer;
    timer.start();
    // The routers go after the server: destroying it must wait for every worker
    // still in them, queued ones included.
    server.reset();
    releaser.join();
    EXPECT_GE(timer.elapsed(), 150);
    EXPECT_EQ(latch.done, BusyClients);
    // Their replies go nowhere: the connections closed with the server.
    ASSERT_TRUE(serveUntil([&] { return allFinished(busy); }));
    for (const auto &c : busy)
        EXPECT_TRUE(c->closedEarly);
}
