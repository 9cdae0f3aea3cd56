/*
 * Checks how the engine asks another service whether it is busy, and which package names it
 * accepts. Each query test points anotherListen at a Unix socket and calls anotherExecuting(): a
 * fake peer gives prepared replies, a path without a listener stands for an absent service, and a
 * forked child answers as a different user. The replies are built with the same framing helper
 * that is used to check the request.
 */
#include "helpers/testengine.h"

#include "helpers/fakepeer.h"
#include "helpers/rawrpcclient.h"

#include <QTemporaryDir>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Only busy varies; it is a QJsonValue so that a case can send text instead of a number.
QByteArray busyReply(const QJsonValue &busy)
{
    return RawRpcClient::frame(QJsonObject{{"err", 0}, {"results", QJsonObject{{"busy", busy}, {"step", 11}}}});
}

void askAnotherAt(TestEngine &engine, const QString &name)
{
    K6Settings settings;
    settings.anotherListen = name;
    engine.setSettings(settings);
}

} // namespace

TEST(K6AnotherExecuting, ReadsBusyFromTheOtherService)
{
    const struct
    {
        const char *name;
        QByteArray reply;
        bool expected;
    } cases[] = {
        {"busy 1", busyReply(1), true},
        {"busy 0", busyReply(0), false},
        {"busy as text", busyReply("yes"), true},
        {"no busy member", RawRpcClient::frame(QJsonObject{{"err", 0}}), false},
        {"keep-alive, then busy", RawRpcClient::keepAlive() + busyReply(1), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the peer, whose handler writes to it, so it outlives the peer. The
        // handler fills it before it replies, so it is set once the engine has its answer.
        QByteArray request;
        FakePeer peer([&c, &request](int fd, const QByteArray &received) {
            request = received;
            sendAll(fd, c.reply);
        });
        TestEngine engine;
        askAnotherAt(engine, QString::fromStdString(peer.path));
        EXPECT_EQ(engine.anotherExecuting(), c.expected);
        EXPECT_EQ(request, RawRpcClient::frame(QJsonObject{{"cmd", "installer_executing"}}));
    }
}

TEST(K6AnotherExecuting, NobodyListeningIsNotBusy)
{
    QTemporaryDir dir;
    TestEngine engine;
    // Asked first with no settings given, then with a name under which no socket exists.
    EXPECT_FALSE(engine.anotherExecuting());
    askAnotherAt(engine, dir.filePath("nobody.sock"));
    EXPECT_FALSE(engine.anotherExecuting());
}

TEST(K6AnotherExecuting, AnswerFromAnotherUserIsNotTrusted)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to start a peer as another user";
    QTemporaryDir dir;
    // QTemporaryDir creates the directory for its owner alone; the child could not bind a socket
    // in it after giving up root.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
    const std::string path = dir.filePath("impostor.sock").toStdString();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child drops its group before its user, since without root it could no longer change the
    // group. It leaves through _exit so that the test program's own cleanup does not run twice.
    if (child == 0) {
        // An unprivileged process answering "busy" under the configured name.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size());
        if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0)
            ::_exit(3);
        [[maybe_unused]] const ssize_t told = ::write(ready[1], "r", 1);
        const int fd = ::accept(listener, nullptr, nullptr);
        char buffer[256];
        [[maybe_unused]] const ssize_t got = ::read(fd, buffer, sizeof buffer);
        const QByteArray reply = busyReply(1);
        [[maybe_unused]] const ssize_t sent = ::write(fd, reply.constData(), size_t(reply.size()));
        ::sleep(1);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child listens. If the child ended early, read returns 0, as the parent has
    // closed its own write end, and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    TestEngine engine;
    askAnotherAt(engine, QString::fromStdString(path));
    // The same busyReply(1) counts as busy in the first test, so here the peer's user makes the
    // difference.
    EXPECT_FALSE(engine.anotherExecuting());
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(K6PackageName, OnlyDebianPackageNamesPass)
{
    for (const char *name : {"libc6", "libc6:amd64", "g++", "version-keva", "python3.11", "0ad", "lib32z1:i386"})
        EXPECT_TRUE(K6Common::isPackageName(name)) << name;
    // "-oDir::Bin::dpkg=/tmp/x" would be read by apt as an option and "?true" as a search pattern.
    // "pkg\n" catches a regular expression whose $ also matches before a final newline.
    for (const char *name : {"", "a", "-oDir::Bin::dpkg=/tmp/x", "?true", "Bash", "pkg name", "pkg;reboot", "pkg'", "../x",
                             "pkg:", ":amd64", ".hidden", "pkg\n"})
        EXPECT_FALSE(K6Common::isPackageName(name)) << name;
}
