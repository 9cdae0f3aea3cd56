#ifndef CONNECTASUSER_H
#define CONNECTASUSER_H

#include <string>
#include <sys/types.h>
#include <vector>

// count connections to the Unix socket at path, made by a child process that
// runs as uid and gid with no supplementary groups and hands each descriptor
// back: the server sees that user as the peer of every one, while this process
// (root) uses them. -1 stands for a connection that failed; empty when the
// child could not be started or could not become that user.
std::vector<int> connectAsUser(const std::string &path, uid_t uid, gid_t gid, int count);

#endif
