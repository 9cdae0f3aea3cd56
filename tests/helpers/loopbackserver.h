#ifndef LOOPBACKSERVER_H
#define LOOPBACKSERVER_H

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <map>
#include <netinet/in.h>
#include <thread>
#include <vector>

// What LoopbackServer answers to a path: after delayMs (cut short when the
// server stops), the status line's code and text, extra header lines, the body.
struct Answer
{
    QByteArray status;
    QByteArray headers;
    QByteArray body;
    int delayMs = 0;
};

// Listens on 127.0.0.1 at a port the kernel picks and answers each request by its
// path, one thread per connection so that a slow answer holds up nothing else.
class LoopbackServer
{
public:
    explicit LoopbackServer(std::map<QByteArray, Answer> answers);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    QString url(const char *path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path); }
    int port() const { return m_port; }
    int connections() const { return m_connections; }
    QList<QByteArray> requests();

    static sockaddr_in loopback(int port);

private:
    void serve();
    void answer(int fd);

    const std::map<QByteArray, Answer> m_answers;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    QMutex m_mutex;
    QList<QByteArray> m_requests; // guarded by m_mutex
    std::vector<std::thread> m_workers;
    std::thread m_thread;
};

#endif
