/*
 * Checks how an RPC packet turns into bytes and back. A datagram is a 16-byte header with two
 * little-endian lengths, then the JSON, then the attachment; a keep-alive is four bytes of its
 * own. Decoding works on a buffer that the caller keeps filling: each call takes at most one
 * packet off its front, and an incomplete or malformed packet leaves the buffer as it was. The
 * expected bytes come from the RawRpcClient helper or are spelt out by hand.
 */
#include "helpers/rawrpcclient.h"
#include "yb2core/yb2rpcpacket.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// Builds just the 16 header bytes: five of start mark, the JSON length, the attachment length and
// three closing bytes. This lets the tests announce lengths that do not fit the data, even
// negative ones.
QByteArray header(qint32 n, qint32 m)
{
    // The size must be given, because the literal starts with a NUL byte and would otherwise be
    // taken as empty.
    QByteArray bytes("\x00yb\x01\x01", 5);
    RawRpcClient::appendLittleEndian(bytes, n);
    RawRpcClient::appendLittleEndian(bytes, m);
    return bytes + QByteArray("\xff\xff\xff", 3);
}

const QByteArray agentVersion = RawRpcClient::frame(QByteArray(R"({"cmd":"agent_version"})"));

} // namespace

TEST(YB2RpcPacket, AgentVersionRequestIsTheDocumented39Bytes)
{
    const QByteArray datagram = YB2RpcPacket(QJsonObject{{"cmd", "agent_version"}}).toDatagram();
    // 16 bytes of header and 23 of JSON. The 23 is the 0x17 at offset 5, low byte first; the
    // attachment length at offset 9 is zero.
    ASSERT_EQ(datagram.size(), 39);
    EXPECT_EQ(datagram, agentVersion);
    EXPECT_EQ(datagram.mid(5, 4), QByteArray("\x17\x00\x00\x00", 4));
    EXPECT_EQ(datagram.mid(9, 4), QByteArray(4, '\0'));
}

// The object alone decides: with no members, the packet is a keep-alive and the attachment is not
// sent.
TEST(YB2RpcPacket, EmptyObjectSerialisesToKeepAliveEvenWithAttachment)
{
    YB2RpcPacket packet;
    packet.attachment = "payload";
    EXPECT_EQ(packet.toDatagram(), QByteArray("\x00ka\x00", 4));
    EXPECT_TRUE(packet.isKeepAlive());
}

TEST(YB2RpcPacket, RoundTripKeepsObjectAndAttachment)
{
    YB2RpcPacket packet(QJsonObject{{"cmd", "x"}, {"params", QJsonObject{{"a", QJsonArray{1, "two", true}}}}});
    // Starts with a NUL byte, so the attachment survives only if it is handled by length and not
    // as a C string.
    packet.attachment = QByteArray("\x00\x01\x02", 3);
    QByteArray buffer = packet.toDatagram();
    YB2RpcPacket decoded;
    EXPECT_EQ(decoded.fromDatagram(buffer), YB2RpcPacket::Decoded);
    EXPECT_EQ(decoded.object, packet.object);
    EXPECT_EQ(decoded.attachment, packet.attachment);
    EXPECT_TRUE(buffer.isEmpty());
}

struct DecodeCase
{
    const char *name;
    QByteArray buffer;
    int expected;
    // Zero or the following packets after Decoded and KeepAlive, the full size otherwise. A
    // keep-alive followed by the 39-byte request leaves 39.
    int remaining;                // bytes left in the buffer afterwards
    QJsonObject object = {};      // checked when expected == Decoded
};

