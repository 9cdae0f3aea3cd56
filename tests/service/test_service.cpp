/*
 * Runs the real service as a child process and talks to it over its Unix socket, checking replies,
 * exit status, printed output and memory use. Each test has its own ServiceProcess with its own
 * configuration, so nothing carries over from one to the next. The recurring path is to write the
 * config, start, connect a RawRpcClient and compare the whole reply to agent_version. That same
 * request also serves as the sign of life after signals, broken connections, noise or a socket
 * file already in place. Tests of a refused start wait for the exit status instead of connecting.
 */
#include "helpers/rawrpcclient.h"
#include "helpers/serviceprocess.h"

#include <QDir>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const QJsonObject agentVersionReply{
    {"err", 0}, {"results", QJsonObject{{"id", "R6EDIZOVAV"}, {"name", "sysrenew"}, {"version", "6.x"}}}};
// Carries no results key, and since replies are compared whole, an error that came with results
// would fail.
const QJsonObject unknownReply{{"err", 9972}};

// Uses EXPECT because the ASSERT macros need a function returning void. If nothing is read within
// five seconds the empty object is returned, so the caller's comparison fails as well.
QJsonObject ask(RawRpcClient &client, const QByteArray &bytes)
{
    QJsonObject reply;
    EXPECT_TRUE(client.sendBytes(bytes));
    EXPECT_TRUE(client.readReply(&reply, 5000));
    return reply;
}

} // namespace

TEST(Service, AnswersAgentVersionAndUnknownCommands)
{
    ServiceProcess service;
    ASSERT_TRUE(service.startWithConfig());
    RawRpcClient client;
    ASSERT_TRUE(client.connectTo(service.socketPath().toStdString()));

    // The request exactly as a client frames it by hand: 16 bytes of header, 23 of JSON.
    const QByteArray request = QByteArray("\x00yb\x01\x01\x17\x00\x00\x00\x00\x00\x00\x00\xff\xff\xff", 16)
        + R"({"cmd":"agent_version"})";
    // The length 16 is spelled out above because the header contains zero bytes, the very first
    // one included, where a C string would end. Its 0x17 is 23, the length of the JSON, and 16 +
    // 23 makes 39.
    ASSERT_EQ(request.size(), 39);
    EXPECT_EQ(ask(client, request), agentVersionReply);

    const struct
    {
        const char *name;
        QByteArray json;
    } unknown[] = {
        {"unknown", R"({"cmd":"agent_versions"})"},
        {"missing", R"({"params":{}})"},
        {"numeric", R"({"cmd":7})"},
        {"padded", R"({"cmd":" agent_version "})"},
        {"upper case", R"({"cmd":"AGENT_VERSION"})"},
    };
    // All five go over the connection already in use, so an unknown command must not close it. The
    // padded and upper case names show that cmd is neither trimmed nor matched without regard to
    // case.
    for (const auto &c : unknown) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask(client, RawRpcClient::frame(c.json)), unknownReply);
    }

    // Two requests in one write, with keep-alives around them: two replies, in order.
    ASSERT_TRUE(client.sendBytes(RawRpcClient::keepAlive() + request + RawRpcClient::keepAlive()
                                 + RawRpcClient::frame(QByteArray(R"({"cmd":"nothing"})")) + RawRpcClient::keepAlive()));
    QJsonObject reply;
    ASSERT_TRUE(client.readReply(&reply, 5000));
    EXPECT_EQ(reply, agentVersionReply);
    ASSERT_TRUE(client.readReply(&reply, 5000));
    EXPECT_EQ(reply, unknownReply);
    // The three keep-alives must bring no reply of their own, so nothing may follow the two
    // replies.
    EXPECT_TRUE(client.silentFor(300));
}

