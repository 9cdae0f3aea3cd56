/*
 * Asks the kernel for the ids and supplementary groups of a socket's peer; if the ids cannot be
 * read, the result keeps its Unknown defaults.
 */
#include "yb2peercredentials.h"

#include <cerrno>

#include <sys/socket.h>

YB2PeerCredentials YB2PeerCredentials::of(int socket)
{
    YB2PeerCredentials peer;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return peer;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;

    // The kernel says how much room the list needs when the first guess is short.
    QVector<gid_t> groups(64);
    socklen_t bytes = socklen_t(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) != 0 && errno == ERANGE) {
        // A peer in 100 groups overflows the 256 bytes offered; bytes then says 400, which makes
        // room for 100 entries.
        groups.resize(int(bytes / sizeof(gid_t)));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) != 0)
            bytes = 0;
    }
    groups.resize(int(bytes / sizeof(gid_t)));
    peer.groups = groups;
    return peer;
}

bool YB2PeerCredentials::inGroup(gid_t group) const
{
    // Compared as qint64, so an Unknown gid of -1 equals no gid_t, not even 4294967295.
    return gid == qint64(group) || groups.contains(group);
}
