/*
 * Serves canned HTTP answers looked up by request path. One thread accepts connections and gives
 * each a worker, which reads and records the request head, waits out the delay, sends the response
 * and drains the client's side. The answers are constant and shared without a lock, while the
 * recorded requests need the mutex.
 */
#include "loopbackserver.h"

#include <QMutexLocker>

#include <arpa/inet.h>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

LoopbackServer::LoopbackServer(std::map<QByteArray, Answer> answers)
    : m_answers(std::move(answers))
{
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose; getsockname then overwrites the address with the port chosen.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(m_listen, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(m_listen, 16) != 0
        || ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        ADD_FAILURE() << "loopback server cannot listen";
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer()
{
    m_stop = true;
    // The accepting thread is joined first because it adds to m_workers, which must not grow
    // during the loop below.
    m_thread.join();
    for (std::thread &worker : m_workers)
        worker.join();
    ::close(m_listen);
}

QList<QByteArray> LoopbackServer::requests()
{
    const QMutexLocker lock(&m_mutex);
    return m_requests;
}

sockaddr_in LoopbackServer::loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void LoopbackServer::serve()
{
    pollfd listening{m_listen, POLLIN, 0};
    while (!m_stop) {
        if (::poll(&listening, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Counted on accept, so a connection that never sends a request counts too.
        ++m_connections;
        m_workers.emplace_back([this, fd] {
            answer(fd);
            ::close(fd);
        });
    }
}

void LoopbackServer::answer(int fd)
{
    // A client that stops reading must not hold the server up past the test.
    const timeval sendLimit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    QByteArray head;
    char chunk[4096];
    pollfd readable{fd, POLLIN, 0};
    // Two seconds of silence also end the loop, and what came so far is recorded and answered; a
    // client that closes early is not recorded.
    while (!head.contains("\r\n\r\n") && ::poll(&readable, 1, 2000) > 0) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return;
        head.append(chunk, static_cast<int>(got));
    }
    {
        const QMutexLocker lock(&m_mutex);
        m_requests.append(head);
    }
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    // "GET /a HTTP/1.1" looks up "/a". value(1) gives an empty path for a line without blanks, and
    // an unknown path gets the 500 answer.
    const auto found = m_answers.find(requestLine.value(1));
    const Answer answer = found != m_answers.end() ? found->second : Answer{"500 No Such Case", {}, {}, 0};

    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer.delayMs);
    // Short sleeps let a stopping server cut the delay off within about 10 ms.
    while (!m_stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The extra headers go in as they are, so each of their lines has to bring its own "\r\n".
    const QByteArray response = "HTTP/1.1 " + answer.status + "\r\nContent-Length: "
                                + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n"
                                + answer.headers + "\r\n" + answer.body;
    for (int sent = 0; sent < response.size();) {
        const ssize_t n = ::send(fd, response.constData() + sent, static_cast<size_t>(response.size() - sent),
                                 MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<int>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Closing with unread bytes would reset the connection before the client has all of the answer.
    while (::poll(&readable, 1, 2000) > 0 && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
}
