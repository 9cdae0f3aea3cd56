#ifndef FILEWATCH_H
#define FILEWATCH_H

#include <QString>
#include <QStringList>

#include <functional>

#include <sys/types.h>

// Watches directories while a program under test writes in them. fanotify
// reports each open of a file there and the test may hold one until it lets it
// go, which puts a cut inside a write for certain; inotify counts the renames to
// and the deletions of one file. Needs CAP_SYS_ADMIN: the sandbox has it.
class FileWatch
{
public:
    FileWatch(const QStringList &directories, const QString &counted);
    // Lets an open still held go on.
    ~FileWatch();
    FileWatch(const FileWatch &) = delete;
    FileWatch &operator=(const FileWatch &) = delete;

    bool ready() const { return m_inotify >= 0 && m_fanotify >= 0; }

    // Waits up to a few milliseconds for news. The first open for which hold()
    // is true stays held until allow(); every other one goes on at once.
    void poll(const std::function<bool(const QString &name)> &hold);
    void allow();

    int renames = 0;
    int deletes = 0;
    pid_t opener = 0; // of the open held

private:
    void respond(int fd);

    QString m_counted;
    int m_inotify = -1;
    int m_fanotify = -1;
    int m_held = -1;
};

#endif
