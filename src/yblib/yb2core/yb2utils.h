#ifndef YB2UTILS_H
#define YB2UTILS_H

#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <mutex>

// Forgiving readers of loosely typed JSON values and text: configuration files,
// request parameters and command output all go through these, so a value of an
// unexpected kind reads as empty, 0 or false and never throws.
QString toString(const QJsonValue &value);
int toInt(const QJsonValue &value);
bool toBool(const QString &text);
bool isTrue(const QString &text);
bool isTrue(const QJsonValue &value);
bool toBool(const QJsonValue &value);
QStringList toStrings(const QJsonValue &value, bool skipBlank);
// Splits the first field off a separated line; runs of the separator count as one,
// so repeated calls walk a line such as dpkg's "ii  pkg  1.0" field by field.
QString takeFirstString(QString &text, const QString &separator);
QList<int> toSortList(const QJsonArray &array);

// Console trace on standard output. A caller that may run beside other threads
// holds PRINTMUTEX() for the whole statement (position, name, value) so that
// lines never interleave; YB2TRACE does exactly that.
std::mutex &PRINTMUTEX();
void PRINTPOS(const char *file, int line, const char *function);
void PRINTNAME(const QVariant &name);
void PRINT(const QVariant &value);
void PRINTLN(const QVariant &value);

#define YB2TRACE(name, value)                                   \
    do {                                                        \
        std::lock_guard<std::mutex> yb2TraceLock(PRINTMUTEX()); \
        PRINTPOS(__FILE__, __LINE__, __func__);                 \
        PRINTNAME(name);                                        \
        PRINTLN(value);                                         \
    } while (false)

#endif
