/*
 * Puts two kernel watchers behind one poll(): inotify counts moves onto and deletions of a single
 * file name, while fanotify makes opens in the watched directories wait for permission. An open's
 * descriptor is either answered at once through respond() or kept in m_held until allow(). Openers
 * stay blocked until answered, so poll() has to be called repeatedly while the watched program
 * runs.
 */
#include "filewatch.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <unistd.h>

FileWatch::FileWatch(const QStringList &directories, const QString &counted)
    : m_counted(QFileInfo(counted).fileName())
{
    m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (m_inotify >= 0
        && ::inotify_add_watch(m_inotify, QFile::encodeName(QFileInfo(counted).path()).constData(),
                               IN_MOVED_TO | IN_DELETE)
            < 0) {
        ::close(m_inotify);
        m_inotify = -1;
    }
    m_fanotify = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    for (const QString &directory : directories) {
        if (m_fanotify >= 0
            && ::fanotify_mark(m_fanotify, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                               QFile::encodeName(directory).constData())
                != 0) {
            ::close(m_fanotify);
            m_fanotify = -1;
        }
    }
}

FileWatch::~FileWatch()
{
    // The held open is answered while the fanotify descriptor is still there to write to.
    allow();
    if (m_inotify >= 0)
        ::close(m_inotify);
    // Closing also lets go whatever opens are still waiting for an answer.
    if (m_fanotify >= 0)
        ::close(m_fanotify);
}

void FileWatch::poll(const std::function<bool(const QString &name)> &hold)
{
    pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_fanotify, POLLIN, 0}};
    ::poll(fds, 2, 2);
    alignas(inotify_event) char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(m_inotify, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->len > 0 && QFile::decodeName(event->name) == m_counted) {
                if (event->mask & IN_MOVED_TO)
                    ++renames;
                if (event->mask & IN_DELETE)
                    ++deletes;
            }
            // Records vary in length: a 16-byte header with a 16-byte name field moves on by 32.
            at += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    while ((got = ::read(m_fanotify, buffer, sizeof buffer)) > 0) {
        for (auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer); FAN_EVENT_OK(event, got);
             event = FAN_EVENT_NEXT(event, got)) {
            // An event without a descriptor, such as a queue overflow, has nothing to answer.
            if (event->fd < 0)
                continue;
            // The event carries only a descriptor, so the name is read from its link in /proc.
            const QString name =
                QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(event->fd))).fileName();
            // While one open is held, hold() is not asked about others; they pass at once.
            if (m_held < 0 && hold(name)) {
                m_held = event->fd;
                opener = event->pid;
            } else {
                respond(event->fd);
            }
        }
    }
}

void FileWatch::allow()
{
    if (m_held >= 0)
        respond(m_held);
    m_held = -1;
}

void FileWatch::respond(int fd)
{
    // The kernel matches the answer to the event by this descriptor, so it is closed only after
    // the write.
    const fanotify_response response{fd, FAN_ALLOW};
    [[maybe_unused]] const ssize_t written = ::write(m_fanotify, &response, sizeof response);
    ::close(fd);
}
