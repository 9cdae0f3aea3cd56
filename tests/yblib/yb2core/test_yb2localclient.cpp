/*
 * Checks the blocking YB2LocalClient::call() against a FakePeer whose handler, given as a lambda,
 * scripts what comes back over the socket. Each call ends in a CallResult, and the tests tie every
 * outcome to what the peer did and to what happens to the caller's reply object. The tests
 * expecting a failure with a live peer go through callFailing(), which also measures the time,
 * since a broken peer must be reported quickly and a silent one only at the limit.
 */
#include "helpers/fakepeer.h"
#include "helpers/rawrpcclient.h"
#include "yb2core/yb2localclient.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const QJsonObject question{{"cmd", "installer_executing"}};
const QJsonObject answer{{"err", 0}, {"results", QJsonObject{{"busy", 1}}}};
using CallResult = YB2LocalClient::CallResult;

// A call that is expected to fail: its result, how long it took, and that it
// left the caller's reply as it was.
struct FailedCall
{
    YB2LocalClient::CallResult result;
    qint64 elapsedMs;
};

FailedCall callFailing(const FakePeer &peer)
{
    // The old content serves as a marker: a call that cleared or half filled the reply before
    // failing would change it.
    QJsonObject reply{{"old", 1}};
    QElapsedTimer timer;
    timer.start();
    const YB2LocalClient::CallResult result = YB2LocalClient::call(QString::fromStdString(peer.path), question, &reply, 3000);
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(reply, (QJsonObject{{"old", 1}}));
    return {result, elapsed};
}

} // namespace

TEST(LocalRequest, ReturnsTheAnswer)
{
    FakePeer peer([](int fd, const QByteArray &) { sendAll(fd, RawRpcClient::frame(answer)); });
    QJsonObject reply{{"old", 1}};
    EXPECT_EQ(YB2LocalClient::call(QString::fromStdString(peer.path), question, &reply, 3000), CallResult::Answered);
    EXPECT_EQ(reply, answer);
}

TEST(LocalRequest, SkipsKeepAlivesAndEmptyObjectsInTheSameRead)
{
    FakePeer peer([](int fd, const QByteArray &) {
        // All four datagrams go out together, so the call has to step over the first three and
        // still find the answer behind them.
        sendAll(fd, RawRpcClient::keepAlive() + RawRpcClient::frame(QByteArray("{}")) + RawRpcClient::keepAlive()
                        + RawRpcClient::frame(answer));
    });
    QJsonObject reply;
    EXPECT_EQ(YB2LocalClient::call(QString::fromStdString(peer.path), question, &reply, 3000), CallResult::Answered);
    EXPECT_EQ(reply, answer);
}

TEST(LocalRequest, AnswerSplitAcrossWrites)
{
    FakePeer peer([](int fd, const QByteArray &) {
        const QByteArray datagram = RawRpcClient::frame(answer);
        // The first 7 bytes travel alone and the rest follows 100 ms later, so the client must
        // keep an incomplete datagram and read on.
        sendAll(fd, datagram.left(7));
        ::usleep(100000);
        sendAll(fd, datagram.mid(7));
    });
    QJsonObject reply;
    EXPECT_EQ(YB2LocalClient::call(QString::fromStdString(peer.path), question, &reply, 3000), CallResult::Answered);
    EXPECT_EQ(reply, answer);
}

TEST(LocalRequest, NullReplyReturnsOnceTheRequestIsWritten)
{
    FakePeer peer([](int, const QByteArray &) {});
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(YB2LocalClient::call(QString::fromStdString(peer.path), question, nullptr, 3000), CallResult::Sent);
    EXPECT_LT(timer.elapsed(), 1000);
    // The call may return before the peer has read the request, so the byte count is polled for up
    // to 100 times 20 ms, about 2 s.
    for (int i = 0; i < 100 && peer.requestBytes == 0; ++i)
        ::usleep(20000);
    EXPECT_EQ(peer.requestBytes, RawRpcClient::frame(question).size());
}

TEST(LocalRequest, NobodyListening)
{
    QTemporaryDir dir;
    QJsonObject reply{{"old", 1}};
    EXPECT_EQ(YB2LocalClient::call(dir.filePath("none.sock"), question, &reply, 3000), CallResult::NotConnected);
    EXPECT_EQ(YB2LocalClient::call(dir.filePath("none.sock"), question, nullptr, 3000), CallResult::NotConnected);
    EXPECT_EQ(reply, (QJsonObject{{"old", 1}}));
}

TEST(LocalRequest, ServerSlowerThanTheLimit)
{
    FakePeer peer([](int fd, const QByteArray &) {
        ::sleep(4);
        // Sent after 4 s, a second past the 3000 ms limit, so the call must have given up by
        // itself.
        sendAll(fd, RawRpcClient::frame(answer));
    });
    const FailedCall call = callFailing(peer);
    EXPECT_EQ(call.result, YB2LocalClient::CallResult::TimedOut);
    EXPECT_GE(call.elapsedMs, 3000);
    EXPECT_LT(call.elapsedMs, 3500);
}

TEST(LocalRequest, PeerThatClosesOrAnswersGarbageFailsAtOnce)
{
    // The empty array sends nothing, which makes the peer one that just hangs up. Both cases must
    // fail within 1 s instead of using up the 3 s limit.
    for (const QByteArray &bytes : {QByteArray(), QByteArray("not a datagram at all")}) {
        SCOPED_TRACE(bytes.constData());
        FakePeer peer([bytes](int fd, const QByteArray &) {
            sendAll(fd, bytes);
            ::shutdown(fd, SHUT_RDWR);
        });
        const FailedCall call = callFailing(peer);
        EXPECT_EQ(call.result, YB2LocalClient::CallResult::BadReply);
        EXPECT_LT(call.elapsedMs, 1000);
    }
}
