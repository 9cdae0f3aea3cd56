#include "powercut.h"

#include "waitfor.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

QByteArray readProcFile(const QString &path)
{
    QByteArray content;
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return content;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, int(got));
    ::close(fd);
    return content;
}

// "PID (COMM) STATE PPID ...": the name may hold blanks and parentheses, so the
// fields after it are found from the last ')'.
bool readStat(pid_t pid, char &state, pid_t &parent)
{
    const QByteArray stat = readProcFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 2 || fields.at(0).isEmpty())
        return false;
    state = fields.at(0).at(0);
    parent = pid_t(fields.at(1).toInt());
    return true;
}

QHash<pid_t, pid_t> parents()
{
    QHash<pid_t, pid_t> all;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        char state = 0;
        pid_t parent = 0;
        if (number && readStat(pid, state, parent) && state != 'Z')
            all.insert(pid, parent);
    }
    return all;
}

QStringList argumentsOf(pid_t pid)
{
    QStringList arguments;
    for (const QByteArray &argument : readProcFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0'))
        arguments << QString::fromLocal8Bit(argument);
    if (!arguments.isEmpty() && arguments.last().isEmpty())
        arguments.removeLast();
    if (!arguments.isEmpty())
        arguments.first() = QFileInfo(arguments.first()).fileName();
    return arguments;
}

// A process waiting in the kernel cannot act either: the one whose open a test
// holds stops only once that open is let go, which it never is before the kill.
bool stoppedOrGone(pid_t pid, bool held)
{
    char state = 0;
    pid_t parent = 0;
    return !readStat(pid, state, parent) || state == 'T' || state == 'Z' || (held && state == 'D');
}

bool gone(pid_t pid)
{
    char state = 0;
    pid_t parent = 0;
    return !readStat(pid, state, parent) || state == 'Z';
}

QList<pid_t> treeOf(pid_t root, const QHash<pid_t, pid_t> &all)
{
    QList<pid_t> tree{root};
    for (int at = 0; at < tree.size(); ++at) {
        for (auto it = all.cbegin(); it != all.cend(); ++it) {
            if (it.value() == tree.at(at) && !tree.contains(it.key()))
                tree.append(it.key());
        }
    }
    return tree;
}

} // namespace

QList<ProcessInfo> descendantsOf(pid_t root)
{
    const QHash<pid_t, pid_t> all = parents();
    QList<ProcessInfo> found;
    for (const pid_t pid : treeOf(root, all)) {
        if (pid != root)
            found.append(ProcessInfo{pid, all.value(pid), argumentsOf(pid)});
    }
    return found;
}

QList<ProcessInfo> powerCut(pid_t root, pid_t first)
{
    QSet<pid_t> stopped{root};
    if (first > 0) {
        ::kill(first, SIGSTOP);
        stopped.insert(first);
    }
    ::kill(root, SIGSTOP);
    // A signal takes effect a moment after it is sent: a process may still fork
    // in between, so the tree is collected again once every member has stopped,
    // until no new one appears.
    for (bool grew = true; grew;) {
        waitFor(
            [&] {
                for (const pid_t pid : stopped) {
                    if (!stoppedOrGone(pid, pid == first))
                        return false;
                }
                return true;
            },
            10);
        grew = false;
        for (const pid_t pid : treeOf(root, parents())) {
            if (!stopped.contains(pid)) {
                ::kill(pid, SIGSTOP);
                stopped.insert(pid);
                grew = true;
            }
        }
    }
    QList<ProcessInfo> frozen;
    for (const pid_t pid : stopped) {
        if (pid != root)
            frozen.append(ProcessInfo{pid, 0, argumentsOf(pid)});
    }
    for (const pid_t pid : stopped)
        ::kill(pid, SIGKILL);
    waitFor(
        [&] {
            for (const pid_t pid : stopped) {
                if (pid != root && !gone(pid))
                    return false;
            }
            return true;
        },
        30);
    return frozen;
}
