#include "ctldpkglock.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The pid that holds a write lock on the file, 0 when that pid lives in a PID
// namespace this process cannot see (nothing can be said of it then), -1 when
// nobody holds it.
pid_t lockHolder(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held ? probe.l_pid : -1;
}

QString processName(pid_t pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(comm.readAll()).trimmed();
}

pid_t parentOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? pid_t(fields.at(1).toInt()) : 0;
}

bool startedBySysrenew(pid_t pid)
{
    for (pid_t ancestor = pid; ancestor > 1; ancestor = parentOf(ancestor)) {
        if (processName(ancestor) == QLatin1String("sysrenew"))
            return true;
    }
    return false;
}

} // namespace

CtlDpkgLock::CtlDpkgLock(QStringList lockFiles)
    : m_lockFiles(std::move(lockFiles))
{
}

QString CtlDpkgLock::foreignHolder() const
{
    for (const QString &file : m_lockFiles) {
        const pid_t holder = lockHolder(file);
        if (holder > 0 && !startedBySysrenew(holder)) {
            const QString name = processName(holder);
            return name.isEmpty() ? QStringLiteral("pid %1").arg(holder) : QStringLiteral("%1, pid %2").arg(name).arg(holder);
        }
    }
    return QString();
}
