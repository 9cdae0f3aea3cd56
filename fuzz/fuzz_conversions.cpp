// The forgiving readers of yb2utils over values of every kind: the input read as
// JSON values, as text, and as the bits of a double. Each reader keeps the promise
// of its header (a value of an unexpected kind reads as empty, 0 or false), the
// readers agree with one another, and fields walked off a line are the line's
// fields.
#include "fuzzcheck.h"

#include "yb2core/yb2rpcpacket.h"
#include "yb2core/yb2utils.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

QString show(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

// int(d) for a double that has one, else saturated; NaN has no integer part.
int truncatedInt(double number)
{
    if (std::isnan(number))
        return 0;
    if (number >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (number <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(std::trunc(number));
}

void checkValue(const QJsonValue &value)
{
    const QString text = toString(value);
    const int number = toInt(value);
    const bool truth = isTrue(value);
    FUZZ_CHECK(toBool(value) == truth, show(value));

    if (value.isString()) {
        FUZZ_CHECK(text == value.toString(), show(value));
        FUZZ_CHECK(truth == toBool(text) && truth == isTrue(text), show(value));
        bool decimal = false;
        const int parsed = text.toInt(&decimal, 10);
        if (decimal)
            FUZZ_CHECK(number == parsed && truth == (parsed > 0), show(value));
    } else if (value.isDouble()) {
        const double d = value.toDouble();
        FUZZ_CHECK(number == truncatedInt(d), show(value) + QStringLiteral(" read as ") + QString::number(number));
        FUZZ_CHECK(truth == (d > 0.0), show(value));
        const bool integral = d == std::trunc(d) && d >= double(std::numeric_limits<int>::min())
            && d <= double(std::numeric_limits<int>::max());
        if (integral)
            FUZZ_CHECK(text == QString::number(int(d)) && toInt(QJsonValue(text)) == int(d), show(value) + text);
        else
            FUZZ_CHECK(text == QString::number(d, 'f', 6), show(value) + text);
    } else {
        FUZZ_CHECK(text.isEmpty(), show(value));
        FUZZ_CHECK(number == (value.isBool() && value.toBool() ? 1 : 0), show(value));
        FUZZ_CHECK(truth == (value.isBool() && value.toBool()), show(value));
    }
}

void checkArray(const QJsonArray &array)
{
    const QJsonValue value(array);
    const QStringList all = toStrings(value, false);
    const QStringList filled = toStrings(value, true);
    FUZZ_CHECK(all.size() == array.size(), show(value));
    QStringList expectedFilled;
    for (int i = 0; i < array.size(); ++i) {
        FUZZ_CHECK(all.at(i) == toString(array.at(i)), show(value));
        if (!all.at(i).trimmed().isEmpty())
            expectedFilled.append(all.at(i));
    }
    FUZZ_CHECK(filled == expectedFilled, show(value));

    QList<int> expectedSorted;
    for (const QJsonValue &element : array)
        expectedSorted.append(toInt(element));
    std::sort(expectedSorted.begin(), expectedSorted.end());
    FUZZ_CHECK(toSortList(array) == expectedSorted, show(value));
}

// Walking a line field by field: runs of the separator count as one, so the fields
// are those of a split that drops empty parts; a line of separators only gives one
// empty field. Each call must take something off, or a walk would never end.
void checkFieldWalk(const QString &line, const QString &separator)
{
    const QString detail = QStringLiteral("line \"%1\" separator \"%2\"").arg(line, separator);
    QString rest = line;
    if (separator.isEmpty()) {
        FUZZ_CHECK(takeFirstString(rest, separator) == line && rest.isEmpty(), detail);
        return;
    }
    QStringList fields;
    while (!rest.isEmpty()) {
        const int before = rest.size();
        fields.append(takeFirstString(rest, separator));
        FUZZ_CHECK(rest.size() < before, detail);
    }
    QStringList expected = line.split(separator, Qt::SkipEmptyParts);
    if (expected.isEmpty() && !line.isEmpty())
        expected.append(QString());
    FUZZ_CHECK(fields == expected, detail + QStringLiteral("\ngave \"") + fields.join(QStringLiteral("\" \""))
                                       + QStringLiteral("\"\nnot \"") + expected.join(QStringLiteral("\" \"")) + '"');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzzBytes(data, size);
    const QString text = QString::fromUtf8(input);

    // The input as the elements of a JSON array, as it would sit in a request; like
    // the decoder, never hand Qt JSON it leaks on.
    const QByteArray json = '[' + input + ']';
    const QJsonDocument document = YB2RpcPacket::safeToParse(json) ? QJsonDocument::fromJson(json) : QJsonDocument();
    if (document.isArray()) {
        const QJsonArray array = document.array();
        checkArray(array);
        for (const QJsonValue &element : array) {
            checkValue(element);
            if (element.isArray())
                checkArray(element.toArray());
            else if (element.isObject())
                checkArray(QJsonArray::fromVariantList(element.toObject().toVariantMap().values()));
        }
    }

    checkValue(QJsonValue(text));
    for (int offset = 0; offset + 8 <= input.size() && offset < 64; offset += 8) {
        double bits = 0;
        std::memcpy(&bits, input.constData() + offset, sizeof bits);
        checkValue(QJsonValue(bits));
    }
    checkValue(QJsonValue(double(size) - 2147483648.5));

    FuzzChoices choices(input);
    const int cut = choices.between(0, std::min(text.size(), 4));
    checkFieldWalk(text.mid(cut), text.left(cut));
    if (!text.isEmpty())
        checkFieldWalk(text, text.at(choices.between(0, text.size() - 1)));
    checkFieldWalk(text, QStringLiteral(" "));
    checkFieldWalk(text, QStringLiteral(":"));
    return 0;
}
