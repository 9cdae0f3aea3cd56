// Requests that wait on apt, dpkg or the network hold up no other client of the
// real service: one client polls upgrade_progress every 10 ms while others keep
// the service waiting, and every answer must come within QuickAnswerBoundMs.
#include "helpers/latencyprobe.h"
#include "helpers/loopbackserver.h"
#include "helpers/sandboxrepo.h"
#include "helpers/sanitized.h"
#include "helpers/servicesession.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Installs the sandbox repository during static initialisation, before the fixture's first SetUp()
// needs it.
const bool registered = (SandboxRepo::install(), true);

const QJsonObject Progress = RawRpcClient::request(QStringLiteral("upgrade_progress"));
const QJsonObject AgentVersion = RawRpcClient::request(QStringLiteral("agent_version"));

QByteArray requestFor(const QString &cmd, const QJsonObject &params)
{
    return RawRpcClient::frame(QJsonObject{{"cmd", cmd}, {"params", params}});
}

QByteArray checkUpdate(const QString &url)
{
    return requestFor(QStringLiteral("upgrade_checkupdate"), QJsonObject{{"url", url}});
}

// The update description a loopback server hands out.
QByteArray description(const char *version)
{
    return QJsonDocument(QJsonObject{{"latest", QJsonObject{{"package", "version-keva"}, {"version", version}}}})
        .toJson(QJsonDocument::Compact);
}

class Stalls : public testing::Test
{
protected:
    // The packages are set before the service starts, so it comes up with all three at 1.0. A
    // failed ASSERT in SetUp() keeps the test body from running, so the tests can rely on service
    // and path.
    void SetUp() override
    {
        SandboxRepo::packagesAt("tinya=1.0 tinyb=1.0 version-keva=1.0");
        service = std::make_unique<ServiceSession>();
        ASSERT_TRUE(service->started);
        path = service->process.socketPath().toStdString();
    }

    // Polls upgrade_progress until stopped, for the worst wait.
    void startProbe() { ASSERT_TRUE(probe.start(path, Progress)); }
    // A negative worst wait stands for a poll without an answer, hence the lower bound. The count
    // guards against a probe that hardly ran and so saw no stall.
    void expectProbeAnsweredQuickly()
    {
        const qint64 worstMs = probe.stop();
        EXPECT_GE(worstMs, 0) << "upgrade_progress went unanswered";
        EXPECT_LE(worstMs, QuickAnswerBoundMs);
        EXPECT_GT(probe.answered(), 10);
    }

    std::unique_ptr<ServiceSession> service;
    std::string path;
    // Declared after service and therefore destroyed before it, so the probe is gone before the
    // service it polls.
    LatencyProbe probe;
};

} // namespace

TEST_F(Stalls, FetchThatNeverAnswers)
{
    // curl gives up after 10 s; the server would answer after a minute.
    LoopbackServer hanging({{"/update.json", Answer{"200 OK", {}, description("2.0"), 60000}}});
    RawRpcClient asking;
    ASSERT_TRUE(asking.connectTo(path));
    startProbe();
    ASSERT_TRUE(asking.sendBytes(checkUpdate(hanging.url("/update.json"))));
    // Two seconds let the probe run well inside the fetch's ten, so it is stopped while the fetch
    // is still waiting.
    QThread::msleep(2000);
    expectProbeAnsweredQuickly();
    // Shows that the fetch really had reached the server, and was not turned down early, while the
    // probe measured.
    EXPECT_EQ(hanging.connections(), 1);

    QJsonObject reply;
    ASSERT_TRUE(asking.readReply(&reply, 30000));
    // A fetch that fails is reported as no update. The key must be present, since a missing one
    // would not equal 0.
    EXPECT_EQ(reply.value("results").toObject().value("update"), 0);
}

