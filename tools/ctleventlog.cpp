/*
 * Prints the newest rows of the event log, as text lines or as one JSON array. run gets the
 * database path from the command line, queries it with the row limit, puts the rows in order of
 * age and writes them out. A database that does not exist counts as an empty log, while a failed
 * open or query ends with an error status.
 */
#include "ctleventlog.h"

#include "yb2core/yb2dbsqlite.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace {

// "desc" is an SQL keyword, hence the quotes. A column that is NULL is left out
// of its row.
const QString NewestEvents = QStringLiteral(
    "SELECT EVENTTIME AS time, EVENTLEVEL AS level, EVENTDES AS \"desc\", APPNAME AS app, USERNAME AS userid, "
    "IPADDR AS ipaddr, DEVICENAME AS device FROM KEVALOG ORDER BY rowid DESC LIMIT :limit;");

} // namespace

// The command line is kept by reference and the streams as plain pointers, so they must outlive
// this object. It does not close the streams.
CtlEventLog::CtlEventLog(const CtlCommandLine &commandLine, FILE *out, FILE *err)
    : m_commandLine(commandLine)
    , m_out(out)
    , m_err(err)
{
}

QString CtlEventLog::eventLine(const QJsonObject &event)
{
    // leftJustified pads short values but does not cut long ones: a level of "Error" gets six
    // blanks to reach 11, while a longer one pushes the description to the right.
    QString line = event.value(QStringLiteral("time")).toString().leftJustified(19) + QStringLiteral("  ")
        + event.value(QStringLiteral("level")).toString().leftJustified(11) + QStringLiteral("  ")
        + event.value(QStringLiteral("desc")).toString();
    const QString app = event.value(QStringLiteral("app")).toString();
    if (!app.isEmpty())
        line += QStringLiteral("  [") + app + QLatin1Char(']');
    return line;
}

int CtlEventLog::run()
{
    QString error;
    const QString file = ctlEventLogFile(m_commandLine, &error);
    if (file.isEmpty()) {
        fprintf(m_err, "sysrenewctl: %s\n", qUtf8Printable(error));
        return ExitUsage;
    }

    QList<QJsonObject> rows;
    // The service creates the database with its first event.
    if (QFileInfo::exists(file)) {
        YB2DBSqlite database;
        if (!database.openReadOnly(file)) {
            fprintf(m_err, "sysrenewctl: cannot open the event log %s: %s\n", qUtf8Printable(file),
                    qUtf8Printable(database.lastError()));
            return ExitCommandError;
        }
        int changes = 0;
        int lastRowId = 0;
        const bool read = database.exec(changes, lastRowId, rows, NewestEvents,
                                        QJsonObject{{QStringLiteral("limit"), m_commandLine.limit}});
        if (!read) {
            fprintf(m_err, "sysrenewctl: cannot read the event log %s: %s\n", qUtf8Printable(file),
                    qUtf8Printable(database.lastError()));
            database.close();
            return ExitCommandError;
        }
        database.close();
        // The query sorts newest first so that LIMIT keeps the latest rows; the listing wants them
        // oldest first. With a limit of 3, rows 9, 8, 7 become 7, 8, 9.
        std::reverse(rows.begin(), rows.end());
    }

    // Handled before the check for no rows, so an empty log still gives a JSON reader a valid
    // "[]".
    if (m_commandLine.json) {
        QJsonArray events;
        for (const QJsonObject &row : rows)
            events.append(row);
        fputs((QJsonDocument(events).toJson(QJsonDocument::Compact) + '\n').constData(), m_out);
        return ExitOk;
    }
    if (rows.isEmpty()) {
        fputs("No events recorded yet.\n", m_out);
        return ExitOk;
    }
    for (const QJsonObject &row : rows)
        fprintf(m_out, "%s\n", qUtf8Printable(eventLine(row)));
    return ExitOk;
}
