/*
 * Plays the server side of one connection. The constructor listens before it starts the thread, so
 * a client may connect as soon as the object exists; the thread gathers the request, passes it to
 * the test's answer and keeps the descriptor open until the destructor sets the stop flag and
 * joins.
 */
#include "fakepeer.h"

#include "unixlisten.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

FakePeer::FakePeer(Answer answer)
    : m_answer(std::move(answer))
{
    path = m_dir.filePath("peer.sock").toStdString();
    m_listen = listenOnUnixSocket(path, 4);
    if (m_listen < 0)
        ADD_FAILURE() << "fake peer cannot listen on " << path;
    m_thread = std::thread([this] { serve(); });
}

FakePeer::~FakePeer()
{
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

void FakePeer::serve()
{
    pollfd descriptor{m_listen, POLLIN, 0};
    // The 50 ms timeout lets the stop flag be noticed when no client comes.
    while (!m_stop && ::poll(&descriptor, 1, 50) <= 0) {
    }
    if (m_stop)
        return;
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    QByteArray request;
    char chunk[4096];
    pollfd readable{fd, POLLIN, 0};
    // Reads one whole datagram (or whatever came before the peer went quiet).
    auto wanted = [&request] {
        // Without a full, matching 16-byte start the target stays 16; otherwise lengths of 20 and
        // 4 make it 40.
        if (request.size() < 16 || !request.startsWith(QByteArray("\x00yb", 3)))
            return 16;
        qint32 n = 0;
        qint32 m = 0;
        memcpy(&n, request.constData() + 5, 4);
        memcpy(&m, request.constData() + 9, 4);
        return 16 + n + m;
    };
    while (request.size() < wanted() && ::poll(&readable, 1, 2000) > 0) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        request.append(chunk, int(got));
    }
    requestBytes = request.size();
    m_answer(fd, request);
    while (!m_stop)
        ::usleep(10000);
    ::close(fd);
}

void sendAll(int fd, const QByteArray &bytes)
{
    ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
}
