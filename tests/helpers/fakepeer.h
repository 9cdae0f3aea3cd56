#ifndef FAKEPEER_H
#define FAKEPEER_H

#include <QByteArray>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// A one-connection peer service on a plain POSIX socket in a temporary directory:
// it reads the first bytes of a request, then runs the test's answer on the
// accepted descriptor and holds the connection open until it is destroyed.
class FakePeer
{
public:
    using Answer = std::function<void(int fd, const QByteArray &request)>;

    explicit FakePeer(Answer answer);
    ~FakePeer();
    FakePeer(const FakePeer &) = delete;
    FakePeer &operator=(const FakePeer &) = delete;

    std::string path;
    std::atomic<int> requestBytes{0};

private:
    void serve();

    QTemporaryDir m_dir;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    Answer m_answer;
    std::thread m_thread;
};

void sendAll(int fd, const QByteArray &bytes);

#endif
