/*
 * Pins down the lenient conversions from JSON values and text to strings, numbers, truth values
 * and lists, the field splitter, and the trace macros. The conversions are driven by tables of
 * input and expected result, with a SCOPED_TRACE naming the row that failed. The trace macros
 * write to standard output, so their tests capture that stream and compare the bytes.
 */
#include "yb2core/yb2utils.h"

#include "helpers/capturestdout.h"
#include "helpers/qtprint.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPoint>
#include <QRect>
#include <QRegularExpression>
#include <QSize>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

TEST(Yb2Utils, ToStringOfJsonValue)
{
    // Whole numbers within int range print without decimals, and other numbers get six. The rows
    // on both sides of 2147483647 hold that border. Booleans, null and containers have no text
    // form here and give an empty string.
    const struct {
        QJsonValue value;
        QString expected;
    } cases[] = {
        {QJsonValue(3.0), "3"},
        {QJsonValue(-12), "-12"},
        {QJsonValue(0), "0"},
        {QJsonValue(2147483647.0), "2147483647"},
        {QJsonValue(-2147483648.0), "-2147483648"},
        // Integral but beyond int range: not printed as an integer.
        {QJsonValue(2147483648.0), "2147483648.000000"},
        {QJsonValue(10000000000.0), "10000000000.000000"},
        {QJsonValue(2.5), "2.500000"},
        {QJsonValue(-0.5), "-0.500000"},
        {QJsonValue(QStringLiteral("abc")), "abc"},
        {QJsonValue(QStringLiteral("")), ""},
        {QJsonValue(true), ""},
        {QJsonValue(false), ""},
        {QJsonValue(QJsonValue::Null), ""},
        {QJsonValue(QJsonArray{1, 2}), ""},
        {QJsonValue(QJsonObject{{"a", 1}}), ""},
        {QJsonValue(QJsonValue::Undefined), ""},
    };
    for (const auto &c : cases) {
        // A JSON document holds an array or object at its top level, so the bare value is wrapped
        // in an array to be printable.
        SCOPED_TRACE(QJsonDocument(QJsonArray{c.value}).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(toString(c.value), c.expected);
    }
}

TEST(Yb2Utils, ToIntOfJsonValue)
{
    // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Text is tried as decimal
    // first and as hexadecimal only when that fails: "12" stays 12 rather than 18, while "1e3"
    // becomes 256 + 224 + 3 = 483. Infinities end at the int limits.
    const struct {
        QJsonValue value;
        int expected;
    } cases[] = {
        {QJsonValue(2.9), 2},
        {QJsonValue(-2.9), -2},
        {QJsonValue(7), 7},
        {QJsonValue(true), 1},
        {QJsonValue(false), 0},
        {QJsonValue(QStringLiteral("12")), 12},
        {QJsonValue(QStringLiteral("-12")), -12},
        {QJsonValue(QStringLiteral("ff")), 255},
        // Not decimal, so it is read as the hexadecimal number 0x1e3.
        {QJsonValue(QStringLiteral("1e3")), 483},
        {QJsonValue(QStringLiteral("x")), 0},
        {QJsonValue(QStringLiteral("")), 0},
        {QJsonValue(QJsonValue::Null), 0},
        {QJsonValue(QJsonArray{5}), 0},
        {QJsonValue(QJsonObject{{"a", 5}}), 0},
        {QJsonValue(QJsonValue::Undefined), 0},
        // Converting NaN to int is undefined behaviour; the sanitizers catch it.
        {QJsonValue(std::numeric_limits<double>::quiet_NaN()), 0},
        {QJsonValue(std::numeric_limits<double>::infinity()), 2147483647},
        {QJsonValue(-std::numeric_limits<double>::infinity()), -2147483647 - 1},
    };
    for (const auto &c : cases) {
        // JSON has no NaN or infinity, so those rows show up as null in the trace.
        SCOPED_TRACE(QJsonDocument(QJsonArray{c.value}).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(toInt(c.value), c.expected);
    }
}

TEST(Yb2Utils, TruthOfText)
{
    // Text is true when it is a whole number above zero or one of a few words in either case.
    // Nothing is trimmed, so " yes" is false, and neither "on" nor a fraction such as "3.5"
    // counts.
    const struct {
        const char *text;
        bool expected;
    } cases[] = {
        {"1", true},    {"7", true},     {"007", true},  {"2", true},
        {"true", true}, {"TRUE", true},  {"Yes", true},  {"OK", true},
        {"y", true},    {"T", true},     {"0", false},   {"-1", false},
        {"no", false},  {"false", false}, {"on", false}, {"3.5", false},
        {"", false},    {" yes", false}, {"off", false}, {"yess", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("text: \"") + c.text + "\"");
        const QString text = QString::fromLatin1(c.text);
        EXPECT_EQ(toBool(text), c.expected);
        // The two functions must agree on text, and the next test asks the same for JSON values.
        EXPECT_EQ(isTrue(text), c.expected);
    }
}

TEST(Yb2Utils, TruthOfJsonValue)
{
    // Numbers are true when above zero, which makes 0.1 true although toInt would cut it to 0, and
    // -1 false. Strings follow the text rules, and containers are false whatever they hold.
    const struct {
        QJsonValue value;
        bool expected;
    } cases[] = {
        {QJsonValue(true), true},
        {QJsonValue(false), false},
        {QJsonValue(0.1), true},
        {QJsonValue(3), true},
        {QJsonValue(0), false},
        {QJsonValue(-1), false},
        {QJsonValue(QStringLiteral("yes")), true},
        {QJsonValue(QStringLiteral("5")), true},
        {QJsonValue(QStringLiteral("0")), false},
        {QJsonValue(QStringLiteral("nope")), false},
        {QJsonValue(QJsonValue::Null), false},
        {QJsonValue(QJsonArray{true}), false},
        {QJsonValue(QJsonObject{{"a", true}}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QJsonDocument(QJsonArray{c.value}).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(isTrue(c.value), c.expected);
        EXPECT_EQ(toBool(c.value), c.expected);
    }
}

TEST(Yb2Utils, ToStrings)
{
    // The elements are converted as by toString, so true becomes an empty string. Without skipping
    // all three entries survive; with skipping the space and the empty text both count as blank
    // and only "5" is left.
    const QJsonValue mixed(QJsonArray{QStringLiteral(" "), 5, true});
    EXPECT_EQ(toStrings(mixed, false), (QStringList{" ", "5", ""}));
    EXPECT_EQ(toStrings(mixed, true), QStringList{"5"});

    // Blank-skipping looks at the trimmed text but keeps the original.
    EXPECT_EQ(toStrings(QJsonValue(QJsonArray{QStringLiteral(" a ")}), true), QStringList{" a "});

    // A value that is not an array gives an empty list; a lone string is not turned into a list of
    // one.
    for (const QJsonValue &notArray : {QJsonValue(QStringLiteral("a")), QJsonValue(1),
                                       QJsonValue(QJsonObject{{"a", "b"}}), QJsonValue()}) {
        SCOPED_TRACE(QJsonDocument(QJsonArray{notArray}).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_TRUE(toStrings(notArray, false).isEmpty());
        EXPECT_TRUE(toStrings(notArray, true).isEmpty());
    }
}

TEST(Yb2Utils, TakeFirstStringWalksFields)
{
    // Separators before a field and the whole run after it are dropped, so empty fields do not
    // appear. From "  ii  pkg  1.0 " the first call takes "ii" and leaves "pkg  1.0 "; separators
    // further on stay until their turn.
    const struct {
        const char *line;
        const char *separator;
        std::vector<std::pair<const char *, const char *>> steps; // field, remaining text
    } cases[] = {
        {"  ii  pkg  1.0 ", " ", {{"ii", "pkg  1.0 "}, {"pkg", "1.0 "}, {"1.0", ""}}},
        {"::root:x::0", ":", {{"root", "x::0"}, {"x", "0"}, {"0", ""}}},
        {"", " ", {{"", ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("line: \"") + c.line + "\" separator: \"" + c.separator + "\"");
        // The function shortens this string in place, so each step starts from what the one before
        // left over.
        QString text = QString::fromLatin1(c.line);
        for (const auto &step : c.steps) {
            EXPECT_EQ(takeFirstString(text, QString::fromLatin1(c.separator)), QString::fromLatin1(step.first));
            EXPECT_EQ(text, QString::fromLatin1(step.second));
        }
    }
}

// A separator of several characters is taken off whole, never one character at a time.
TEST(Yb2Utils, TakeFirstStringWithLongerSeparator)
{
    QString text = QStringLiteral(", , a, , b, ");
    EXPECT_EQ(takeFirstString(text, QStringLiteral(", ")), QStringLiteral("a"));
    // Two separators are dropped ahead of "a" and two behind it, which leaves "b, " with its own
    // separator still in place.
    EXPECT_EQ(text, QStringLiteral("b, "));
    EXPECT_EQ(takeFirstString(text, QStringLiteral(", ")), QStringLiteral("b"));
    EXPECT_TRUE(text.isEmpty());

    // A text that is nothing but the separator gives an empty field and is used up whole, the "4"
    // included.
    text = QStringLiteral("\n4");
    EXPECT_EQ(takeFirstString(text, QStringLiteral("\n4")), QString());
    EXPECT_TRUE(text.isEmpty());
}

TEST(Yb2Utils, TakeFirstStringWithEmptySeparatorTakesEverything)
{
    // With nothing to split at, the text comes back whole, outer spaces included, and the source
    // is emptied.
    QString text = QStringLiteral(" a b ");
    EXPECT_EQ(takeFirstString(text, QString()), QStringLiteral(" a b "));
    EXPECT_TRUE(text.isEmpty());
}

TEST(Yb2Utils, ToSortList)
{
    // Strings are converted to numbers before sorting, and duplicates stay: "1" and 1 give two
    // entries.
    EXPECT_EQ(toSortList(QJsonArray{3, QStringLiteral("1"), 2, 1}), (QList<int>{1, 1, 2, 3}));
    EXPECT_TRUE(toSortList(QJsonArray()).isEmpty());
}

TEST(Yb2Utils, PrintNameMarksMissingName)
{
    // The name is followed by " = " and no line break, so that a value can be printed behind it on
    // the same line.
    EXPECT_EQ(captureStdout([] { PRINTNAME(QString()); }), QByteArray("~~ ~~ ~~"));
    EXPECT_EQ(captureStdout([] { PRINTNAME(QStringLiteral("x")); }), QByteArray("x = "));
}

TEST(Yb2Utils, PrintPosShowsTimeBaseNameLineAndFunction)
{
    // Both kinds of slash end a directory part, and a path without either is its own base name.
    const struct {
        const char *file;
        const char *baseName;
    } cases[] = {
        {"/a/b/c/file.cpp", "file.cpp"},
        {"a\\b\\win.cpp", "win.cpp"},
        {"plain.cpp", "plain.cpp"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const QString written = QString::fromLocal8Bit(captureStdout([&] { PRINTPOS(c.file, 12, "fn"); }));
        // The clock time differs on every run, so only its digit layout is matched. The base name
        // is escaped because its dot would otherwise match any character, and anchoring rejects
        // extra output before or after.
        const QRegularExpression pattern(
            QRegularExpression::anchoredPattern(QStringLiteral(R"(>>-->\d\d:\d\d:\d\d\.\d\d\d )")
                                                + QRegularExpression::escape(QString::fromLatin1(c.baseName))
                                                + QStringLiteral("#12 => fn: ")));
        EXPECT_TRUE(pattern.match(written).hasMatch()) << written.toStdString();
    }
}

TEST(Yb2Utils, PrintFormatsEachKind)
{
    const QJsonObject object{{"a", 1}, {"b", QJsonArray{true, "x"}}};
    // Each row is printed twice, and PRINTLN must write the same bytes as PRINT plus one line
    // break. The indented JSON object already ends in a line break of its own, so there PRINTLN
    // ends with two. A JSON number prints nothing, as opposed to a plain int or a JSON string.
    const struct {
        const char *label;
        QVariant value;
        QByteArray expected;
    } cases[] = {
        {"bool true", QVariant(true), "true"},
        {"bool false", QVariant(false), "false"},
        {"json object", QVariant(object), QJsonDocument(object).toJson(QJsonDocument::Indented)},
        {"json number", QVariant(QJsonValue(3)), ""},
        {"json string", QVariant(QJsonValue(QStringLiteral("s"))), "s"},
        {"string list", QVariant(QStringList{"a", "b"}), "QStringList(a; b)"},
        {"rect", QVariant(QRect(1, 2, 3, 4)), "QRect(1, 2, 3, 4)"},
        {"size", QVariant(QSize(5, 6)), "QSize(5, 6)"},
        {"point", QVariant(QPoint(7, 8)), "QPoint(7, 8)"},
        // Byte arrays are C strings to the trace: output stops at the first NUL.
        {"bytes with nul", QVariant(QByteArray("ab\0cd", 5)), "ab"},
        {"int", QVariant(42), "42"},
        {"string", QVariant(QStringLiteral("hello")), "hello"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(captureStdout([&] { PRINT(c.value); }), c.expected);
        EXPECT_EQ(captureStdout([&] { PRINTLN(c.value); }), c.expected + '\n');
    }
}

TEST(Yb2Utils, TraceMacroWritesOneLine)
{
    const QByteArray written = captureStdout([] { YB2TRACE(QStringLiteral("count"), 3); });
    // The position part holds a time and a line number that change, so only its fixed marks are
    // checked, while the end of the line is compared exactly.
    EXPECT_TRUE(written.startsWith(">>-->"));
    EXPECT_TRUE(written.contains(" => "));
    EXPECT_TRUE(written.endsWith(": count = 3\n")) << written.toStdString();
    // Together with the ending checked above, this rules out a line break inside the trace.
    EXPECT_EQ(written.count('\n'), 1);
}