TEST_F(Stalls, PipelinedFetchesAnswerInOrder)
{
    constexpr int fetches = 5;
    LoopbackServer slow({{"/new.json", Answer{"200 OK", {}, description("2.0"), 1000}},
                         {"/same.json", Answer{"200 OK", {}, description("1.0"), 1000}}});
    // Slow and quick requests in turn: a quick one must not overtake a slow one.
    QByteArray pipelined;
    // Even rounds offer 2.0 against the installed 1.0 and must answer 1, odd rounds offer 1.0 and
    // must answer 0. Each fetch is followed by an agent_version, ten requests in a single write.
    for (int i = 0; i < fetches; ++i)
        pipelined += checkUpdate(slow.url(i % 2 ? "/same.json" : "/new.json")) + RawRpcClient::frame(AgentVersion);
    RawRpcClient busy;
    ASSERT_TRUE(busy.connectTo(path));
    startProbe();
    ASSERT_TRUE(busy.sendBytes(pipelined));
    for (int i = 0; i < fetches; ++i) {
        SCOPED_TRACE(i);
        QJsonObject reply;
        ASSERT_TRUE(busy.readReply(&reply, 30000));
        EXPECT_EQ(reply.value("results").toObject().value("update"), i % 2 ? 0 : 1);
        ASSERT_TRUE(busy.readReply(&reply, 30000));
        EXPECT_EQ(reply.value("results").toObject().value("name"), "sysrenew");
    }
    expectProbeAnsweredQuickly();
    // Each request went to the server, although the same two addresses recur, so the waiting was
    // not cut short by reusing an answer.
    EXPECT_EQ(slow.requests().size(), fetches);
}

TEST_F(Stalls, FiveHundredPipelinedLookUps)
{
    constexpr int lookUps = 500;
    // Neighbouring requests ask for different packages, so two replies that changed places would
    // be noticed.
    const QStringList installed{"tinya", "tinyb", "version-keva"};
    QByteArray pipelined;
    for (int i = 0; i < lookUps; ++i)
        pipelined += requestFor(QStringLiteral("installer_installed"), QJsonObject{{"package", installed.at(i % 3)}});
    RawRpcClient busy;
    ASSERT_TRUE(busy.connectTo(path));
    startProbe();
    ASSERT_TRUE(busy.sendBytes(pipelined));
    for (int i = 0; i < lookUps; ++i) {
        QJsonObject reply;
        ASSERT_TRUE(busy.readReply(&reply, 30000)) << i;
        ASSERT_EQ(reply.value("results").toObject().value("package"), installed.at(i % 3)) << i;
    }
    expectProbeAnsweredQuickly();
}

TEST_F(Stalls, RefreshFromASlowRepositoryIsShared)
{
    const QString log = QDir::temp().filePath(QStringLiteral("slow-repo.log"));
    ASSERT_TRUE(SandboxRepo::instance().serve(1500, log));
    // Counts the GET lines logged so far, or gives -1 if the log cannot be opened. Only
    // differences between two counts are used below.
    const auto requestsSoFar = [&log] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? file.readAll().count("\"GET ") : -1;
    };
    const QByteArray latest = RawRpcClient::frame(RawRpcClient::request(QStringLiteral("upgrade_latestversion")));
    RawRpcClient first;
    RawRpcClient second;
    ASSERT_TRUE(first.connectTo(path) && second.connectTo(path));

    // The first refresh after start fetches the lists anew.
    startProbe();
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(first.sendBytes(latest));
    QJsonObject alone;
    ASSERT_TRUE(first.readReply(&alone, 120000));
    // The server's delay of 1500 ms must show in the answer, otherwise the probe would not have
    // measured during a slow refresh.
    EXPECT_GE(timer.elapsed(), 1500);
    expectProbeAnsweredQuickly();
    EXPECT_EQ(alone.value("results").toObject().value("latestversion"), "2.0");

    // One refresh with the lists current, then two asked for during one.
    int before = requestsSoFar();
    ASSERT_TRUE(first.sendBytes(latest));
    ASSERT_TRUE(first.readReply(&alone, 120000));
    // Taken as the yardstick while the lists are current, because the first refresh also had to
    // fetch them and may have needed more requests.
    const int oneRefresh = requestsSoFar() - before;
    EXPECT_GT(oneRefresh, 0);

    before = requestsSoFar();
    ASSERT_TRUE(first.sendBytes(latest));
    // Long enough for the first refresh to begin and well below the server's delay of 1500 ms, so
    // the second request arrives in the middle of it.
    QThread::msleep(300);
    ASSERT_TRUE(second.sendBytes(latest));
    QJsonObject firstReply;
    QJsonObject secondReply;
    ASSERT_TRUE(first.readReply(&firstReply, 120000));
    ASSERT_TRUE(second.readReply(&secondReply, 120000));
    EXPECT_EQ(firstReply, alone);
    EXPECT_EQ(secondReply, alone);
    // If one refresh takes 3 requests, both clients together must also cause 3; separate refreshes
    // would make it 6.
    EXPECT_EQ(requestsSoFar() - before, oneRefresh);

    // The SandboxRepo instance is shared between tests, so the server is started anew to keep the
    // delay from reaching the next one.
    ASSERT_TRUE(SandboxRepo::instance().startServer());
}
