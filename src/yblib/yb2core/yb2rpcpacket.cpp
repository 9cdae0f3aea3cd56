#include "yb2rpcpacket.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QtEndian>

namespace {

const char StartMark[3] = {'\x00', 'y', 'b'};
const char KeepAliveBytes[4] = {'\x00', 'k', 'a', '\x00'};

bool startsWith(const QByteArray &buffer, const char *mark, int size)
{
    return buffer.size() >= size && memcmp(buffer.constData(), mark, size) == 0;
}

qint32 readLength(const QByteArray &buffer, int offset)
{
    return qFromLittleEndian<qint32>(buffer.constData() + offset);
}

void appendLength(QByteArray &datagram, qint32 length)
{
    char bytes[4];
    qToLittleEndian<qint32>(length, bytes);
    datagram.append(bytes, 4);
}

} // namespace

YB2RpcPacket::YB2RpcPacket(const QJsonObject &object)
    : object(object)
{
}

QByteArray YB2RpcPacket::keepAliveDatagram()
{
    return QByteArray(KeepAliveBytes, sizeof KeepAliveBytes);
}

bool YB2RpcPacket::isKeepAlive() const
{
    return object.isEmpty();
}

QByteArray YB2RpcPacket::toDatagram() const
{
    if (object.isEmpty())
        return keepAliveDatagram();

    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    QByteArray datagram;
    datagram.reserve(HeaderSize + json.size() + attachment.size());
    datagram.append(StartMark, sizeof StartMark);
    datagram.append('\x01');
    datagram.append('\x01');
    appendLength(datagram, json.size());
    appendLength(datagram, attachment.size());
    datagram.append(3, '\xff');
    datagram.append(json);
    datagram.append(attachment);
    return datagram;
}

int YB2RpcPacket::fromDatagram(QByteArray &buffer)
{
    attachment.clear();

    if (startsWith(buffer, KeepAliveBytes, sizeof KeepAliveBytes)) {
        buffer.remove(0, sizeof KeepAliveBytes);
        object = QJsonObject();
        return KeepAlive;
    }
    if (!startsWith(buffer, StartMark, sizeof StartMark))
        return buffer.size() < 4 ? Incomplete : Malformed;
    if (buffer.size() < HeaderSize)
        return Incomplete;

    const qint32 jsonLength = readLength(buffer, 5);
    const qint32 attachmentLength = readLength(buffer, 9);
    if (jsonLength < 0 || attachmentLength < 0)
        return Malformed;
    const qint64 total = qint64(HeaderSize) + jsonLength + attachmentLength;
    if (total > MaxDatagramSize)
        return Malformed;
    if (buffer.size() < total)
        return Incomplete;

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(buffer.mid(HeaderSize, jsonLength), &error);
    if (error.error != QJsonParseError::NoError)
        return Malformed;

    object = document.object();
    if (attachmentLength > 0)
        attachment = buffer.mid(HeaderSize + jsonLength, attachmentLength);
    buffer.remove(0, int(total));
    return Decoded;
}
