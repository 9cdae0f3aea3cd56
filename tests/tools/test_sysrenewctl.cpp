/*
 * Runs the sysrenewctl program against real and scripted peers on Unix sockets and checks its exit
 * status, standard output and standard error. RestartingService plays a service that vanishes in
 * the middle of a followed upgrade, ServiceProcess gives a real service, and FakePeer either
 * echoes a request or stays silent. Messages in both directions are a 16-byte header followed by
 * JSON. The failure table fixes the exit statuses: 2 for wrong words or configuration, 3 when
 * nobody listens, 4 when no reply comes.
 */
#include "helpers/ctlrun.h"
#include "helpers/fakepeer.h"
#include "helpers/rawrpcclient.h"
#include "helpers/serviceprocess.h"
#include "helpers/unixlisten.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A service whose pass upgrades itself: it answers one busy poll, then nobody
// listens for a while, as between the old program's exec and the new one's
// listen, and then it answers parked.
class RestartingService
{
public:
    RestartingService()
    {
        // The path and the listening socket must exist before the thread starts, because serve()
        // uses both at once and without a lock.
        path = dir.filePath("sysrenew.sock").toStdString();
        listenNow();
        thread = std::thread([this] { serve(); });
    }
    ~RestartingService()
    {
        // The flag has to be set before join(), or serve() would never leave its loop. The
        // listener is closed after the join, when the thread can no longer poll or replace it.
        stop = true;
        thread.join();
        ::close(listener);
    }
    RestartingService(const RestartingService &) = delete;
    RestartingService &operator=(const RestartingService &) = delete;

    std::string path;

private:
    void listenNow()
    {
        listener = listenOnUnixSocket(path, 4);
        // The failure is recorded without ending the test. The descriptor stays negative, which
        // poll() ignores, so serve() just times out until it is stopped.
        if (listener < 0)
            ADD_FAILURE() << "cannot listen on " << path;
    }

