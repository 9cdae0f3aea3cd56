/*
 * Exercises YB2LocalServer over real Unix sockets, with blocking clients on the test thread and
 * the server on a thread of its own. ServerThread builds the router and the server inside run(),
 * hands their addresses over under a mutex and then runs the event loop until it is told to quit.
 * LocalServerTest starts one such server per test in a temporary directory and stops it in
 * TearDown(). Tests send framed requests, compare the replies, and read the router's counters to
 * see how far the server got. The last test needs no event loop and looks only at which existing
 * paths start() accepts.
 */
#include "countingrouter.h"

#include "helpers/latencyprobe.h"
#include "helpers/rawrpcclient.h"
#include "helpers/sanitized.h"
#include "helpers/waitfor.h"
#include "yb2core/yb2localclient.h"
#include "yb2core/yb2localserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs a server with a CountingRouter behind it on a thread of its own, so that the
// test thread can act as a blocking client.
class ServerThread : public QThread
{
public:
    explicit ServerThread(QString name)
        : m_name(std::move(name))
    {
    }

    // Blocks until run() has tried to listen, and returns whether it could. The predicate on
    // m_done covers the case where run() notifies before this thread begins to wait.
    bool startAndWait()
    {
        start();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return m_done; });
        return m_listening;
    }

    // quit() ends the event loop in run(), and wait() returns only after run() has destroyed the
    // server and then the router. Neither router nor onServer() may be used after this.
    void stopAndWait()
    {
        quit();
        wait();
    }

    // Runs f on the server's thread and returns its result.
    template <typename F>
    auto onServer(F f)
    {
        // The result is value-initialised and then assigned, so f must return a
        // default-constructible type, not void. Capturing by reference works because the caller
        // stays blocked until the lambda has run. Calling this from the server's own thread would
        // deadlock.
        decltype(f()) result{};
        QMetaObject::invokeMethod(m_server, [&] { result = f(); }, Qt::BlockingQueuedConnection);
        return result;
    }

    int clientCount()
    {
        // The client list changes on the server's thread, so its size is read there too.
        return onServer([this] { return m_server->clients.size(); });
    }

    bool waitForClientCount(int expected)
    {
        // The server notices connects and disconnects in its own time, so the count is polled 200
        // times, 10 ms apart: about 2 s before giving up.
        for (int i = 0; i < 200; ++i) {
            if (clientCount() == expected)
                return true;
            msleep(10);
        }
        return false;
    }

    // Points at a local of run(): set once startAndWait() has returned, dangling after
    // stopAndWait().
    CountingRouter *router = nullptr;

protected:
    void run() override
    {
        // The router first: the server waits for its workers, which call into it.
        CountingRouter counting;
        // Created here and not in the constructor, so that the server belongs to this thread and
        // its events are handled by the loop below.
        YB2LocalServer server;
        server.add(&counting);
        {
            // The pointers and both flags are set under one lock, so a thread that sees m_done
            // also sees the rest.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_server = &server;
            router = &counting;
            m_listening = server.start(m_name);
            m_done = true;
        }
        m_ready.notify_all();
        // Runs even when start() failed, so the thread ends through stopAndWait() in either case.
        exec();
    }

private:
    QString m_name;
    YB2LocalServer *m_server = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_done = false;
    bool m_listening = false;
};

class LocalServerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        path = dir.filePath("server.sock").toStdString();
        server = std::make_unique<ServerThread>(QString::fromStdString(path));
        ASSERT_TRUE(server->startAndWait());
    }
    // Also runs after a test that has already stopped the server; quitting and waiting again on a
    // finished thread returns at once.
    void TearDown() override { server->stopAndWait(); }

    QJsonObject ping(int value) const
    {
        return {{"cmd", "ping"}, {"params", value}};
    }
    QJsonObject pong(int value) const
    {
        return {{"results", QJsonObject{{"echo", value}}}, {"err", 0}};
    }
    void expectAnsweredOnNewConnection(int value) const
    {
        RawRpcClient client;
        ASSERT_TRUE(client.connectTo(path));
        ASSERT_TRUE(client.sendBytes(RawRpcClient::frame(ping(value))));
        QJsonObject reply;
        ASSERT_TRUE(client.readReply(&reply, 5000));
        EXPECT_EQ(reply, pong(value));
    }

    // Declared before the server and so destroyed after it: the directory outlives the socket
    // inside it.
    QTemporaryDir dir;
    std::string path;
    std::unique_ptr<ServerThread> server;
};

} // namespace