TEST(Service, ExitsWith255AndSilentlyWithoutAUsableListenName)
{
    const struct
    {
        const char *name;
        QByteArray config; // empty: no config.json at all
    } cases[] = {
        {"no config.json", QByteArray()},
        {"invalid JSON", "{\"locallisten\": "},
        {"numeric locallisten", R"({"locallisten": 5, "debug": true})"},
        {"empty locallisten", R"({"locallisten": "", "debug": true})"},
        {"directory that does not exist", R"({"locallisten": "/nonexistent-sysrenew-dir/x.sock", "debug": true})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceProcess service;
        // The first case leaves the directory without any file, which is not the same as an empty
        // config.json.
        if (!c.config.isEmpty()) {
            QFile file(QDir(service.etcDir()).filePath("config.json"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.config);
        }
        service.startDetached({"--etcdir", service.etcDir()});
        EXPECT_EQ(service.waitForExit(10000), 255);
        // Three of the cases switch debug on and still nothing may be printed, so the settings
        // must not be shown before the listen name has proved usable.
        EXPECT_EQ(service.standardOutput(), QByteArray());
    }
}

TEST(Service, LeavesAFileThatIsNoSocketAtTheListenNameAlone)
{
    ServiceProcess service;
    {
        // The inner block closes the file, and with that writes out its content, before the
        // service starts.
        QFile file(service.socketPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a socket\n");
    }
    service.writeConfig({{"locallisten", service.socketPath()}});
    service.startDetached({"--etcdir", service.etcDir()});
    EXPECT_EQ(service.waitForExit(10000), 255);
    QFile file(service.socketPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The exit status alone would not show whether the file had been removed or emptied on the
    // way.
    EXPECT_EQ(file.readAll(), QByteArray("not a socket\n"));
}

TEST(Service, DebugPrintsTheSettings)
{
    QTemporaryDir scratch;
    const QString kevaLog = scratch.filePath("events.db");
    const QString history = scratch.filePath("history");
    // The values probe the reading of each setting. "Yes", 2 and true switch debug on, "0" and
    // "no" do not. anotherlisten keeps its leading blank while kevalog is trimmed. An empty or
    // missing cachedir gives the default, and a relative one is made absolute. An empty preinstall
    // entry still takes a line, and something that is no array counts as None.
    const struct
    {
        const char *name;
        QJsonObject config;
        QStringList lines; // empty: nothing printed
    } cases[] = {
        {"full settings",
         {{"debug", "Yes"},
          {"anotherlisten", " peer.sock"},
          {"kevalog", "  " + kevaLog + " "},
          {"cachedir", ""},
          {"preinstall", QJsonArray{"a", "", "b"}},
          {"history", history}},
         {"Another listen:  peer.sock", "KEVALog       : " + kevaLog, "Cache dir     : /keva/etc/installer",
          "Pre-install   : a", QString(16, ' '), QString(16, ' ') + "b", "History file  : " + history}},
        {"defaults", {{"debug", 2}}, {"Another listen: ", "KEVALog       : ", "Cache dir     : /keva/etc/installer",
                                      "Pre-install   : None", "History file  : "}},
        {"relative cache dir", {{"debug", true}, {"cachedir", "cache"}, {"preinstall", "not an array"}},
         {"Another listen: ", "KEVALog       : ", "Cache dir     : " + QDir("cache").absolutePath(), "Pre-install   : None",
          "History file  : "}},
        {"debug 0", {{"debug", "0"}}, {}},
        {"debug no", {{"debug", "no"}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceProcess service;
        ASSERT_TRUE(service.startWithConfig(c.config));
        service.signal(SIGTERM);
        // Output is read only after the process has ended, so that it is complete.
        ASSERT_EQ(service.waitForExit(10000), 0);
        QStringList expected;
        if (!c.lines.isEmpty())
            expected << "Listen name   : " + service.socketPath() << c.lines;
        const QString output = QString::fromLocal8Bit(service.standardOutput());
        // The settings come first; the engine's trace lines follow them.
        QStringList printed = output.split('\n');
        // With debug off the first trace line must be the first line of all. Everything from it on
        // is erased, which leaves an empty text equal to the empty expectation.
        const auto trace = std::find_if(printed.begin(), printed.end(),
                                        [](const QString &line) { return line.startsWith(">>-->"); });
        printed.erase(trace, printed.end());
        EXPECT_EQ(printed.join('\n').toStdString(), expected.join('\n').toStdString());
        EXPECT_TRUE(output.endsWith("Wait for quit ...\n")) << output.toStdString();
    }
}

TEST(Service, TermAndIntQuitHupAndPipeDoNot)
{
    for (int quitSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(quitSignal);
        ServiceProcess service;
        ASSERT_TRUE(service.startWithConfig());
        for (int ignored : {SIGHUP, SIGPIPE})
            service.signal(ignored);
        // Gives a signal that would end the process time to do so; otherwise running() could still
        // be true just before the end.
        QThread::msleep(200);
        ASSERT_TRUE(service.running());
        RawRpcClient client;
        ASSERT_TRUE(client.connectTo(service.socketPath().toStdString()));
        EXPECT_EQ(ask(client, RawRpcClient::frame(RawRpcClient::request("agent_version"))), agentVersionReply);

        service.signal(quitSignal);
        EXPECT_EQ(service.waitForExit(10000), 0);
        EXPECT_TRUE(service.standardOutput().endsWith("\nWait for quit ...\n")) << service.standardOutput().constData();
    }
}

TEST(Service, ClientThatLeavesMidReplyDoesNotStopTheService)
{
    ServiceProcess service;
    ASSERT_TRUE(service.startWithConfig());
    // Twenty clients each leave 200 requests behind without reading a reply, so the service is
    // likely to be writing to a connection whose other end has gone.
    for (int i = 0; i < 20; ++i) {
        RawRpcClient client;
        ASSERT_TRUE(client.connectTo(service.socketPath().toStdString()));
        QByteArray burst;
        for (int j = 0; j < 200; ++j)
            burst += RawRpcClient::frame(RawRpcClient::request("agent_version"));
        // The result is not checked, as only the survival of the service counts here.
        client.sendBytes(burst);
        client.close();
    }
    RawRpcClient client;
    ASSERT_TRUE(client.connectTo(service.socketPath().toStdString()));
    EXPECT_EQ(ask(client, RawRpcClient::frame(RawRpcClient::request("agent_version"))), agentVersionReply);
    EXPECT_TRUE(service.running());
}

TEST(Service, TakesOverAStaleOrLiveSocketFile)
{
    // A bound Unix socket leaves its file behind when closed, which makes the stale case. In the
    // live case the descriptor stays open and listening until the reply has been checked.
    for (bool stillListening : {false, true}) {
        SCOPED_TRACE(stillListening ? "live" : "stale");
        ServiceProcess service;
        const std::string path = service.socketPath().toStdString();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies the path without its terminating zero, which the zeroed struct supplies. The path
        // therefore has to be shorter than sun_path.
        memcpy(address.sun_path, path.c_str(), path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        if (stillListening)
            ::listen(fd, 1);
        else
            ::close(fd);

        ASSERT_TRUE(service.startWithConfig());
        RawRpcClient client;
        ASSERT_TRUE(client.connectTo(path));
        // The test's own socket does not accept or answer, so a reply proves that the name now
        // leads to the service.
        EXPECT_EQ(ask(client, RawRpcClient::frame(RawRpcClient::request("agent_version"))), agentVersionReply);
        if (stillListening)
            ::close(fd);
    }
}

TEST(Service, EtcDirArgumentIsTrimmedAndTheLastOneWins)
{
    ServiceProcess service;
    QTemporaryDir other;
    service.writeConfig({{"locallisten", service.socketPath()}});
    // The first directory is empty and without a config.json, so the service can only come up if
    // the second one wins and its blanks are trimmed. The stray words on either side must not
    // matter.
    ASSERT_TRUE(service.start({"stray", "--etcdir", other.path(), "--etcdir", "  " + service.etcDir() + " ", "word"}));
    RawRpcClient client;
    ASSERT_TRUE(client.connectTo(service.socketPath().toStdString()));
    EXPECT_EQ(ask(client, RawRpcClient::frame(RawRpcClient::request("agent_version"))), agentVersionReply);
}

TEST(Service, HostileInputLeavesOthersServedAndMemoryBounded)
{
    ServiceProcess service;
    ASSERT_TRUE(service.startWithConfig());
    const std::string path = service.socketPath().toStdString();
    // Measured after the start and before any connection, so that the growth checked at the end
    // comes from the input alone.
    const long baseline = service.rssKb();
    ASSERT_GT(baseline, 0);

    // A fixed seed gives the same noise and lengths in each run, so a failure can be repeated.
    QRandomGenerator random(20261215);
    // Keeps the clients, and with them their ends of the connections, until the test is over.
    // Since the vector holds pointers, the one returned by the lambda stays valid when the vector
    // grows.
    std::vector<std::unique_ptr<RawRpcClient>> attackers;
    auto attacker = [&] {
        attackers.push_back(std::make_unique<RawRpcClient>());
        EXPECT_TRUE(attackers.back()->connectTo(path));
        return attackers.back().get();
    };
    const QByteArray good = RawRpcClient::frame(RawRpcClient::request("agent_version"));
    for (int round = 0; round < 20; ++round) {
        QByteArray noise(int(random.bounded(1, 8192)), Qt::Uninitialized);
        for (char &byte : noise)
            byte = char(random.bounded(256));
        attacker()->sendBytes(noise);
        // bounded() excludes its upper end, so at least the last byte is missing and the request
        // stays incomplete.
        attacker()->sendBytes(good.left(int(random.bounded(1, good.size()))));  // truncated, left hanging
        QByteArray huge("\x00yb\x01\x01", 5);
        // Announces at least 0x10000000 bytes, which is 256 MiB, but sends only 4096. Memory set
        // aside by the announced length would show in the final measurement.
        RawRpcClient::appendLittleEndian(huge, qint32(random.bounded(0x10000000, 0x7fffffff)));
        RawRpcClient::appendLittleEndian(huge, round % 2 ? -1 : 0);
        attacker()->sendBytes(huge + "\xff\xff\xff" + QByteArray(4096, 'z'));
    }
    // A legal-sized datagram whose body turns out not to be JSON: buffered, then dropped.
    QByteArray large("\x00yb\x01\x01", 5);
    RawRpcClient::appendLittleEndian(large, 48 * 1024 * 1024);
    RawRpcClient::appendLittleEndian(large, 0);
    RawRpcClient *bulk = attacker();
    ASSERT_TRUE(bulk->sendBytes(large + "\xff\xff\xff" + QByteArray(48 * 1024 * 1024, 'q')));
    // The client does not close this connection; the service has to do it once the body proves
    // unusable.
    EXPECT_TRUE(bulk->closedWithin(10000));

    RawRpcClient client;
    ASSERT_TRUE(client.connectTo(path));
    EXPECT_EQ(ask(client, good), agentVersionReply);
    // The 32 MiB allowed below are less than the single 48 MiB body, so a service that kept that
    // buffer would fail.
    EXPECT_TRUE(service.running());
    // Dropped connections free their buffers; only the hanging truncated requests stay.
    EXPECT_LT(service.rssKb() - baseline, 32 * 1024);
}
