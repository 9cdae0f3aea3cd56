#ifndef EVENTLOGROWS_H
#define EVENTLOGROWS_H

#include "qtprint.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// The rows of an event-log database in the order they were inserted, read over a
// read-only connection; keys are the lower-case column names and NULL columns
// are left out. Empty when the file cannot be read.
QList<QJsonObject> eventLogRows(const QString &dbFile, const QString &table = QStringLiteral("KEVALOG"));

// The row without its "eventtime", after checking that it has the form
// YYYY-MM-DD HH:MM:SS.
QJsonObject withoutEventTime(QJsonObject row);

#endif
