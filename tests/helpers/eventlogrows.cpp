/*
 * Reads a whole table into JSON rows, and takes the time stamp out of a row once its form is
 * checked.
 */
#include "eventlogrows.h"

#include "yb2core/yb2dbsqlite.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

QList<QJsonObject> eventLogRows(const QString &dbFile, const QString &table)
{
    QList<QJsonObject> rows;
    YB2DBSqlite database;
    if (!database.openReadOnly(dbFile))
        return rows;
    int changes = 0;
    int lastRowId = 0;
    // SQLite promises no row order without ORDER BY.
    database.exec(changes, lastRowId, rows, QStringLiteral("SELECT * FROM %1 ORDER BY rowid;").arg(table),
                  QJsonObject());
    database.close();
    return rows;
}

QJsonObject withoutEventTime(QJsonObject row)
{
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
    // A mismatch, or a missing column read as an empty string, fails the test but still returns
    // the row.
    EXPECT_TRUE(stamp.match(row.value(QStringLiteral("eventtime")).toString()).hasMatch())
        << row.value(QStringLiteral("eventtime")).toString().toStdString();
    row.remove(QStringLiteral("eventtime"));
    return row;
}
