#ifndef POWERCUT_H
#define POWERCUT_H

#include <QList>
#include <QStringList>

#include <sys/types.h>

// A process of the sandbox as /proc shows it.
struct ProcessInfo
{
    pid_t pid = 0;
    pid_t parent = 0;
    QStringList arguments; // argv; the first one reduced to its file name
};

// Everything root started, directly or not, that is still running.
QList<ProcessInfo> descendantsOf(pid_t root);

// What a power cut does to a process and everything it started: root and its
// descendants are stopped first, so that none moves on or starts another while
// the tree is collected, then all are killed at once. A descendant named as
// first, the one whose moment it is, is stopped before anything else; waiting in
// the kernel counts as stopped for it, since it may be held there. Returns the
// descendants as they were when they stopped; waits until every one of them is gone.
QList<ProcessInfo> powerCut(pid_t root, pid_t first = 0);

#endif