TEST_F(LocalServerTest, RepliesInOrderAndSkipsKeepAlives)
{
    RawRpcClient client;
    ASSERT_TRUE(client.connectTo(path));
    // One write: a request, a keep-alive, a request, an empty object, a request.
    ASSERT_TRUE(client.sendBytes(RawRpcClient::frame(ping(1)) + RawRpcClient::keepAlive() + RawRpcClient::frame(ping(2))
                                 + RawRpcClient::frame(QByteArray("{}")) + RawRpcClient::frame(ping(3))));
    for (int value : {1, 2, 3}) {
        QJsonObject reply;
        ASSERT_TRUE(client.readReply(&reply, 5000));
        EXPECT_EQ(reply, pong(value));
    }
    // Five datagrams went out but only three were requests with a command; the keep-alive and the
    // empty object must bring no reply of their own.
    EXPECT_TRUE(client.silentFor(200));

    // A keep-alive alone, then a request split over two writes.
    const QByteArray request = RawRpcClient::frame(ping(4));
    // The cut leaves a whole keep-alive and 10 bytes of a request in the server's hands. It must
    // neither answer nor hang up until the rest arrives.
    ASSERT_TRUE(client.sendBytes(RawRpcClient::keepAlive() + request.left(10)));
    EXPECT_TRUE(client.silentFor(100));
    ASSERT_TRUE(client.sendBytes(request.mid(10)));
    QJsonObject reply;
    ASSERT_TRUE(client.readReply(&reply, 5000));
    EXPECT_EQ(reply, pong(4));
}

TEST_F(LocalServerTest, UnknownCommandAndEmptyReply)
{
    RawRpcClient client;
    ASSERT_TRUE(client.connectTo(path));
    ASSERT_TRUE(client.sendBytes(RawRpcClient::frame(RawRpcClient::request("nope"))
                                 + RawRpcClient::frame(RawRpcClient::request("silent"))));
    QJsonObject reply;
    ASSERT_TRUE(client.readReply(&reply, 5000));
    EXPECT_EQ(reply, (QJsonObject{{"err", 9972}}));
    bool keepAlive = false;
    // A request whose reply is empty is answered with a keep-alive, so the client still gets
    // something in that request's place.
    ASSERT_TRUE(client.readReply(&reply, 5000, &keepAlive));
    EXPECT_TRUE(keepAlive);
}

TEST_F(LocalServerTest, DisconnectedClientsAreForgotten)
{
    RawRpcClient a, b, c;
    ASSERT_TRUE(a.connectTo(path) && b.connectTo(path) && c.connectTo(path));
    ASSERT_TRUE(server->waitForClientCount(3));
    // One of three goes first, to show that a disconnect removes just its own entry.
    b.close();
    EXPECT_TRUE(server->waitForClientCount(2));
    a.close();
    c.close();
    EXPECT_TRUE(server->waitForClientCount(0));
}

