/*
 * Runs the sysrenewctl binary and turns its end and its output into a CtlRun. The plain run and
 * the run as another user share one QProcess path, the latter by way of setpriv. The terminal run
 * forks onto a pseudo-terminal, drains the master until it closes or the time is up, and then
 * reaps or kills the child.
 */
#include "ctlrun.h"

#include <QElapsedTimer>
#include <QProcess>

#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

CtlRun run(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.start(program, arguments);
    const bool ended = process.waitForFinished(timeoutMs);
    CtlRun result;
    result.status = ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

} // namespace

CtlRun runCtl(const QStringList &arguments, int timeoutMs)
{
    return run(QStringLiteral(SYSRENEWCTL_BINARY), arguments, timeoutMs);
}

CtlRun runCtlAs(const QString &user, const QStringList &arguments, int timeoutMs)
{
    return run(QStringLiteral("setpriv"),
               QStringList{QStringLiteral("--reuid=") + user, QStringLiteral("--regid=") + user,
                           QStringLiteral("--init-groups"), QStringLiteral("--"), QStringLiteral(SYSRENEWCTL_BINARY)}
                   + arguments,
               timeoutMs);
}

CtlRun runCtlOnTerminal(const QStringList &arguments, int timeoutMs)
{
    std::vector<QByteArray> words{QByteArrayLiteral(SYSRENEWCTL_BINARY)};
    for (const QString &argument : arguments)
        words.push_back(argument.toUtf8());
    // These pointers lead into the buffers of words, which must stay unchanged until execv.
    // Building them before the fork leaves the child nothing to do but exec.
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        ::execv(argv.front(), argv.data());
        ::_exit(127);
    }
    CtlRun result;
    if (child < 0)
        return result;
    QByteArray drawn;
    QElapsedTimer clock;
    clock.start();
    char chunk[4096];
    // The master reads EIO once the child and everything it started have gone.
    for (;;) {
        pollfd readable{master, POLLIN, 0};
        // One deadline covers all reads, so steady output cannot stretch it: with a timeout of
        // 1000 ms and 300 ms gone, poll waits at most 700 ms.
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0 || ::poll(&readable, 1, int(left)) <= 0)
            break;
        const ssize_t got = ::read(master, chunk, sizeof chunk);
        if (got <= 0)
            break;
        drawn.append(chunk, int(got));
    }
    // The terminal closes a moment before the child can be reaped: give it that
    // moment, within the time left, before taking it for hung.
    int status = 0;
    pid_t reaped = ::waitpid(child, &status, WNOHANG);
    while (reaped == 0 && clock.elapsed() < timeoutMs) {
        ::usleep(10000);
        reaped = ::waitpid(child, &status, WNOHANG);
    }
    // Still 0 means the time ran out: the child is killed and reaped, and status keeps its initial
    // -1, as it does after a death by signal.
    if (reaped == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    ::close(master);
    // Decoded in one piece, because a multi-byte character may be split between two chunks.
    result.out = QString::fromUtf8(drawn);
    return result;
}
