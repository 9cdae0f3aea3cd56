/*
 * Builds the wire form of a message and takes messages off the front of a receive buffer.
 * fromDatagram handles one frame per call and removes its bytes only when it returns KeepAlive or
 * Decoded, so a caller appends input and calls again until it gets Incomplete. After Malformed the
 * bytes stay where they are, and the same buffer gives the same answer again. The JSON text goes
 * through safeToParse before Qt's parser sees it.
 */
#include "yb2rpcpacket.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <QtEndian>

#include <algorithm>
#include <vector>

namespace {

const char StartMark[3] = {'\x00', 'y', 'b'};
const char KeepAliveBytes[4] = {'\x00', 'k', 'a', '\x00'};

// The size is tested first so that memcmp never reads past a short buffer. Both marks begin with a
// NUL byte, which rules out comparing them as C strings.
bool startsWith(const QByteArray &buffer, const char *mark, int size)
{
    return buffer.size() >= size && memcmp(buffer.constData(), mark, size) == 0;
}

// The caller must have checked that four bytes exist at the offset. Reading through a plain byte
// pointer also copes with unaligned offsets such as 5 and 9.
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

constexpr int MaxNesting = 1024;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads a JSON string from just after its opening quote to just after its closing
// one. Escapes are decoded, so that names spelt differently compare as Qt does.
// `raw` is set by a control character written as such, which JSON does not allow.
QString readString(const QByteArray &json, int &at, bool &raw)
{
    QString text;
    // Start of the bytes not yet copied to text. Whole runs between escapes are converted at once,
    // so a multi-byte UTF-8 character is not split.
    int run = at;
    while (at < json.size() && json.at(at) != '"') {
        if (static_cast<unsigned char>(json.at(at)) < 0x20)
            raw = true;
        if (json.at(at) != '\\') {
            ++at;
            continue;
        }
        text += QString::fromUtf8(json.constData() + run, at - run);
        const char kind = at + 1 < json.size() ? json.at(at + 1) : '\0';
        // Clamped because a backslash may be the last byte of the text.
        at = std::min(at + 2, int(json.size()));
        switch (kind) {
        case 'b':
            text += QLatin1Char('\b');
            break;
        case 'f':
            text += QLatin1Char('\f');
            break;
        case 'n':
            text += QLatin1Char('\n');
            break;
        case 'r':
            text += QLatin1Char('\r');
            break;
        case 't':
            text += QLatin1Char('\t');
            break;
        case 'u': {
            int unit = 0;
            int digits = 0;
            while (digits < 4 && at + digits < json.size() && hexDigit(json.at(at + digits)) >= 0) {
                unit = unit * 16 + hexDigit(json.at(at + digits));
                ++digits;
            }
            if (digits == 4) {
                text += QChar(ushort(unit));
                at += 4;
            }
            break;
        }
        default:
            text += QLatin1Char(kind);
            break;
        }
        run = at;
    }
    text += QString::fromUtf8(json.constData() + run, at - run);
    // Steps over the closing quote, or stays at the end if the string was never closed.
    at = std::min(at + 1, int(json.size()));
    return text;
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

bool YB2RpcPacket::safeToParse(const QByteArray &json)
{
    // Only the structure matters: where strings, objects and arrays begin and end,
    // and which strings stand where a member name goes. Anything else wrong with
    // the text is for Qt to refuse.
    struct Level
    {
        bool object = false;
        bool atName = false;
        QSet<QString> names;
    };
    std::vector<Level> levels;
    int at = 0;
    while (at < json.size()) {
        const char c = json.at(at++);
        if (c == '"') {
            // Qt refuses such a string, but names holding a NUL byte still count
            // as repeated before that, and leak as repeated names do.
            bool raw = false;
            const QString text = readString(json, at, raw);
            if (raw)
                return false;
            // In {"a":1,"a":2} the first name is stored and clears atName, the comma sets it
            // again, and the second "a" is found as a repeat. In {"a":"a"} the value is not taken
            // for a name, since no comma came between.
            if (!levels.empty() && levels.back().object && levels.back().atName) {
                Level &level = levels.back();
                if (level.names.contains(text))
                    return false;
                level.names.insert(text);
                level.atName = false;
            }
        } else if (c == '{' || c == '[') {
            // 1024 levels may be open at once; the bracket that would open one more is refused.
            if (levels.size() >= MaxNesting)
                return false;
            // atName starts true for arrays as well, but it counts only together with the object
            // flag.
            levels.push_back(Level{c == '{', true, {}});
        } else if (c == '}' || c == ']') {
            if (!levels.empty())
                levels.pop_back();
        } else if (c == ',' && !levels.empty()) {
            levels.back().atName = true;
        }
    }
    return true;
}

bool YB2RpcPacket::isKeepAlive() const
{
    return object.isEmpty();
}

QByteArray YB2RpcPacket::toDatagram() const
{
    // The same test as in isKeepAlive: an empty object goes out as the keep-alive, whatever the
    // attachment holds.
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
    // Fills the header up to HeaderSize: 3 + 1 + 1 + 4 + 4 + 3 = 16 bytes.
    datagram.append(3, '\xff');
    datagram.append(json);
    datagram.append(attachment);
    return datagram;
}

int YB2RpcPacket::fromDatagram(QByteArray &buffer)
{
    // Cleared on every path, so a reused packet never shows an earlier attachment. The object, in
    // contrast, keeps its old value on Incomplete and Malformed.
    attachment.clear();

    if (startsWith(buffer, KeepAliveBytes, sizeof KeepAliveBytes)) {
        buffer.remove(0, sizeof KeepAliveBytes);
        object = QJsonObject();
        return KeepAlive;
    }
    // Four bytes are enough to tell either mark, so 00 'k' 'a' still waits for its last byte,
    // while four bytes that match neither are refused.
    if (!startsWith(buffer, StartMark, sizeof StartMark))
        return buffer.size() < 4 ? Incomplete : Malformed;
    if (buffer.size() < HeaderSize)
        return Incomplete;

    const qint32 jsonLength = readLength(buffer, 5);
    const qint32 attachmentLength = readLength(buffer, 9);
    if (jsonLength < 0 || attachmentLength < 0)
        return Malformed;
    // Summed in 64 bits, because two lengths near 2147483647 would overflow an int. The limit is
    // tested before waiting for the body, so an oversized frame is refused as soon as its header
    // is in.
    const qint64 total = qint64(HeaderSize) + jsonLength + attachmentLength;
    if (total > MaxDatagramSize)
        return Malformed;
    if (buffer.size() < total)
        return Incomplete;

    const QByteArray json = buffer.mid(HeaderSize, jsonLength);
    if (!safeToParse(json))
        return Malformed;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return Malformed;

    object = document.object();
    if (attachmentLength > 0)
        attachment = buffer.mid(HeaderSize + jsonLength, attachmentLength);
    // The total is at most 67108864 here and fits an int. Bytes of a following frame move to the
    // front for the next call.
    buffer.remove(0, int(total));
    return Decoded;
}
