#include "busypeer.h"

#include "rawrpcclient.h"

#include <QFile>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

BusyPeer::BusyPeer(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener < 0 || size_t(name.size()) >= sizeof address.sun_path)
        return;
    memcpy(address.sun_path, name.constData(), size_t(name.size()));
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0) {
        ::close(listener);
        return;
    }
    const QByteArray busy = RawRpcClient::frame(QJsonObject{{"err", 0}, {"results", QJsonObject{{"busy", 1}, {"step", 11}}}});
    m_child = ::fork();
    if (m_child == 0) {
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
        m_child = -1;
    }
}
