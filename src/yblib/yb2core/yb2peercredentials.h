#ifndef YB2PEERCREDENTIALS_H
#define YB2PEERCREDENTIALS_H

#include <QVector>

#include <sys/types.h>

// Who is at the other end of a local connection, as the kernel saw the peer
// when it connected. Read once at accept: the peer cannot change it afterwards
// by passing the descriptor on or by changing its own ids.
struct YB2PeerCredentials
{
    // Not known: a request that did not come over a connection, or a socket the
    // kernel would not describe. Nobody is taken for root by default.
    static constexpr qint64 Unknown = -1;

    qint64 uid = Unknown;
    qint64 gid = Unknown;
    QVector<gid_t> groups; // supplementary groups
    // Root, a member of the admin group, or any peer where access is open; set by
    // the server that accepted the connection.
    bool privileged = false;

    // The credentials of the peer of a connected Unix-domain socket.
    static YB2PeerCredentials of(int socket);
    bool isRoot() const { return uid == 0; }
    // Primary or supplementary member of group.
    bool inGroup(gid_t group) const;
};

#endif
