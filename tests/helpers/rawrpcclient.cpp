/*
 * Frames requests and parses replies of the local RPC over a Unix stream socket. Received bytes
 * gather in one buffer: the reply reader waits until it holds enough for the next part, then
 * removes a keep-alive or a whole frame, so that later bytes stay for the next call. A connection
 * must be made before anything is sent or read.
 */
#include "rawrpcclient.h"

#include <QElapsedTimer>
#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

qint32 littleEndian(const QByteArray &bytes, int offset)
{
    // Read as unsigned, since a negative char would spread its sign over the higher bytes. The
    // bytes 2c 01 00 00 give 0x2c + 0x01 * 256 = 300.
    const auto *at = reinterpret_cast<const unsigned char *>(bytes.constData() + offset);
    return qint32(quint32(at[0]) | quint32(at[1]) << 8 | quint32(at[2]) << 16 | quint32(at[3]) << 24);
}

} // namespace

void RawRpcClient::appendLittleEndian(QByteArray &bytes, qint32 value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.append(char((quint32(value) >> shift) & 0xff));
}

RawRpcClient::~RawRpcClient()
{
    close();
}

bool RawRpcClient::connectTo(const std::string &path)
{
    close();
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    return true;
}

void RawRpcClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    // Bytes left from this connection would otherwise be taken for the start of a reply on the
    // next one.
    m_buffer.clear();
}

bool RawRpcClient::sendBytes(const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed
        // peer an error here instead of a SIGPIPE that would end the test program.
        const ssize_t written = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += written;
    }
    return true;
}

bool RawRpcClient::fill(int size, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (m_buffer.size() < size) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0)
            return false;
        pollfd descriptor{m_fd, POLLIN, 0};
        if (::poll(&descriptor, 1, int(left)) <= 0)
            continue;
        char chunk[65536];
        const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        m_buffer.append(chunk, int(got));
    }
    return true;
}

bool RawRpcClient::readReply(QJsonObject *reply, int timeoutMs, bool *keepAlive)
{
    if (keepAlive)
        *keepAlive = false;
    if (!fill(4, timeoutMs))
        return false;
    // Checked before 16 bytes are asked for, because a keep-alive is only 4 bytes long.
    if (m_buffer.startsWith(RawRpcClient::keepAlive())) {
        m_buffer.remove(0, 4);
        *reply = QJsonObject();
        if (keepAlive)
            *keepAlive = true;
        return true;
    }
    if (!fill(16, timeoutMs))
        return false;
    // The 16 bytes are 5 of magic and kind, two lengths of 4 and 3 of filler; the attachment is
    // dropped unread with its frame.
    const qint32 n = littleEndian(m_buffer, 5);
    const qint32 m = littleEndian(m_buffer, 9);
    if (!fill(16 + n + m, timeoutMs))
        return false;
    *reply = QJsonDocument::fromJson(m_buffer.mid(16, n)).object();
    m_buffer.remove(0, 16 + n + m);
    return true;
}

bool RawRpcClient::silentFor(int timeoutMs)
{
    // Asking for one byte more than is held forces a wait for new data; bytes already buffered
    // make the result false.
    return !fill(m_buffer.size() + 1, timeoutMs) && m_buffer.isEmpty();
}

bool RawRpcClient::closedWithin(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        pollfd descriptor{m_fd, POLLIN, 0};
        if (::poll(&descriptor, 1, 50) <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return true;
    }
    return false;
}

QByteArray RawRpcClient::frame(const QByteArray &json, const QByteArray &attachment)
{
    // The length is given because the first byte is zero, where a C string would end.
    QByteArray datagram("\x00yb\x01\x01", 5);
    appendLittleEndian(datagram, qint32(json.size()));
    appendLittleEndian(datagram, qint32(attachment.size()));
    datagram.append("\xff\xff\xff", 3);
    return datagram + json + attachment;
}

QByteArray RawRpcClient::frame(const QJsonObject &object)
{
    return frame(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QByteArray RawRpcClient::keepAlive()
{
    return QByteArray("\x00ka\x00", 4);
}

QJsonObject RawRpcClient::request(const QString &cmd)
{
    return QJsonObject{{QStringLiteral("cmd"), cmd}};
}
