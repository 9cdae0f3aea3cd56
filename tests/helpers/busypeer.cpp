/*
 * Opens a Unix socket and forks a child that sends the same prepared busy frame to each client
 * that writes something. If listening or forking fails, m_child stays at or below zero and
 * listening() is false.
 */
#include "busypeer.h"

#include "rawrpcclient.h"
#include "unixlisten.h"

#include <QFile>

#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

BusyPeer::BusyPeer(const QString &path)
{
    const int listener = listenOnUnixSocket(QFile::encodeName(path).toStdString(), 8);
    if (listener < 0)
        return;
    const QByteArray busy = RawRpcClient::frame(QJsonObject{{"err", 0}, {"results", QJsonObject{{"busy", 1}, {"step", 11}}}});
    m_child = ::fork();
    if (m_child == 0) {
        // Never returns, so the child cannot run on into the parent's code; SIGKILL ends it.
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            char request[512];
            if (fd >= 0 && ::read(fd, request, sizeof request) > 0)
                [[maybe_unused]] const ssize_t sent = ::write(fd, busy.constData(), size_t(busy.size()));
            ::close(fd);
        }
    }
    ::close(listener);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

BusyPeer::~BusyPeer()
{
    stop();
}

void BusyPeer::stop()
{
    if (m_child > 0) {
        ::kill(m_child, SIGKILL);
        ::waitpid(m_child, nullptr, 0);
        // Makes a second stop(), such as the destructor's, do nothing.
        m_child = -1;
    }
}