    void serve()
    {
        bool restarted = false;
        while (!stop) {
            pollfd descriptor{listener, POLLIN, 0};
            // The 50 ms timeout bounds how long an idle thread takes to notice the stop flag.
            if (::poll(&descriptor, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            char header[16];
            qint32 length = 0;
            QByteArray json;
            // MSG_WAITALL keeps a header that arrives in pieces from being taken for a short one.
            // If fewer than 16 bytes come, json stays empty and cmd becomes an empty string, yet a
            // reply is still sent.
            if (::recv(fd, header, sizeof header, MSG_WAITALL) == sizeof header) {
                // The body length is a 32-bit number in host byte order at offset 5 of the header;
                // memcpy is used because that offset is not aligned.
                memcpy(&length, header + 5, 4);
                json.resize(length);
                ::recv(fd, json.data(), size_t(length), MSG_WAITALL);
            }
            const QString cmd = QJsonDocument::fromJson(json).object().value("cmd").toString();
            const QJsonObject pass{{"id", 1}, {"trigger", "requested"}, {"start", "2026-12-16T06:10:00+01:00"},
                                   {"outcome", restarted ? "succeeded" : "running"}, {"upgraded", 1}, {"failed", 0},
                                   {"skipped", 0}, {"unchanged", 0}};
            // Whatever the command, the reply describes the same pass: running with busy 1 before
            // the restart, succeeded with busy 0 after it.
            QJsonObject results{{"state", restarted ? 30 : 11}, {"busy", restarted ? 0 : 1}, {"version", "2.0"},
                                {"passes", QJsonArray{pass}}};
            sendAll(fd, RawRpcClient::frame(QJsonObject{{"err", 0}, {"results", results}}));
            ::close(fd);
            // The first poll triggers the gap, and only once its reply is sent and the connection
            // closed, so the client has seen a busy service before losing it. Removing the socket
            // file makes a connect in the gap fail at once.
            if (cmd == "installer_executing" && !restarted) {
                ::close(listener);
                ::unlink(path.c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                listenNow();
                restarted = true;
            }
        }
    }

    QTemporaryDir dir;
    int listener = -1;
    // Written by the destructor's thread and read by serve(), hence atomic.
    std::atomic<bool> stop{false};
    std::thread thread;
};

} // namespace

TEST(Sysrenewctl, FollowingWaitsWhileTheServiceRestartsInPlace)
{
    RestartingService service;
    // The client must get past about 1.5 seconds in which it cannot connect. Status 0 and an empty
    // standard error show that it neither gave up nor complained.
    const CtlRun run = runCtl({"--socket", QString::fromStdString(service.path), "upgrade", "--follow"});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("Upgrade finished: system version 2.0")) << run.out.toStdString();
}

TEST(Sysrenewctl, CallPrintsTheReplyAsIndentedJson)
{
    ServiceProcess service;
    ASSERT_TRUE(service.startWithConfig());
    const QJsonObject expected{
        {"err", 0}, {"results", QJsonObject{{"id", "R6EDIZOVAV"}, {"name", "sysrenew"}, {"version", "6.x"}}}};

    // Through --socket, and through "locallisten" of config.json in --etcdir.
    for (const QStringList &where : {QStringList{"--socket", service.socketPath()}, QStringList{"--etcdir", service.etcDir()}}) {
        const CtlRun run = runCtl(where + QStringList{"call", "agent_version"});
        EXPECT_EQ(run.status, 0) << run.err.toStdString();
        // The text is compared whole, including indentation and the final newline.
        EXPECT_EQ(run.out, QString::fromUtf8(QJsonDocument(expected).toJson(QJsonDocument::Indented)));
    }

    // An error reply is still printed on standard output as it came; the exit status and standard
    // error carry the failure.
    const CtlRun unknown = runCtl({"--socket", service.socketPath(), "call", "no_such_command"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(QJsonDocument::fromJson(unknown.out.toUtf8()).object(), (QJsonObject{{"err", 9972}}));
    EXPECT_TRUE(unknown.err.contains("9972"));
}

TEST(Sysrenewctl, SendsParamsAsGiven)
{
    FakePeer peer([](int fd, const QByteArray &request) {
        // Echo the request object back so the test sees what the client framed.
        const QJsonObject received = QJsonDocument::fromJson(request.mid(16)).object();
        sendAll(fd, RawRpcClient::frame(QJsonObject{{"err", 0}, {"results", received}}));
    });
    const CtlRun run = runCtl({"--socket", QString::fromStdString(peer.path), "call", "installer_debinfo",
                               R"({"package": "bash", "n": 12})"});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    // Comparing objects ignores the order of members but not their number, so a member the client
    // added to the request would fail here too.
    EXPECT_EQ(QJsonDocument::fromJson(run.out.toUtf8()).object().value("results"),
              (QJsonObject{{"cmd", "installer_debinfo"}, {"params", QJsonObject{{"package", "bash"}, {"n", 12}}}}));
}

TEST(Sysrenewctl, FailuresHaveDistinctStatusesAndMessages)
{
    QTemporaryDir dir;
    // Nothing ever listens on this path. The cases that use it and expect status 2 therefore show
    // that wrong words are found before a connection is tried, which would give 3.
    const QString nobody = dir.filePath("nobody.sock");
    const QString emptyEtc = dir.filePath("etc");
    QDir().mkpath(emptyEtc);
    // Takes the request and sends nothing back, which leaves the client to its own timeout.
    FakePeer mute([](int, const QByteArray &) {});

    const struct
    {
        const char *name;
        QStringList arguments;
        int status;
        const char *message;
    } cases[] = {
        {"no command", {}, 2, "no command"},
        {"unknown subcommand", {"frobnicate"}, 2, "unknown command"},
        {"call without CMD", {"--socket", nobody, "call"}, 2, "CMD"},
        {"malformed PARAMS-JSON", {"--socket", nobody, "call", "x", "{\"package\":"}, 2, "not valid JSON"},
        {"PARAMS-JSON not an object", {"--socket", nobody, "call", "x", "[1]"}, 2, "must be a JSON object"},
        {"no socket configured", {"--etcdir", emptyEtc, "call", "agent_version"}, 2, "config.json does not exist"},
        {"bad timeout", {"--timeout", "soon", "call", "x"}, 2, "--timeout"},
        {"nobody listening", {"--socket", nobody, "call", "agent_version"}, 3, "cannot connect"},
        {"no reply in time", {"--socket", QString::fromStdString(mute.path), "--timeout", "1", "call", "agent_version"}, 4,
         "no reply"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const CtlRun run = runCtl(c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
        // Standard output stays empty on failure, so a script reading it never takes a message for
        // a result.
        EXPECT_TRUE(run.out.isEmpty());
    }
}

TEST(Sysrenewctl, HelpExplainsCommandsOptionsAndStatuses)
{
    const CtlRun run = runCtl({"--help"});
    EXPECT_EQ(run.status, 0);
    for (const char *word : {"call CMD [PARAMS-JSON]", "--socket", "--etcdir", "--timeout", "Exit status", "cannot connect"})
        EXPECT_TRUE(run.out.contains(word)) << word;
}
