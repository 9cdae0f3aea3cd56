/*
 * Forks a child that drops to the given user, opens the connections one after another and passes
 * each descriptor to the parent over a socket pair. The parent collects them until it has count or
 * the channel closes, then reaps the child and keeps the descriptors only if the child exited with
 * 0. Each message is one byte that tells whether a descriptor comes with it, so a failed
 * connection still takes its place in the result.
 */
#include "connectasuser.h"

#include <algorithm>
#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One byte per connection, with the descriptor attached when there is one.
bool sendDescriptor(int channel, int fd)
{
    char byte = fd >= 0 ? 1 : 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    return ::sendmsg(channel, &message, MSG_NOSIGNAL) == 1;
}

// -2 when the channel has closed.
int receiveDescriptor(int channel)
{
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Reading a single byte per call keeps each descriptor paired with its own message, since the
    // sender writes one byte per connection.
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1)
        return -2;
    const cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (!byte || !header || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// In the forked child of a threaded process: system calls only.
[[noreturn]] void connectAndHandBack(int channel, const sockaddr_un &address, uid_t uid, gid_t gid, int count)
{
    // The user ID goes last: once root is given up, the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(1);
    const timeval timeout{5, 0};
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
        const bool sent = sendDescriptor(channel, fd);
        // A descriptor in flight holds its own reference to the connection, so closing the child's
        // copy does not end it.
        if (fd >= 0)
            ::close(fd);
        if (!sent)
            ::_exit(1);
    }
    ::_exit(0);
}

} // namespace

std::vector<int> connectAsUser(const std::string &path, uid_t uid, gid_t gid, int count)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most one byte less than sun_path is copied, so the zeroed structure supplies the
    // terminating null.
    memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        connectAndHandBack(channel[1], address, uid, gid, count);
    }
    ::close(channel[1]);
    std::vector<int> fds;
    // The parent has closed its copy of the child's end, so a child that exits early ends this
    // loop instead of leaving it blocked.
    while (child > 0 && int(fds.size()) < count) {
        const int fd = receiveDescriptor(channel[0]);
        if (fd == -2)
            break;
        fds.push_back(fd);
    }
    ::close(channel[0]);
    int status = 0;
    if (child > 0)
        ::waitpid(child, &status, 0);
    if (child <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        for (const int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
        return {};
    }
    return fds;
}
