/*
 * Converts loosely typed JSON values and text to strings, numbers, truth values and lists, and
 * writes trace output to standard output. The list builders rest on the single-value readers, and
 * the JSON truth test hands strings to the text one. The trace functions each write a piece of a
 * line, which PRINTLN ends and flushes. None of them takes the print mutex, so the caller must
 * hold it across the whole line.
 */
#include "yb2utils.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

QString toString(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        // The range is tested before the cast, which is undefined for a double outside it. NaN
        // fails these comparisons too.
        if (number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()
            && double(int(number)) == number)
            return QString::number(int(number));
        return QString::number(number, 'f', 6);
    }
    if (value.isString())
        return value.toString();
    return QString();
}

int toInt(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Out-of-range doubles have no defined int conversion; saturate instead.
        // NaN is neither, and reads as 0 like any value without a number.
        if (std::isnan(number))
            return 0;
        if (number >= double(std::numeric_limits<int>::max()))
            return std::numeric_limits<int>::max();
        if (number <= double(std::numeric_limits<int>::min()))
            return std::numeric_limits<int>::min();
        // Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
        return int(number);
    }
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    if (value.isString()) {
        const QString text = value.toString();
        bool ok = false;
        int number = text.toInt(&ok, 10);
        if (ok)
            return number;
        // Hexadecimal is tried only once decimal has failed: "10" is 10, but "ff" is 255 and
        // "0x1f" is 31. Text too large for an int, such as "3000000000", fails both ways and gives
        // 0 rather than saturating as a number does.
        number = text.toInt(&ok, 16);
        return ok ? number : 0;
    }
    return 0;
}

// True for a decimal integer above zero or for one of the listed words in any case. "0", "-1" and
// "1.5" are therefore false.
bool toBool(const QString &text)
{
    bool ok = false;
    const int number = text.toInt(&ok, 10);
    if (ok && number > 0)
        return true;
    for (const char *word : {"true", "yes", "ok", "y", "t"}) {
        if (text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool isTrue(const QString &text)
{
    return toBool(text);
}

bool isTrue(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool();
    // Any positive number counts, so the number 0.5 is true although the text "0.5" is not.
    if (value.isDouble())
        return value.toDouble() > 0.0;
    if (value.isString())
        return toBool(value.toString());
    return false;
}

bool toBool(const QJsonValue &value)
{
    return isTrue(value);
}

// A value that is not an array gives an empty list. Without skipBlank, elements that read as empty
// keep their place, so positions match the array; kept texts are not trimmed.
QStringList toStrings(const QJsonValue &value, bool skipBlank)
{
    QStringList result;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &element : array) {
        const QString text = toString(element);
        if (!skipBlank || !text.trimmed().isEmpty())
            result.append(text);
    }
    return result;
}

QString takeFirstString(QString &text, const QString &separator)
{
    // Every text starts with an empty separator and removing it changes nothing, so the loops
    // below would never end.
    if (separator.isEmpty()) {
        QString all = text;
        text.clear();
        return all;
    }
    while (text.startsWith(separator))
        text.remove(0, separator.size());
    QString first;
    const int at = text.indexOf(separator);
    if (at < 0) {
        first = text;
        text.clear();
    } else {
        first = text.left(at);
        text.remove(0, at + separator.size());
    }
    // Removing the rest of the run now leaves the text empty once the last field is taken: "a  "
    // split at a space returns "a" and leaves nothing.
    while (text.startsWith(separator))
        text.remove(0, separator.size());
    return first;
}

// Sorts by number and keeps duplicates. Elements without a number count as 0, so ["10", 9, "x"]
// becomes 0, 9, 10.
QList<int> toSortList(const QJsonArray &array)
{
    QList<int> result;
    result.reserve(array.size());
    for (const QJsonValue &element : array)
        result.append(toInt(element));
    std::sort(result.begin(), result.end());
    return result;
}

std::mutex &PRINTMUTEX()
{
    // Created on first use, which C++ makes thread-safe, so it also works during static
    // initialisation. It is not recursive: a thread already holding it must not lock it again.
    static std::mutex printMutex;
    return printMutex;
}

namespace {

void writeOut(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

QString indented(const QJsonDocument &document)
{
    return QString::fromUtf8(document.toJson(QJsonDocument::Indented));
}

} // namespace

void PRINTPOS(const char *file, int line, const char *function)
{
    QString name = QString::fromLocal8Bit(file ? file : "");
    // When there is no slash, lastIndexOf gives -1 and mid(0) keeps the whole name.
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    name = name.mid(name.lastIndexOf(QLatin1Char('\\')) + 1);
    writeOut(QStringLiteral(">>-->") + QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz "))
             + name + QLatin1Char('#') + QString::number(line) + QStringLiteral(" => ")
             + QString::fromLocal8Bit(function ? function : "") + QStringLiteral(": "));
}

void PRINTNAME(const QVariant &name)
{
    const QString text = name.toString();
    // The placeholder also stands in for a variant that cannot be converted to a string.
    writeOut(text.isEmpty() ? QStringLiteral("~~ ~~ ~~") : text + QStringLiteral(" = "));
}

void PRINT(const QVariant &value)
{
    QString text;
    switch (int(value.userType())) {
    case QMetaType::Bool:
        text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case QMetaType::QJsonValue: {
        const QJsonValue json = value.toJsonValue();
        if (json.isObject())
            text = indented(QJsonDocument(json.toObject()));
        else if (json.isArray())
            text = indented(QJsonDocument(json.toArray()));
        else
            text = json.toString();
        break;
    }
    case QMetaType::QJsonObject:
        text = indented(QJsonDocument(value.toJsonObject()));
        break;
    case QMetaType::QJsonArray:
        text = indented(QJsonDocument(value.toJsonArray()));
        break;
    case QMetaType::QStringList:
        text = QStringLiteral("QStringList(") + value.toStringList().join(QStringLiteral("; ")) + QLatin1Char(')');
        break;
    case QMetaType::QRect: {
        const QRect rect = value.toRect();
        text = QStringLiteral("QRect(%1, %2, %3, %4)").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
        break;
    }
    case QMetaType::QSize: {
        const QSize size = value.toSize();
        text = QStringLiteral("QSize(%1, %2)").arg(size.width()).arg(size.height());
        break;
    }
    case QMetaType::QPoint: {
        const QPoint point = value.toPoint();
        text = QStringLiteral("QPoint(%1, %2)").arg(point.x()).arg(point.y());
        break;
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        // Printing stops at the first NUL byte: the five bytes "ab\0cd" show as "ab".
        const int end = bytes.indexOf('\0');
        text = QString::fromUtf8(end < 0 ? bytes : bytes.left(end));
        break;
    }
    default:
        text = value.toString();
        break;
    }
    writeOut(text);
}

void PRINTLN(const QVariant &value)
{
    PRINT(value);
    writeOut(QStringLiteral("\n"));
    // Standard output to a pipe or file is block-buffered, so without this a line could stay
    // unseen for long.
    fflush(stdout);
}
