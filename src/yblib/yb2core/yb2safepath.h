#ifndef YB2SAFEPATH_H
#define YB2SAFEPATH_H

#include <QString>

// Whether a root service may write a file where it is told to. A file is written
// only where nobody but root, or the service's own effective user, can change
// what its name refers to (the check sshd calls StrictModes):
//  - the file's own directory is owned by root or the effective user and is
//    writable by neither its group nor others, sticky or not: even in a sticky
//    directory another user may put a name there first;
//  - every directory above it, up to /, is owned by root or the effective user
//    and is writable by neither group nor others unless it carries the sticky bit
//    (as /tmp does): there others cannot move or remove an entry they do not own;
//  - a symbolic link on the way is followed only when the directory that holds it
//    passes these rules and, should that directory be a sticky one that others
//    may write, when root or the effective user owns the link;
//  - the file's own name is not a symbolic link. The writers also open the file
//    without following one, so that a link made after this check is no way in.
// A directory that does not exist fails the check: it could appear later, made
// by anyone who may write its parent.
class YB2SafePath
{
public:
    YB2SafePath() = delete;

    // Empty when the directory may hold the service's files; otherwise why not.
    static QString directoryProblem(const QString &directory);
    // Empty when the file may be written; otherwise why not.
    static QString fileProblem(const QString &fileName);
    // Whether the file may be written; a refusal is told on standard error and
    // in the trace, one line each, and its reason put in *problem if given.
    static bool mayWrite(const QString &fileName, QString *problem = nullptr);
};

#endif
