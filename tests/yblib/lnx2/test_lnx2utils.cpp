// curlHttpGet against a loopback HTTP server of the test's own, so that every
// answer (status, body, timing) is exactly the one the case needs.
#include "lnx2/lnx2utils.h"

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QTemporaryFile>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int MiB = 1024 * 1024;

struct Answer
{
    QByteArray status;
    QByteArray headers;
    QByteArray body;
    int delayMs = 0;
};

// Listens on 127.0.0.1 at a port the kernel picks and answers each request by its
// path, one thread per connection so that a slow answer holds up nothing else.
class LoopbackServer
{
public:
    explicit LoopbackServer(std::map<QByteArray, Answer> answers)
        : m_answers(std::move(answers))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(m_listen, 16) != 0
            || ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            ADD_FAILURE() << "loopback server cannot listen";
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackServer()
    {
        m_stop = true;
        m_thread.join();
        for (std::thread &worker : m_workers)
            worker.join();
        ::close(m_listen);
    }
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    QString url(const char *path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path); }
    int port() const { return m_port; }
    int connections() const { return m_connections; }
    QList<QByteArray> requests()
    {
        const QMutexLocker lock(&m_mutex);
        return m_requests;
    }

    static sockaddr_in loopback(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

private:
    void serve()
    {
        pollfd listening{m_listen, POLLIN, 0};
        while (!m_stop) {
            if (::poll(&listening, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++m_connections;
            m_workers.emplace_back([this, fd] {
                answer(fd);
                ::close(fd);
            });
        }
    }

    void answer(int fd)
    {
        // A client that stops reading must not hold the server up past the test.
        const timeval sendLimit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        QByteArray head;
        char chunk[4096];
        pollfd readable{fd, POLLIN, 0};
        while (!head.contains("\r\n\r\n") && ::poll(&readable, 1, 2000) > 0) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return;
            head.append(chunk, static_cast<int>(got));
        }
        {
            const QMutexLocker lock(&m_mutex);
            m_requests.append(head);
        }
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        const auto found = m_answers.find(requestLine.value(1));
        const Answer answer = found != m_answers.end() ? found->second : Answer{"500 No Such Case", {}, {}, 0};

        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer.delayMs);
        while (!m_stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        const QByteArray response = "HTTP/1.1 " + answer.status + "\r\nContent-Length: "
                                    + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n"
                                    + answer.headers + "\r\n" + answer.body;
        for (int sent = 0; sent < response.size();) {
            const ssize_t n = ::send(fd, response.constData() + sent, static_cast<size_t>(response.size() - sent),
                                     MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<int>(n);
        }
        ::shutdown(fd, SHUT_WR);
        // Closing with unread bytes would reset the connection before the client has all of the answer.
        while (::poll(&readable, 1, 2000) > 0 && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
    }

    const std::map<QByteArray, Answer> m_answers;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    QMutex m_mutex;
    QList<QByteArray> m_requests;
    std::vector<std::thread> m_workers;
    std::thread m_thread;
};

// A port on 127.0.0.1 that nothing listens on.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackServer::loopback(0);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0
                       && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

const QByteArray KeptBytes = "kept";
const QJsonObject KeptObject{{"kept", 1}};

// Both forms fail and leave the caller's replies as they were.
void expectRefused(const QString &url, int timeout = 10)
{
    QByteArray bytes = KeptBytes;
    QJsonObject object = KeptObject;
    EXPECT_FALSE(curlHttpGet(bytes, url, timeout));
    EXPECT_FALSE(curlHttpGet(object, url, timeout));
    EXPECT_EQ(bytes, KeptBytes);
    EXPECT_EQ(object, KeptObject);
}

struct Case
{
    const char *path;
    Answer answer;
    bool fetched;
    QByteArray bytes;
    bool parsed;
    QJsonObject object;
};

const QByteArray NotFoundPage = "<html><head><title>404 Not Found</title></head><body>nothing here</body></html>\n";
const QByteArray MovedPage = "<html><body>moved to <a href=\"/object\">/object</a></body></html>\n";

const std::vector<Case> &cases()
{
    static const std::vector<Case> table{
        {"/object", {"200 OK", "Content-Type: application/json\r\n", "{\"name\":\"sysrenew\",\"n\":2}"}, true,
         "{\"name\":\"sysrenew\",\"n\":2}", true, QJsonObject{{"name", "sysrenew"}, {"n", 2}}},
        {"/missing", {"404 Not Found", "Content-Type: text/html\r\n", NotFoundPage}, true, NotFoundPage, false, {}},
        {"/garbage", {"200 OK", {}, "garbage header\r\n\r\n{\"a\":1}"}, true, "{\"a\":1}", true, QJsonObject{{"a", 1}}},
        {"/twice", {"200 OK", {}, "x\r\n\r\ny\r\n\r\nz"}, true, "y\r\n\r\nz", false, {}},
        {"/blank-first", {"200 OK", {}, "\r\n\r\n{\"b\":2}"}, true, "\r\n\r\n{\"b\":2}", true, QJsonObject{{"b", 2}}},
        {"/array", {"200 OK", {}, "[1,2]"}, true, "[1,2]", false, {}},
        {"/text", {"200 OK", {}, "not json"}, true, "not json", false, {}},
        {"/empty", {"200 OK", {}, {}}, true, {}, false, {}},
        {"/redirect", {"302 Found", "Location: /object\r\n", MovedPage}, true, MovedPage, false, {}},
        {"/4mib", {"200 OK", {}, QByteArray(4 * MiB, 'x')}, true, QByteArray(4 * MiB, 'x'), false, {}},
        {"/4mib-and-1", {"200 OK", {}, QByteArray(4 * MiB + 1, 'x')}, false, {}, false, {}},
        {"/5mib", {"200 OK", {}, QByteArray(5 * MiB, '{')}, false, {}, false, {}},
    };
    return table;
}

std::map<QByteArray, Answer> answersOf(const std::vector<Case> &table)
{
    std::map<QByteArray, Answer> answers;
    for (const Case &c : table)
        answers[c.path] = c.answer;
    answers["/slow"] = {"200 OK", {}, "{\"late\":true}", 3000};
    return answers;
}

class Lnx2Utils : public testing::Test
{
protected:
    // A proxy from the environment would take loopback requests elsewhere.
    static void SetUpTestSuite()
    {
        for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
    }

    LoopbackServer server{answersOf(cases())};
};

} // namespace

TEST_F(Lnx2Utils, AnswersByCase)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.path);
        const int connectionsBefore = server.connections();
        QByteArray bytes = KeptBytes;
        QJsonObject object = KeptObject;
        EXPECT_EQ(curlHttpGet(bytes, server.url(c.path), 10), c.fetched);
        EXPECT_EQ(curlHttpGet(object, server.url(c.path), 10), c.parsed);
        // Compared as a truth value so that a failure does not print 4 MiB.
        EXPECT_TRUE(bytes == (c.fetched ? c.bytes : KeptBytes)) << bytes.left(200).toStdString();
        EXPECT_EQ(object, c.parsed ? c.object : KeptObject);
        // One request per form: no retry, and a redirect is not followed.
        EXPECT_EQ(server.connections(), connectionsBefore + 2);
    }
}

