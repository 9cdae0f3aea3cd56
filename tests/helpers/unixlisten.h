#ifndef UNIXLISTEN_H
#define UNIXLISTEN_H

#include <string>

// A listening stream socket bound to the path, for the peers tests play on
// plain POSIX sockets; -1 (with nothing left open) when it cannot listen there.
int listenOnUnixSocket(const std::string &path, int backlog);

#endif
