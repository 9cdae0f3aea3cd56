/* rpcclient: the client side of the service benchmarks, the same for the
 * service and for its floors.
 *
 *   rpcclient latency SOCKET COUNT            median round trip of one client, µs
 *   rpcclient throughput SOCKET CLIENTS COUNT requests/s of CLIENTS processes
 *                                             that each send COUNT requests
 *   rpcclient startup SOCKET PROGRAM [ARG...] ms from exec of PROGRAM to its
 *                                             answer; PROGRAM is then stopped
 *   rpcclient wait SOCKET TIMEOUT_MS          waits until SOCKET answers
 *   rpcclient call SOCKET JSON                prints the reply to one request
 *   rpcclient poll SOCKET JSON MS             sends JSON every 10 ms for MS ms and
 *                                             prints the 99th percentile round
 *                                             trip, ms
 *
 * Each request is "agent_version" (call sends JSON instead) and each reply
 * must be the service's reply, byte for byte: a benchmark that got anything
 * else fails rather than report a figure. */
#include "rpcwire.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define BUFFER_SIZE 65536

static unsigned char request[RPC_HEADER_SIZE + sizeof RPC_REQUEST_JSON];
static size_t request_size;
static unsigned char expected[RPC_HEADER_SIZE + sizeof RPC_REPLY_JSON];
static size_t expected_size;

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int connect_to(const char *path)
{
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof address.sun_path)
        return -1;
    strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int send_all(int fd, const unsigned char *bytes, size_t size)
{
    while (size > 0) {
        const ssize_t written = send(fd, bytes, size, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        bytes += written;
        size -= (size_t)written;
    }
    return 0;
}

/* Reads one datagram other than a keep-alive into buffer; its size, or -1. */
static long read_reply(int fd, unsigned char *buffer)
{
    size_t used = 0;
    for (;;) {
        const long size = rpc_datagram_size(buffer, used);
        if (size < 0)
            return -1;
        if (size == 4) {
            memmove(buffer, buffer + 4, used - 4);
            used -= 4;
            continue;
        }
        if (size > 0)
            return size;
        if (used == BUFFER_SIZE)
            return -1;
        const ssize_t got = recv(fd, buffer + used, BUFFER_SIZE - used, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        used += (size_t)got;
    }
}

/* One agent_version round trip; 0 when the reply is the expected one. */
static int round_trip(int fd, unsigned char *buffer)
{
    if (send_all(fd, request, request_size) != 0)
        return -1;
    const long size = read_reply(fd, buffer);
    if (size != (long)expected_size || memcmp(buffer, expected, expected_size) != 0)
        return -1;
    return 0;
}

static int compare_doubles(const void *a, const void *b)
{
    const double x = *(const double *)a;
    const double y = *(const double *)b;
    return (x > y) - (x < y);
}

static int latency(const char *path, long count)
{
    static unsigned char buffer[BUFFER_SIZE];
    const int fd = connect_to(path);
    if (fd < 0) {
        perror("rpcclient: connect");
        return 1;
    }
    double *samples = calloc((size_t)count, sizeof *samples);
    if (samples == NULL)
        return 1;
    /* The first answers pay for page faults and cold caches in both servers. */
    for (int warm = 0; warm < 100; ++warm) {
        if (round_trip(fd, buffer) != 0)
            goto bad_reply;
    }
    for (long i = 0; i < count; ++i) {
        const double start = now_us();
        if (round_trip(fd, buffer) != 0)
            goto bad_reply;
        samples[i] = now_us() - start;
    }
    qsort(samples, (size_t)count, sizeof *samples, compare_doubles);
    printf("%.2f\n", samples[count / 2]);
    free(samples);
    close(fd);
    return 0;
bad_reply:
    fprintf(stderr, "rpcclient: no reply, or not the expected one\n");
    free(samples);
    close(fd);
    return 1;
}

static int throughput(const char *path, int clients, long count)
{
    int ready[2];
    int go[2];
    if (pipe(ready) != 0 || pipe(go) != 0)
        return 1;
    pid_t *children = calloc((size_t)clients, sizeof *children);
    if (children == NULL)
        return 1;
    for (int i = 0; i < clients; ++i) {
        children[i] = fork();
        if (children[i] < 0)
            return 1;
        if (children[i] == 0) {
            static unsigned char buffer[BUFFER_SIZE];
            close(ready[0]);
            close(go[1]);
            const int fd = connect_to(path);
            if (fd < 0 || round_trip(fd, buffer) != 0)
                _exit(1);
            char byte = 'r';
            if (write(ready[1], &byte, 1) != 1)
                _exit(1);
            /* Every client is connected and warm before the clock starts; the
             * parent's closing of go releases them all at once. */
            if (read(go[0], &byte, 1) != 0)
                _exit(1);
            for (long n = 0; n < count; ++n) {
                if (round_trip(fd, buffer) != 0)
                    _exit(1);
            }
            _exit(0);
        }
    }
    close(ready[1]);
    close(go[0]);
    int failed = 0;
    for (int i = 0; i < clients; ++i) {
        char byte;
        if (read(ready[0], &byte, 1) != 1)
            failed = 1;
    }
    const double start = now_us();
    close(go[1]);
    for (int i = 0; i < clients; ++i) {
        int status = 0;
        if (waitpid(children[i], &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = 1;
    }
    const double elapsed = now_us() - start;
    free(children);
    if (failed) {
        fprintf(stderr, "rpcclient: a client got no reply, or not the expected one\n");
        return 1;
    }
    printf("%.0f\n", (double)clients * (double)count / (elapsed / 1e6));
    return 0;
}

/* Connects and asks until the answer comes or the time is up; 0 once answered.
 * A socket file left over or not yet listening refuses, and that is retried. */
static int wait_for_answer(const char *path, double deadline_us)
{
    static unsigned char buffer[BUFFER_SIZE];
    const struct timespec pause = {0, 100000};
    while (now_us() < deadline_us) {
        const int fd = connect_to(path);
        if (fd >= 0) {
            const int answered = round_trip(fd, buffer) == 0;
            close(fd);
            if (answered)
                return 0;
        }
        nanosleep(&pause, NULL);
    }
    return -1;
}

static int startup(const char *path, char **command)
{
    unlink(path);
    const double start = now_us();
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        /* The figure is read from standard output: PROGRAM's goes with the notes. */
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execvp(command[0], command);
        _exit(127);
    }
    const int answered = wait_for_answer(path, start + 20e6);
    const double elapsed = now_us() - start;
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    if (answered != 0) {
        fprintf(stderr, "rpcclient: %s did not answer\n", command[0]);
        return 1;
    }
    printf("%.2f\n", elapsed / 1e3);
    return 0;
}

static int call(const char *path, const char *json)
{
    static unsigned char buffer[BUFFER_SIZE];
    const size_t size = RPC_HEADER_SIZE + strlen(json);
    if (size > BUFFER_SIZE)
        return 2;
    unsigned char *datagram = malloc(size);
    if (datagram == NULL)
        return 1;
    rpc_frame(datagram, json);
    const int fd = connect_to(path);
    const int sent = fd >= 0 && send_all(fd, datagram, size) == 0;
    free(datagram);
    const long got = sent ? read_reply(fd, buffer) : -1;
    if (fd >= 0)
        close(fd);
    if (got < RPC_HEADER_SIZE)
        return 1;
    printf("%.*s\n", rpc_get_length(buffer + 5), (const char *)buffer + RPC_HEADER_SIZE);
    return 0;
}

/* Each request goes 10 ms after the answer to the one before, as a UI polling
 * for progress would; every answer must report success. */
static int poll_for(const char *path, const char *json, long duration_ms)
{
    static unsigned char buffer[BUFFER_SIZE];
    const size_t size = RPC_HEADER_SIZE + strlen(json);
    const long most = duration_ms / 10 + 1;
    unsigned char *datagram = malloc(size);
    double *samples = calloc((size_t)most, sizeof *samples);
    const int fd = connect_to(path);
    long count = 0;
    int failed = datagram == NULL || samples == NULL || fd < 0;
    if (!failed) {
        rpc_frame(datagram, json);
        const struct timespec pause = {0, 10000000};
        const double end = now_us() + (double)duration_ms * 1e3;
        while (count < most && now_us() < end) {
            const double start = now_us();
            const long got = send_all(fd, datagram, size) == 0 ? read_reply(fd, buffer) : -1;
            if (got < RPC_HEADER_SIZE + 8 || memcmp(buffer + RPC_HEADER_SIZE, "{\"err\":0", 8) != 0) {
                failed = 1;
                break;
            }
            samples[count++] = now_us() - start;
            nanosleep(&pause, NULL);
        }
    }
    if (!failed && count > 0) {
        qsort(samples, (size_t)count, sizeof *samples, compare_doubles);
        printf("%.2f\n", samples[count * 99 / 100] / 1e3);
    } else {
        fprintf(stderr, "rpcclient: no reply, or not a success\n");
        failed = 1;
    }
    if (fd >= 0)
        close(fd);
    free(samples);
    free(datagram);
    return failed;
}

static int usage(void)
{
    fprintf(stderr, "usage: rpcclient latency SOCKET COUNT | throughput SOCKET CLIENTS COUNT |\n"
                    "       startup SOCKET PROGRAM [ARG...] | wait SOCKET TIMEOUT_MS | call SOCKET JSON |\n"
                    "       poll SOCKET JSON MS\n");
    return 2;
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    request_size = rpc_frame(request, RPC_REQUEST_JSON);
    expected_size = rpc_frame(expected, RPC_REPLY_JSON);
    const char *mode = argv[1];
    const char *path = argv[2];
    if (strcmp(mode, "latency") == 0 && argc == 4 && atol(argv[3]) > 0)
        return latency(path, atol(argv[3]));
    if (strcmp(mode, "throughput") == 0 && argc == 5 && atoi(argv[3]) > 0 && atol(argv[4]) > 0)
        return throughput(path, atoi(argv[3]), atol(argv[4]));
    if (strcmp(mode, "startup") == 0)
        return startup(path, argv + 3);
    if (strcmp(mode, "wait") == 0 && argc == 4)
        return wait_for_answer(path, now_us() + atof(argv[3]) * 1e3) == 0 ? 0 : 1;
    if (strcmp(mode, "call") == 0 && argc == 4)
        return call(path, argv[3]);
    if (strcmp(mode, "poll") == 0 && argc == 5 && atol(argv[4]) > 0 && strlen(argv[3]) < BUFFER_SIZE)
        return poll_for(path, argv[3], atol(argv[4]));
    return usage();
}