TEST_F(Lnx2Utils, SendsAPlainGetWithoutUserAgent)
{
    QByteArray bytes;
    ASSERT_TRUE(curlHttpGet(bytes, server.url("/object"), 10));
    const QList<QByteArray> requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    const QByteArray request = requests.first();
    EXPECT_TRUE(request.startsWith("GET /object HTTP/1.1\r\n")) << request.toStdString();
    EXPECT_FALSE(request.toLower().contains("user-agent:")) << request.toStdString();
    EXPECT_FALSE(request.toLower().contains("content-length:")) << request.toStdString();
}

TEST_F(Lnx2Utils, TimeoutCountsInSeconds)
{
    QByteArray bytes = KeptBytes;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(curlHttpGet(bytes, server.url("/slow"), 1));
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(bytes, KeptBytes);
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, 2000);

    // The same answer arrives in a time-out of several seconds.
    QJsonObject object;
    EXPECT_TRUE(curlHttpGet(object, server.url("/slow"), 10));
    EXPECT_EQ(object, (QJsonObject{{"late", true}}));
}

TEST_F(Lnx2Utils, UnreachablePortFails)
{
    const int port = closedPort();
    ASSERT_NE(port, 0);
    expectRefused(QStringLiteral("http://127.0.0.1:%1/object").arg(port));
}

TEST_F(Lnx2Utils, OnlyHttpAndHttpsAreFetched)
{
    QTemporaryFile local;
    ASSERT_TRUE(local.open());
    local.write("{\"local\":1}");
    local.flush();

    const QString port = QString::number(server.port());
    const QStringList urls{
        QStringLiteral("file:///etc/hostname"),
        QStringLiteral("file://") + local.fileName(),
        QStringLiteral("FILE://") + local.fileName(),
        QStringLiteral("ftp://127.0.0.1:%1/object").arg(port),
        QStringLiteral("gopher://127.0.0.1:%1/object").arg(port),
        QStringLiteral("dict://127.0.0.1:%1/object").arg(port),
        QStringLiteral("telnet://127.0.0.1:%1/").arg(port),
        QStringLiteral("ldap://127.0.0.1:%1/").arg(port),
        QStringLiteral("smtp://127.0.0.1:%1/").arg(port),
        QString(),
    };
    for (const QString &url : urls) {
        SCOPED_TRACE(url.toStdString());
        expectRefused(url);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(Lnx2Utils, ConcurrentFetches)
{
    std::atomic<int> fetched{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                QJsonObject object;
                if (curlHttpGet(object, server.url("/object"), 10) && object.value("n") == 2)
                    ++fetched;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(fetched, 20);
}
