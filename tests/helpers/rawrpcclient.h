#ifndef RAWRPCCLIENT_H
#define RAWRPCCLIENT_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <string>

// A client of the local RPC written against the wire format directly, with plain
// POSIX sockets, so that tests of the service do not rely on its own codec.
class RawRpcClient
{
public:
    RawRpcClient() = default;
    ~RawRpcClient();
    RawRpcClient(const RawRpcClient &) = delete;
    RawRpcClient &operator=(const RawRpcClient &) = delete;

    bool connectTo(const std::string &path);
    bool sendBytes(const QByteArray &bytes);
    // Reads one framed reply; keep-alives are returned as an empty object with
    // *keepAlive set. False on time-out or a closed connection.
    bool readReply(QJsonObject *reply, int timeoutMs, bool *keepAlive = nullptr);
    // True when nothing at all arrives within the time.
    bool silentFor(int timeoutMs);
    // True when the peer has closed the connection within the time.
    bool closedWithin(int timeoutMs);
    void close();

    static QByteArray frame(const QByteArray &json, const QByteArray &attachment = QByteArray());
    static QByteArray frame(const QJsonObject &object);
    static QByteArray keepAlive();
    static QJsonObject request(const QString &cmd);
    static void appendLittleEndian(QByteArray &bytes, qint32 value);

private:
    bool fill(int size, int timeoutMs);

    int m_fd = -1;
    QByteArray m_buffer;
};

#endif
