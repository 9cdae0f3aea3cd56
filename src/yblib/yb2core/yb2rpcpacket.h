#ifndef YB2RPCPACKET_H
#define YB2RPCPACKET_H

#include "yb2peercredentials.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMetaType>

// One message of the local RPC. On the wire (lengths little-endian, signed 32 bit):
//   00 'y' 'b' 01 01 | n | m | ff ff ff | n bytes compact JSON | m bytes attachment
// and the keep-alive is the four bytes 00 'k' 'a' 00.
class YB2RpcPacket
{
public:
    enum DecodeResult {
        Decoded = 0,
        KeepAlive = 1,
        Incomplete = 2,
        Malformed = 4,
    };

    static constexpr int HeaderSize = 16;
    // Nothing legitimate comes near this; a larger length is taken as hostile or
    // corrupt, so no buffer is ever sized from an untrusted header.
    static constexpr qint64 MaxDatagramSize = qint64(64) * 1024 * 1024;

    YB2RpcPacket() = default;
    explicit YB2RpcPacket(const QJsonObject &object);
    YB2RpcPacket(const YB2RpcPacket &) = default;
    YB2RpcPacket &operator=(const YB2RpcPacket &) = default;

    QByteArray toDatagram() const;
    int fromDatagram(QByteArray &buffer);
    bool isKeepAlive() const;

    static QByteArray keepAliveDatagram();
    // False for JSON that repeats a member name within one object, nests deeper
    // than Qt's parser goes (1024 levels), or has a raw control character in a
    // string, which JSON forbids. Qt 5.15 keeps the last of repeated members
    // and never frees the arrays and objects it drops, even from a document it then
    // refuses, so a peer repeating names could make the service grow without bound.
    static bool safeToParse(const QByteArray &json);

    QJsonObject object;
    QByteArray attachment;
    // The sender of a request that came over a connection; never on the wire.
    YB2PeerCredentials peer;
};

Q_DECLARE_METATYPE(YB2RpcPacket)

#endif