TEST_F(LocalServerTest, MalformedInputClosesOnlyThatConnection)
{
    // The length is passed explicitly because the literal begins with a zero byte, at which a
    // plain C string would end.
    QByteArray hugeHeader("\x00yb\x01\x01", 5);
    // Announces 2147483632 bytes that are not sent. The server has to hang up on the header alone;
    // waiting for the payload would run into the 5 s limit below.
    RawRpcClient::appendLittleEndian(hugeHeader, 0x7ffffff0);
    RawRpcClient::appendLittleEndian(hugeHeader, 0);
    hugeHeader.append("\xff\xff\xff", 3);
    const struct
    {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"plain text", QByteArray("hello, is anybody there?")},
        {"JSON that does not parse", RawRpcClient::frame(QByteArray("{\"cmd\":}"))},
        {"huge length field", hugeHeader},
        {"garbage behind a good request", RawRpcClient::frame(ping(9)) + QByteArray("xxxxxxxx")},
    };

    // Stays connected through all the cases and is served after each one, so damage reaching
    // beyond the faulty connection would show.
    RawRpcClient bystander;
    ASSERT_TRUE(bystander.connectTo(path));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawRpcClient client;
        ASSERT_TRUE(client.connectTo(path));
        ASSERT_TRUE(client.sendBytes(c.bytes));
        EXPECT_TRUE(client.closedWithin(5000));

        ASSERT_TRUE(bystander.sendBytes(RawRpcClient::frame(ping(7))));
        QJsonObject reply;
        ASSERT_TRUE(bystander.readReply(&reply, 5000));
        EXPECT_EQ(reply, pong(7));
    }
    // The faulty connections must be gone from the server's list too, leaving only the bystander.
    EXPECT_TRUE(server->waitForClientCount(1));
}

TEST_F(LocalServerTest, PeerThatNeverReadsIsHeldBack)
{
    constexpr int requests = 400; // 400 replies of 64 KiB: well past the 16 MiB limit
    RawRpcClient greedy;
    ASSERT_TRUE(greedy.connectTo(path));
    const QByteArray request = RawRpcClient::frame(RawRpcClient::request("big"));
    QByteArray all;
    for (int i = 0; i < requests; ++i)
        all += request;
    ASSERT_TRUE(greedy.sendBytes(all));

    // Gives the server time to work through as many requests as it is willing to while no reply is
    // read.
    QThread::msleep(500);
    const int handled = server->router->bigs;
    // Each reply is a little over 64 KiB; allow a megabyte for the kernel's buffers.
    const int limit = int(YB2LocalClient::MaxPendingReplies / (qint64(64) * 1024)) + 16;
    // With a limit of 16 MiB this allows 256 + 16 = 272 handled requests, clearly fewer than the
    // 400 sent, so a server without the limit would fail here.
    EXPECT_LE(handled, limit);

    // Others are served meanwhile.
    expectAnsweredOnNewConnection(5);
    QJsonObject reply;

    // Once the peer reads, every request is answered, in order.
    for (int i = 0; i < requests; ++i) {
        // The client sends nothing more, so the server must resume the held-back requests on its
        // own as its pending replies drain.
        ASSERT_TRUE(greedy.readReply(&reply, 10000)) << "reply " << i;
        ASSERT_EQ(reply.value("err"), 0);
    }
    EXPECT_EQ(server->router->bigs, requests);
}

TEST_F(LocalServerTest, LongRequestsHoldUpNoOtherConnection)
{
    // Five long requests of 300 ms on one connection, pipelined, with quick ones
    // between them: 1.5 s of work that its own replies wait for, in order.
    RawRpcClient busy;
    ASSERT_TRUE(busy.connectTo(path));
    const QByteArray slow = RawRpcClient::frame(RawRpcClient::request("slow"));
    QByteArray pipelined;
    for (int value = 1; value <= 5; ++value)
        pipelined += slow + RawRpcClient::frame(ping(value));
    // Started before the long requests are sent, so that its measurements cover the whole time
    // they run.
    LatencyProbe probe;
    ASSERT_TRUE(probe.start(path, ping(0)));
    ASSERT_TRUE(busy.sendBytes(pipelined));
    // Replies must alternate as the requests did: a slow one, then the ping behind it, though the
    // ping alone would be done much sooner.
    for (int value = 1; value <= 5; ++value) {
        QJsonObject reply;
        ASSERT_TRUE(busy.readReply(&reply, 5000));
        EXPECT_EQ(reply, (QJsonObject{{"err", 0}}));
        ASSERT_TRUE(busy.readReply(&reply, 5000));
        EXPECT_EQ(reply, pong(value));
    }
    const qint64 worstMs = probe.stop();
    EXPECT_GE(worstMs, 0);
    EXPECT_LE(worstMs, QuickAnswerBoundMs);
    // Polled every 10 ms through 1.5 s.
    EXPECT_GT(probe.answered(), 20);
}

