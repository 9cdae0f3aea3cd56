/* rpcfloor SOCKET
 *
 * The floor of rpc_latency and rpc_throughput: a single-threaded epoll server on
 * a Unix stream socket that answers every framed request with the service's
 * "agent_version" reply, and does nothing else. Runs until killed. */
#include "rpcwire.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Runs one level-triggered epoll loop in which the event's data pointer tells the sources apart:
   NULL is the listener, anything else a heap-allocated connection. The main loop accepts clients
   and hands readable ones to the serving function, which gathers bytes, answers complete datagrams
   and keeps the remainder. Its nonzero result makes the loop close and free that connection. */
#define MAX_EVENTS 64
#define INPUT_SIZE 65536

struct connection {
    int fd;
    size_t used;
    unsigned char input[INPUT_SIZE];
};

static unsigned char reply[RPC_HEADER_SIZE + sizeof RPC_REPLY_JSON];
static size_t reply_size;

/* Frees c, so the caller must not touch it again. One epoll_wait reports a descriptor at most
   once, so no later entry of the batch points to it. */
static void drop(int epoll, struct connection *c)
{
    epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    free(c);
}

/* Replies are small and the clients read them before they send again, so a
 * blocking-style write loop on the non-blocking socket finishes at once. */
static int send_all(int fd, const unsigned char *bytes, size_t size)
{
    while (size > 0) {
        const ssize_t written = send(fd, bytes, size, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        bytes += written;
        size -= (size_t)written;
    }
    return 0;
}

/* Returns -1 when the connection is to be closed. */
static int serve(struct connection *c)
{
    for (;;) {
        const ssize_t got = recv(c->fd, c->input + c->used, INPUT_SIZE - c->used, 0);
        if (got == 0)
            return -1;
        /* EAGAIN is the usual way out: the socket is drained, and the connection stays for the
           next EPOLLIN. */
        if (got < 0)
            return errno == EAGAIN || errno == EINTR ? 0 : -1;
        c->used += (size_t)got;
        size_t start = 0;
        for (;;) {
            /* One recv may hold several datagrams or part of one. With 50 bytes of 39-byte
               requests, the first is answered, start becomes 39, and the last 11 bytes move to the
               front to wait for the rest. */
            const long size = rpc_datagram_size(c->input + start, c->used - start);
            if (size < 0)
                return -1;
            if (size == 0)
                break;
            if (size > 4 && send_all(c->fd, reply, reply_size) != 0)
                return -1;
            start += (size_t)size;
        }
        memmove(c->input, c->input + start, c->used - start);
        c->used -= start;
        /* A datagram that fills the whole buffer without being complete can never finish, and a
           recv of length 0 would look like a closed peer. */
        if (c->used == INPUT_SIZE)
            return -1;
    }
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: rpcfloor SOCKET\n");
        return 2;
    }
    reply_size = rpc_frame(reply, RPC_REPLY_JSON);

    struct sockaddr_un address = {.sun_family = AF_UNIX};
    /* The >= keeps room for the NUL that strcpy copies. */
    if (strlen(argv[1]) >= sizeof address.sun_path) {
        fprintf(stderr, "rpcfloor: socket path too long\n");
        return 2;
    }
    strcpy(address.sun_path, argv[1]);
    /* bind fails if the path already exists. */
    unlink(argv[1]);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0
        || listen(listener, 1024) != 0) {
        perror("rpcfloor: listen");
        return 1;
    }

    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event event = {.events = EPOLLIN, .data.ptr = NULL};
    if (epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event) != 0) {
        perror("rpcfloor: epoll");
        return 1;
    }

    struct epoll_event events[MAX_EVENTS];
    for (;;) {
        const int ready = epoll_wait(epoll, events, MAX_EVENTS, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            perror("rpcfloor: epoll_wait");
            return 1;
        }
        for (int i = 0; i < ready; ++i) {
            struct connection *c = events[i].data.ptr;
            if (c != NULL) {
                if (serve(c) != 0)
                    drop(epoll, c);
                continue;
            }
            int fd;
            /* Takes every waiting client until accept4 fails, normally with EAGAIN, which needs
               the listener to be non-blocking. */
            while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                c = malloc(sizeof *c);
                if (c == NULL) {
                    close(fd);
                    continue;
                }
                c->fd = fd;
                /* malloc leaves input unset; only its first used bytes are ever read. */
                c->used = 0;
                struct epoll_event added = {.events = EPOLLIN, .data.ptr = c};
                if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &added) != 0) {
                    close(fd);
                    free(c);
                }
            }
        }
    }
}
