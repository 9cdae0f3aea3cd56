#ifndef QTPRINT_H
#define QTPRINT_H

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <ostream>
#include <string>

// Readable failure messages: gtest would otherwise dump Qt values as raw bytes.
// gtest finds these by argument-dependent lookup, which for Qt's classes (not in
// a namespace) means the global namespace; include this before the first use.

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QByteArray &bytes, std::ostream *os)
{
    const int shown = 300;
    *os << '"' << bytes.left(shown).toStdString() << (bytes.size() > shown ? "...\"" : "\"");
}

inline void PrintTo(const QJsonObject &object, std::ostream *os)
{
    *os << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

inline void PrintTo(const QDateTime &moment, std::ostream *os)
{
    *os << (moment.isValid() ? moment.toString(Qt::ISODateWithMs).toStdString() : std::string("(null)"));
}

#endif