TEST_F(LocalServerTest, AtMostFourLongRequestsRunAtOnce)
{
    constexpr int clients = 10;
    std::vector<std::unique_ptr<RawRpcClient>> busy;
    // Requests go out on all connections before the first reply is read, so that they compete for
    // the workers.
    for (int i = 0; i < clients; ++i) {
        busy.push_back(std::make_unique<RawRpcClient>());
        ASSERT_TRUE(busy.back()->connectTo(path));
        ASSERT_TRUE(busy.back()->sendBytes(RawRpcClient::frame(RawRpcClient::request("slow"))));
    }
    for (auto &client : busy) {
        QJsonObject reply;
        ASSERT_TRUE(client->readReply(&reply, 10000));
        EXPECT_EQ(reply, (QJsonObject{{"err", 0}}));
    }
    // Equality checks both sides: more would break the limit, fewer would mean that the workers
    // were not all used at once.
    EXPECT_EQ(server->router->mostSlowRunning, YB2LocalServer::MaxWorkers);
}

TEST_F(LocalServerTest, ConnectionThatClosesDuringItsLongRequest)
{
    {
        RawRpcClient leaving;
        ASSERT_TRUE(leaving.connectTo(path));
        ASSERT_TRUE(leaving.sendBytes(RawRpcClient::frame(RawRpcClient::request("slow"))
                                      + RawRpcClient::frame(ping(1))));
        // Leaving the scope closes the connection, so the test first makes sure that the long
        // request has reached a worker.
        ASSERT_TRUE(waitFor([this] { return server->router->slowRunning == 1; }, 5));
    }
    ASSERT_TRUE(server->waitForClientCount(0));
    ASSERT_TRUE(waitFor([this] { return server->router->slowsDone == 1; }, 5));
    expectAnsweredOnNewConnection(2);
    // The request behind the long one was never decoded.
    EXPECT_EQ(server->onServer([this] { return server->router->pings; }), 1);
}

TEST_F(LocalServerTest, StopsWhileALongRequestRuns)
{
    RawRpcClient client;
    ASSERT_TRUE(client.connectTo(path));
    ASSERT_TRUE(client.sendBytes(RawRpcClient::frame(RawRpcClient::request("slow"))));
    ASSERT_TRUE(waitFor([this] { return server->router->slowRunning == 1; }, 5));
    QElapsedTimer timer;
    timer.start();
    // The router goes right after the server: stopping must wait for the worker
    // still in it (AddressSanitizer would catch the worker in a freed router).
    server->stopAndWait();
    // The request takes 300 ms and the timer starts only once it is seen running; 200 leaves 100
    // ms for that delay.
    EXPECT_GE(timer.elapsed(), 200);
    EXPECT_TRUE(client.closedWithin(5000));
}

TEST(LocalServerStart, TakesOverOnlyASocketFile)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("precious");
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me\n");
    }
    const QString regular = dir.filePath("regular.sock");
    ASSERT_TRUE(QFile::copy(target, regular));
    const QString link = dir.filePath("link.sock");
    ASSERT_TRUE(QFile::link(target, link));
    // A socket file left behind, as by a process that was killed.
    const QString stale = dir.filePath("stale.sock");
    // bind() creates the socket file and close() leaves it on disk, so the path exists with nobody
    // listening behind it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed first, because the copy below brings no terminator of its own for the path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray stalePath = QFile::encodeName(stale);
    memcpy(address.sun_path, stalePath.constData(), size_t(stalePath.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd);

    const struct
    {
        QString name;
        bool listens;
    } cases[] = {
        {regular, false},
        {link, false},
        {dir.path(), false},
        {stale, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        YB2LocalServer server;
        // A regular file, a link to one and a directory must be refused; only the abandoned socket
        // file may be replaced.
        EXPECT_EQ(server.start(c.name), c.listens);
    }
    // A refusal is not enough: the file behind the link and the plain copy must also keep their
    // contents.
    for (const QString &file : {target, regular}) {
        QFile kept(file);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), QByteArray("keep me\n"));
    }
    // The link itself must still be there, not replaced by a socket of the same name.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
}