TEST(YB2RpcPacket, DecoderCases)
{
    const QByteArray plain = "GET / HTTP/1.1\r\n";
    const QByteArray repeatedName = RawRpcClient::frame(QByteArray(R"({"cmd":"a","params":[1],"params":{}})"));
    // One name is spelt with an escape, the other with the UTF-8 bytes of the same letter. They
    // count as repeated, so names must be compared after unescaping, and in nested objects too.
    const QByteArray repeatedEscapedName = RawRpcClient::frame(QByteArray("[{\"p\\u00e9\":[],\"p\xc3\xa9\":[]}]"));
    const QByteArray repeatedThenBroken = RawRpcClient::frame(QByteArray(R"([{"a":[],"a":[]},)"));
    // A name may recur in another object, nested or neighbouring, and as a string value;
    // repetition counts within a single object.
    const QByteArray sameNameElsewhere =
        RawRpcClient::frame(QByteArray(R"({"cmd":"x","params":{"cmd":"y","a":"cmd"},"list":[{"cmd":1},{"cmd":2}]})"));
    const QByteArray rawNulInNames = RawRpcClient::frame(QByteArray("{\"p\0a\":[1],\"p\0b\":{}}", 21));
    const QByteArray rawControlInValue = RawRpcClient::frame(QByteArray("{\"cmd\":\"a\x01\"}"));
    // The raw literal passes the escapes on as text. Decoded, the names differ only behind the
    // NUL, so a comparison that stopped there would wrongly call them repeated.
    const QByteArray escapedNulInNames = RawRpcClient::frame(QByteArray(R"({"p\u0000a":[1],"p\u0000b":{}})"));
    // 1024 levels are the deepest accepted; one more is malformed.
    const QByteArray deepest = RawRpcClient::frame(QByteArray(1024, '[') + QByteArray(1024, ']'));
    const QByteArray tooDeep = RawRpcClient::frame(QByteArray(1025, '[') + QByteArray(1025, ']'));
    // Lengths are judged from the header alone, before the data arrives. The limit of 64 MiB
    // includes the 16 header bytes: a JSON length of 64 MiB - 16 still waits for data, while 64
    // MiB is refused at once. Two lengths of 0x7fffffff must not wrap around to a small sum.
    const DecodeCase cases[] = {
        {"empty buffer", QByteArray(), YB2RpcPacket::Incomplete, 0},
        {"two bytes of a keep-alive", QByteArray("\x00k", 2), YB2RpcPacket::Incomplete, 2},
        {"three bytes of anything", QByteArray("abc"), YB2RpcPacket::Incomplete, 3},
        {"start mark and ten bytes", QByteArray("\x00yb", 3) + QByteArray(10, 'x'), YB2RpcPacket::Incomplete, 13},
        {"keep-alive", RawRpcClient::keepAlive(), YB2RpcPacket::KeepAlive, 0},
        {"keep-alive before a request", RawRpcClient::keepAlive() + agentVersion, YB2RpcPacket::KeepAlive, 39},
        {"plain text", plain, YB2RpcPacket::Malformed, plain.size()},
        {"datagram minus its last byte", agentVersion.left(38), YB2RpcPacket::Incomplete, 38},
        {"datagram", agentVersion, YB2RpcPacket::Decoded, 0, QJsonObject{{"cmd", "agent_version"}}},
        {"two datagrams", agentVersion + agentVersion, YB2RpcPacket::Decoded, 39, QJsonObject{{"cmd", "agent_version"}}},
        {"empty JSON object", RawRpcClient::frame(QByteArray("{}")), YB2RpcPacket::Decoded, 0},
        {"JSON array", RawRpcClient::frame(QByteArray("[1,2]")), YB2RpcPacket::Decoded, 0},
        {"JSON that does not parse", RawRpcClient::frame(QByteArray("{\"cmd\":")), YB2RpcPacket::Malformed, 23},
        {"zero-length JSON", RawRpcClient::frame(QByteArray()), YB2RpcPacket::Malformed, 16},
        {"negative JSON length", header(-1, 0) + QByteArray(64, 'x'), YB2RpcPacket::Malformed, 80},
        {"negative attachment length", header(2, -5) + QByteArray("{}"), YB2RpcPacket::Malformed, 18},
        {"lengths that overflow 32 bits together", header(0x7fffffff, 0x7fffffff), YB2RpcPacket::Malformed, 16},
        {"datagram over 64 MiB", header(64 * 1024 * 1024, 0), YB2RpcPacket::Malformed, 16},
        {"largest datagram still waits", header(64 * 1024 * 1024 - 16, 0), YB2RpcPacket::Incomplete, 16},
        // Qt 5.15 would keep the last of the members and leak the arrays and objects
        // it drops: found by fuzz_rpcpacket under LeakSanitizer.
        {"repeated member name", repeatedName, YB2RpcPacket::Malformed, repeatedName.size()},
        {"repeated name spelt with an escape", repeatedEscapedName, YB2RpcPacket::Malformed,
         repeatedEscapedName.size()},
        {"repeated name in a document Qt refuses", repeatedThenBroken, YB2RpcPacket::Malformed,
         repeatedThenBroken.size()},
        {"the same name in different objects", sameNameElsewhere, YB2RpcPacket::Decoded, 0,
         QJsonDocument::fromJson(R"({"cmd":"x","params":{"cmd":"y","a":"cmd"},"list":[{"cmd":1},{"cmd":2}]})").object()},
        {"nested as deep as Qt goes", deepest, YB2RpcPacket::Decoded, 0},
        {"nested deeper", tooDeep, YB2RpcPacket::Malformed, tooDeep.size()},
        // JSON forbids them; Qt refuses them too, but names with a raw NUL leaked
        // first: found by fuzz_rpcpacket under LeakSanitizer.
        {"raw NUL bytes in member names", rawNulInNames, YB2RpcPacket::Malformed, rawNulInNames.size()},
        {"raw control character in a value", rawControlInValue, YB2RpcPacket::Malformed, rawControlInValue.size()},
        {"escaped NUL in member names", escapedNulInNames, YB2RpcPacket::Decoded, 0,
         QJsonDocument::fromJson(R"({"p\u0000a":[1],"p\u0000b":{}})").object()},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray buffer = c.buffer;
        // The packet starts with old content, so a decoder that leaves the previous object or
        // attachment in place is caught. The attachment must be empty after every outcome,
        // failures included.
        YB2RpcPacket packet(QJsonObject{{"before", 1}});
        packet.attachment = "stale";
        EXPECT_EQ(packet.fromDatagram(buffer), c.expected);
        EXPECT_EQ(buffer.size(), c.remaining);
        EXPECT_TRUE(packet.attachment.isEmpty());
        if (c.expected == YB2RpcPacket::Decoded || c.expected == YB2RpcPacket::KeepAlive) {
            // A JSON array decodes but has no members to offer, so its row expects an empty
            // object, as the keep-alive rows do.
            EXPECT_EQ(packet.object, c.object);
        } else {
            EXPECT_EQ(buffer, c.buffer);
        }
    }
}

TEST(YB2RpcPacket, DatagramCompletesWhenItsLastByteArrives)
{
    QByteArray buffer = agentVersion.left(38);
    YB2RpcPacket packet;
    ASSERT_EQ(packet.fromDatagram(buffer), YB2RpcPacket::Incomplete);
    // The caller just appends and asks again: the first attempt left all 38 bytes in the buffer,
    // and the same packet object can be reused.
    buffer.append(agentVersion.right(1));
    EXPECT_EQ(packet.fromDatagram(buffer), YB2RpcPacket::Decoded);
    EXPECT_TRUE(buffer.isEmpty());
}

TEST(YB2RpcPacket, AttachmentIsTakenFromBehindTheJson)
{
    // 16 bytes of header, 7 of JSON and 4 of attachment are taken; the 4 bytes behind them belong
    // to the next packet and must stay.
    QByteArray buffer = RawRpcClient::frame(QByteArray(R"({"a":1})"), QByteArray("tail")) + "next";
    YB2RpcPacket packet;
    ASSERT_EQ(packet.fromDatagram(buffer), YB2RpcPacket::Decoded);
    EXPECT_EQ(packet.attachment, QByteArray("tail"));
    EXPECT_EQ(buffer, QByteArray("next"));
}
