// The datagram decoder, fed bytes as a peer of the socket could send them. It must
// agree with the wire format of the README (judged here without the decoder's
// code, but for the check that keeps JSON from Qt's parser), take whole datagrams
// off the front of the buffer or leave the buffer as it was, give the same packets
// however the bytes are cut into arrivals, and decode what it encodes back to the
// same packet.
#include "fuzzcheck.h"

#include "yb2core/yb2rpcpacket.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QtEndian>

#include <algorithm>
#include <vector>

namespace {

struct Event
{
    int result = YB2RpcPacket::Incomplete;
    QJsonObject object;
    QByteArray attachment;
    int consumed = 0;

    bool operator==(const Event &other) const
    {
        return result == other.result && object == other.object && attachment == other.attachment
            && consumed == other.consumed;
    }
};

QString describe(const Event &event)
{
    return QStringLiteral("result %1, consumed %2, object %3, attachment %4")
        .arg(event.result)
        .arg(event.consumed)
        .arg(QString::fromUtf8(QJsonDocument(event.object).toJson(QJsonDocument::Compact)),
             QString::fromLatin1(event.attachment.toHex()));
}

qint64 lengthAt(const QByteArray &buffer, int offset)
{
    return qFromLittleEndian<qint32>(buffer.constData() + offset);
}

// The README's table for a buffer that starts where a datagram should: a keep-alive,
// or a 16-byte header announcing n bytes of JSON and m of attachment. Fewer than 4
// bytes cannot be judged yet; a bad mark, a negative length, more than 64 MiB or
// JSON that does not parse is malformed.
Event expectedAt(const QByteArray &buffer)
{
    Event expected;
    if (buffer.size() < 4)
        return expected;
    if (buffer.startsWith(QByteArray("\x00ka\x00", 4))) {
        expected.result = YB2RpcPacket::KeepAlive;
        expected.consumed = 4;
        return expected;
    }
    if (!buffer.startsWith(QByteArray("\x00yb", 3))) {
        expected.result = YB2RpcPacket::Malformed;
        return expected;
    }
    if (buffer.size() < 16)
        return expected;
    const qint64 json = lengthAt(buffer, 5);
    const qint64 attachment = lengthAt(buffer, 9);
    if (json < 0 || attachment < 0 || 16 + json + attachment > qint64(64) * 1024 * 1024) {
        expected.result = YB2RpcPacket::Malformed;
        return expected;
    }
    if (buffer.size() < 16 + json + attachment)
        return expected;
    // What Qt must not read (repeated names, deep nesting) counts as not parsing;
    // LeakSanitizer catches the repeated names the check lets through.
    const QByteArray text = buffer.mid(16, int(json));
    const bool safe = YB2RpcPacket::safeToParse(text);
    QJsonParseError error{};
    const QJsonDocument document = safe ? QJsonDocument::fromJson(text, &error) : QJsonDocument();
    if (!safe || error.error != QJsonParseError::NoError) {
        expected.result = YB2RpcPacket::Malformed;
        return expected;
    }
    expected.result = YB2RpcPacket::Decoded;
    expected.object = document.object();
    expected.attachment = buffer.mid(16 + int(json), int(attachment));
    expected.consumed = 16 + int(json + attachment);
    return expected;
}

// One call of the decoder, with what holds after every call.
Event decodeOnce(QByteArray &buffer)
{
    const QByteArray before = buffer;
    YB2RpcPacket packet(QJsonObject{{QStringLiteral("stale"), 1}});
    packet.attachment = "stale";
    Event event;
    event.result = packet.fromDatagram(buffer);
    event.consumed = before.size() - buffer.size();
    const bool taken = event.result == YB2RpcPacket::Decoded || event.result == YB2RpcPacket::KeepAlive;
    if (taken) {
        event.object = packet.object;
        event.attachment = packet.attachment;
        FUZZ_CHECK(event.consumed > 0 && before.mid(event.consumed) == buffer, describe(event));
        FUZZ_CHECK(packet.isKeepAlive() == packet.object.isEmpty(), describe(event));
    } else {
        FUZZ_CHECK(buffer == before, describe(event));
        FUZZ_CHECK(packet.attachment.isEmpty(), describe(event));
    }
    const Event expected = expectedAt(before);
    FUZZ_CHECK(event == expected, describe(event) + QStringLiteral("\nexpected ") + describe(expected)
                                      + QStringLiteral("\nbuffer ") + QString::fromLatin1(before.toHex()));
    return event;
}

void checkRoundTrip(const Event &event)
{
    // Whatever Qt writes, the check before parsing lets through.
    FUZZ_CHECK(YB2RpcPacket::safeToParse(QJsonDocument(event.object).toJson(QJsonDocument::Indented)),
               describe(event));
    YB2RpcPacket packet(event.object);
    packet.attachment = event.attachment;
    const QByteArray datagram = packet.toDatagram();
    if (event.object.isEmpty()) {
        FUZZ_CHECK(datagram == YB2RpcPacket::keepAliveDatagram(), describe(event));
        return;
    }
    QByteArray buffer = datagram;
    YB2RpcPacket decoded;
    FUZZ_CHECK(decoded.fromDatagram(buffer) == YB2RpcPacket::Decoded, describe(event));
    FUZZ_CHECK(buffer.isEmpty() && decoded.object == event.object && decoded.attachment == event.attachment,
               describe(event) + QStringLiteral("\nencoded ") + QString::fromLatin1(datagram.toHex()));
}

// Decodes until the decoder waits for more bytes or finds the stream malformed (the
// server then closes the connection); returns that last result.
int drain(QByteArray &buffer, std::vector<Event> &events)
{
    for (;;) {
        const Event event = decodeOnce(buffer);
        if (event.result != YB2RpcPacket::Decoded && event.result != YB2RpcPacket::KeepAlive)
            return event.result;
        events.push_back(event);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzzBytes(data, size);

    QByteArray whole = input;
    std::vector<Event> wholeEvents;
    const int wholeEnd = drain(whole, wholeEvents);
    for (const Event &event : wholeEvents)
        checkRoundTrip(event);

    FuzzChoices choices(input);
    QByteArray buffer;
    std::vector<Event> arrivalEvents;
    int fed = 0;
    int arrivalEnd = YB2RpcPacket::Incomplete;
    while (fed < input.size() && arrivalEnd == YB2RpcPacket::Incomplete) {
        const int left = input.size() - fed;
        const int piece = choices.chance(30) ? 1 : choices.between(1, std::min(left, 64));
        buffer.append(input.mid(fed, piece));
        fed += piece;
        arrivalEnd = drain(buffer, arrivalEvents);
    }

    FUZZ_CHECK(arrivalEvents == wholeEvents && arrivalEnd == wholeEnd,
               QStringLiteral("%1 packets whole, %2 in arrivals; ends %3 and %4")
                   .arg(wholeEvents.size())
                   .arg(arrivalEvents.size())
                   .arg(wholeEnd)
                   .arg(arrivalEnd));
    if (wholeEnd == YB2RpcPacket::Incomplete)
        FUZZ_CHECK(buffer == whole, QString::fromLatin1(buffer.toHex()));
    return 0;
}
