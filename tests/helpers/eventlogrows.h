#ifndef EVENTLOGROWS_H
#define EVENTLOGROWS_H

#include <QJsonObject>
#include <QList>
#include <QJsonDocument>
#include <QString>

#include <ostream>

// The rows of an event-log database in the order they were inserted, read over a
// read-only connection; keys are the lower-case column names and NULL columns
// are left out. Empty when the file cannot be read.
QList<QJsonObject> eventLogRows(const QString &dbFile, const QString &table = QStringLiteral("KEVALOG"));

// The row without its "eventtime", after checking that it has the form
// YYYY-MM-DD HH:MM:SS.
QJsonObject withoutEventTime(QJsonObject row);

// Lets a failed comparison of rows print them readably.
inline void PrintTo(const QJsonObject &object, std::ostream *out)
{
    *out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

#endif
