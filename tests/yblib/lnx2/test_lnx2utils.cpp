// curlHttpGet against a loopback HTTP server of the test's own, so that every
// answer (status, body, timing) is exactly the one the case needs.
#include "helpers/loopbackserver.h"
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

// A port on 127.0.0.1 that nothing listens on.
int closedPort()
{
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one.
    // The socket never listens and is closed before the return, so a connection to that port is
    // refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackServer::loopback(0);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0
                       && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    ::close(fd);
    // 0 stands for failure, also when no socket could be made, since bind then fails on the bad
    // descriptor. Callers check for it before they build a URL.
    return bound ? ntohs(address.sin_port) : 0;
}

// Not empty on purpose: a failed fetch that cleared the reply would go unnoticed if the reply had
// been empty from the start.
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

// One path, what the server answers there, and what each form of curlHttpGet makes of it: fetched
// and bytes for the QByteArray form, parsed and object for the QJsonObject form. Where a flag is
// false its value is not used, and the kept reply is expected instead.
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

// The server's answers and the expected results come from this one table, so a new row is both
// served and checked.
const std::vector<Case> &cases()
{
    // Text up to the first blank line of a body is cut, once: "x", blank line, "y", blank line,
    // "z" leaves "y", blank line, "z". A body that starts with the blank line keeps it, and the
    // JSON parser skips it as white space. The size limit is inclusive: 4 MiB arrive whole, one
    // byte more fails. An error page or a redirect page still counts as fetched for the bytes, but
    // not as an object.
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
    // Held back for 3000 ms, and kept out of the table so that AnswersByCase does not wait for it.
    answers["/slow"] = {"200 OK", {}, "{\"late\":true}", 3000};
    return answers;
}

class Lnx2Utils : public testing::Test
{
protected:
    // A proxy from the environment would take loopback requests elsewhere.
    static void SetUpTestSuite()
    {
        // Both spellings are cleared, once before the first test of the suite and so before
        // ConcurrentFetches starts its threads; changing the environment while other threads read
        // it is not allowed.
        for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
    }

    // GoogleTest builds a new fixture for each test, so connections() and requests() start from
    // nothing every time. The tests that expect exactly one request or no connection rely on this.
    LoopbackServer server{answersOf(cases())};
};

} // namespace

TEST_F(Lnx2Utils, AnswersByCase)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.path);
        // One server serves the whole loop, so its count goes on growing and only the difference
        // belongs to this case.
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
    // Header names are case-insensitive, so the request is lowered before the search.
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
    // Were the 1 taken as milliseconds, the call would end far below 900. The upper bound lies
    // well before the answer at 3000 ms, so it was the time-out that ended the call. Both leave
    // room for a slow machine.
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

TEST_F(Lnx2Utils, FailuresSayWhy)
{
    const int port = closedPort();
    ASSERT_NE(port, 0);
    // Each reason is compared as a prefix, so more detail may follow it. For the oversized answer
    // only "fetch failed: " is fixed, as the rest is libcurl's wording. The page at /missing is no
    // JSON either, yet the status is what gets reported, so it is checked before the body is
    // parsed.
    const struct
    {
        QString url;
        const char *why;
    } failures[] = {
        {QStringLiteral("http://127.0.0.1:%1/object").arg(port), "fetch failed: Couldn't connect to server"},
        {server.url("/missing"), "the server answered HTTP status 404"},
        {server.url("/text"), "the answer is not a JSON object"},
        {server.url("/array"), "the answer is not a JSON object"},
        {server.url("/4mib-and-1"), "fetch failed: "},
    };
    for (const auto &failure : failures) {
        SCOPED_TRACE(failure.url.toStdString());
        QJsonObject object;
        QString error;
        EXPECT_FALSE(curlHttpGet(object, failure.url, 10, &error));
        EXPECT_TRUE(error.startsWith(QLatin1String(failure.why))) << error.toStdString();
    }
    QJsonObject object;
    // A success must not write to the error text, so a caller can't take a non-empty text alone as
    // a sign of failure.
    QString error = QStringLiteral("untouched");
    EXPECT_TRUE(curlHttpGet(object, server.url("/object"), 10, &error));
    EXPECT_EQ(error, "untouched");
}

TEST_F(Lnx2Utils, OnlyHttpAndHttpsAreFetched)
{
    // The file exists and holds a valid object, so a fetch that did read it would succeed and fail
    // the test. The flush matters because QFile buffers writes and another reader would find the
    // file empty.
    QTemporaryFile local;
    ASSERT_TRUE(local.open());
    local.write("{\"local\":1}");
    local.flush();

    const QString port = QString::number(server.port());
    // The network schemes aim at the running server's port, so an attempt to connect would show up
    // in its count. The capital FILE checks that the scheme is not matched by its lower-case
    // spelling alone.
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
        // The threads share the server and the counter by reference, so they have to be joined
        // before the test returns. They only count; the check is made on the test's own thread
        // afterwards.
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
    // 4 threads with 5 fetches each; a single failed or mixed-up answer leaves the count below 20.
    EXPECT_EQ(fetched, 20);
}
