#include "yb2dbsqlite.h"

#include "yb2safepath.h"
#include "yb2utils.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QReadLocker>
#include <QTextStream>
#include <QWriteLocker>

#include <sqlite3.h>

#include <climits>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

// A connection that finds the database locked by another one (the service writing
// while a command-line reader reads) waits this long before it gives up.
constexpr int BusyTimeoutMs = 10000;

QJsonObject builtinStatements()
{
    const QJsonObject key{{"key", "string"}};
    const QJsonObject keyAndValue{{"key", "string"}, {"value", "string"}};
    const auto record = [](const char *text, const QJsonObject &params) {
        return QJsonObject{{"text", text}, {"params", params}};
    };
    return QJsonObject{
        {"configure_alload",
         record("SELECT CFG_Key AS key, CFG_Value AS value FROM SYS_Configure ORDER BY CFG_Key;", key)},
        {"configure_get", record("SELECT CFG_Value AS value FROM SYS_Configure WHERE CFG_Key = :key LIMIT 1;", key)},
        {"configure_change",
         record("UPDATE SYS_Configure SET CFG_Value = :value WHERE cfg_key = :key;", keyAndValue)},
        {"configure_append",
         record("INSERT INTO SYS_Configure( CFG_Key, CFG_Value)VALUES( :key, :value);", keyAndValue)},
    };
}

bool readTextFile(QString const& path, QString& text)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    text = stream.readAll().trimmed();
    return true;
}

// The mode is set only on a directory made here: one that already exists, such as
// a sticky /tmp or a directory shared with other programs, is not ours to change.
// The explicit chmod lets readers of other users in whatever the umask.
void makeDatabaseDirectory(QString const& directory)
{
    if (QFileInfo::exists(directory))
        return;
    QDir().mkpath(QFileInfo(directory).absolutePath());
    const QByteArray name = QFile::encodeName(directory);
    if (::mkdir(name.constData(), 0755) == 0)
        ::chmod(name.constData(), 0755);
}

void removeDatabaseFile(QString const& path)
{
    QFile::remove(path);
    QFile::remove(path + QStringLiteral("-journal"));
}

// A process that died while it made the file leaves it without a single table
// once SQLite has rolled back what it had begun; such a file is made as a new one
// is. A file that cannot be read as a database is left to fail where it is used.
bool withoutSchema(sqlite3* db)
{
    sqlite3_stmt* statement = nullptr;
    bool empty = false;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master;", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        empty = sqlite3_column_int(statement, 0) == 0;
    sqlite3_finalize(statement);
    return empty;
}

using StatementHandle = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Texts run again and again (the event log's insert, its transactions) keep
// their compiled statement: compiling costs more than running them. Any text
// could come through exec(), so only this many are kept.
constexpr int MaxPrepared = 32;

bool fitsInt32(double number)
{
    return number >= INT_MIN && number <= INT_MAX && number == static_cast<double>(static_cast<int>(number));
}

// Strings are bound without a copy: SQLite reads them in place until the
// bindings are cleared, so `boundText` must outlive the run of the statement.
void bindParameters(sqlite3_stmt* handle, QJsonObject const& params, std::vector<QByteArray>& boundText)
{
    const int count = sqlite3_bind_parameter_count(handle);
    boundText.reserve(static_cast<size_t>(count));
    for (int index = 1; index <= count; ++index) {
        const char* placeholder = sqlite3_bind_parameter_name(handle, index);
        // A bare "?" has no name to look a value up by, so it stays NULL.
        if (!placeholder)
            continue;
        const QJsonValue value = params.value(QString::fromUtf8(placeholder + 1));
        if (value.isDouble()) {
            const double number = value.toDouble();
            if (fitsInt32(number))
                sqlite3_bind_int64(handle, index, static_cast<sqlite3_int64>(number));
            else
                sqlite3_bind_double(handle, index, number);
        } else if (value.isString()) {
            boundText.push_back(value.toString().toUtf8());
            QByteArray const& bytes = boundText.back();
            sqlite3_bind_text(handle, index, bytes.constData(), bytes.size(), SQLITE_STATIC);
        }
    }
}

QJsonObject currentRow(sqlite3_stmt* handle)
{
    QJsonObject row;
    const int columns = sqlite3_column_count(handle);
    for (int column = 0; column < columns; ++column) {
        const QString name = QString::fromUtf8(sqlite3_column_name(handle, column)).toLower();
        switch (sqlite3_column_type(handle, column)) {
        case SQLITE_INTEGER:
            row.insert(name, sqlite3_column_int(handle, column));
            break;
        case SQLITE_FLOAT:
            row.insert(name, sqlite3_column_double(handle, column));
            break;
        case SQLITE_TEXT: {
            // The text pointer first: asking for the size first may convert the value.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, column));
            row.insert(name, QString::fromUtf8(text, sqlite3_column_bytes(handle, column)));
            break;
        }
        default:
            // NULL and BLOB values have no JSON form, so their columns are left out.
            break;
        }
    }
    return row;
}

enum class Outcome { Nothing, Completed, PrepareFailed, StepFailed };

// Binds the parameters, runs the statement to its end and leaves it reset with
// no bindings, ready to run again. Rows are appended and set `gotRow`.
Outcome runStatement(sqlite3* db, sqlite3_stmt* handle, QJsonObject const& params, QList<QJsonObject>& rows,
                     bool& gotRow, QString& error)
{
    std::vector<QByteArray> boundText;
    bindParameters(handle, params, boundText);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(handle)) == SQLITE_ROW) {
        rows.append(currentRow(handle));
        gotRow = true;
    }
    Outcome outcome = Outcome::Completed;
    if (step != SQLITE_DONE) {
        error = QString::fromUtf8(sqlite3_errmsg(db));
        outcome = Outcome::StepFailed;
    }
    sqlite3_reset(handle);
    sqlite3_clear_bindings(handle);
    return outcome;
}

// Runs the first statement of `remaining`, which keeps the text after it; on a
// failure `error` gets the connection's message. Nothing is run when only white
// space or comments are left. The compiled statement goes to `keep` if given.
Outcome runFirst(sqlite3* db, QByteArray& remaining, QJsonObject const& params, QList<QJsonObject>& rows,
                 bool& gotRow, QString& error, StatementHandle* keep = nullptr)
{
    sqlite3_stmt* handle = nullptr;
    const char* tail = nullptr;
    const int prepared = sqlite3_prepare_v2(db, remaining.constData(), remaining.size(), &handle, &tail);
    StatementHandle statement(handle, &sqlite3_finalize);
    if (prepared != SQLITE_OK) {
        error = QString::fromUtf8(sqlite3_errmsg(db));
        return Outcome::PrepareFailed;
    }
    const int consumed = static_cast<int>(tail - remaining.constData());
    // SQLite reads no further than a NUL byte: when nothing before it was taken,
    // nothing after it ever will be, and preparing the same text again would never end.
    remaining = (statement || consumed > 0) ? remaining.mid(consumed).trimmed() : QByteArray();
    if (!statement)
        return Outcome::Nothing;

    const Outcome outcome = runStatement(db, statement.get(), params, rows, gotRow, error);
    if (keep)
        *keep = std::move(statement);
    return outcome;
}

} // namespace

void YB2DBSqlite::close()
{
    // SQLite keeps a connection open as long as one of its statements lives.
    for (sqlite3_stmt* statement : qAsConst(m_prepared))
        sqlite3_finalize(statement);
    m_prepared.clear();
    if (m_db) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

bool YB2DBSqlite::openConnection(QString const& path, int flags)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, flags, nullptr) != SQLITE_OK) {
        // A failed open still hands out a handle (null only when memory ran out).
        m_lastError = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, BusyTimeoutMs);
    m_db = db;
    return true;
}

bool YB2DBSqlite::open(QString const& path, bool* created)
{
    close();
    const QFileInfo info(path);
    const bool existed = info.exists();
    if (!existed)
        makeDatabaseDirectory(info.absolutePath());
    // SQLite keeps its journal beside the database, in the same directory, so the
    // check of that directory covers the journal too.
    if (!YB2SafePath::mayWrite(path, &m_lastError))
        return false;
    if (!openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW))
        return false;
    if (existed && !withoutSchema(m_db))
        return true;

    // A new file is made whole or removed again: the next open would take any
    // file it finds, however incomplete, as a finished database. Two connections
    // may find the file new at once: the write lock taken first lets only one of
    // them run the script, and the other then finds its tables.
    if (m_creatorSql.isEmpty()) {
        m_lastError = QStringLiteral("No SQL to create the database with");
        YB2TRACE(QStringLiteral("error"), m_lastError);
    } else if (!execStrict(QStringLiteral("BEGIN IMMEDIATE"))) {
        // The file is another connection's to finish.
        close();
        return false;
    } else if (!withoutSchema(m_db)) {
        execStrict(QStringLiteral("COMMIT"));
        return true;
    } else if (execStrict(m_creatorSql) && execStrict(QStringLiteral("COMMIT"))) {
        if (created)
            *created = true;
        return true;
    } else {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    close();
    removeDatabaseFile(path);
    return false;
}

bool YB2DBSqlite::openReadOnly(QString const& path)
{
    close();
    return openConnection(path, SQLITE_OPEN_READONLY);
}

bool YB2DBSqlite::isOpen() const
{
    return m_db != nullptr;
}

QString YB2DBSqlite::lastError() const
{
    return m_lastError;
}

void YB2DBSqlite::loadSqlCreator(QString const& path)
{
    QString text;
    if (readTextFile(path, text))
        m_creatorSql = text;
}

QStringList YB2DBSqlite::delSqlComments(QString const& text)
{
    QStringList lines;
    for (const QString& piece : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const int comment = piece.indexOf(QLatin1String("--"));
        lines.append((comment < 0 ? piece : piece.left(comment)).trimmed());
    }
    return lines;
}

bool YB2DBSqlite::loadSqlEngine(QString const& source)
{
    if (source.isEmpty())
        return false;
    QString content;
    if (!readTextFile(source, content))
        content = source;

    QJsonObject table = builtinStatements();
    QString name;
    QString text;
    QJsonObject params;
    bool declaring = false;
    const auto insert = [&](QString const& statementText) {
        if (!name.isEmpty() && !text.isEmpty())
            table.insert(name, QJsonObject{{"id", name}, {"text", statementText}, {"params", params}});
    };

    for (const QString& line : delSqlComments(content)) {
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1String("SQL:"), Qt::CaseInsensitive)) {
            insert(QString(text).replace(QLatin1Char('@'), QLatin1Char(':')));
            name = line.mid(4).trimmed().toLower();
            text.clear();
            params = QJsonObject();
            declaring = false;
        } else if (line.startsWith(QLatin1String("Params:"), Qt::CaseInsensitive)) {
            declaring = true;
        } else if (name.isEmpty()) {
            continue;
        } else if (!declaring) {
            text += line + QLatin1Char('\n');
        } else {
            const int space = line.indexOf(QLatin1Char(' '));
            QString parameter = space > 0 ? line.left(space) : line;
            QString type = QStringLiteral("string");
            if (space > 0) {
                const QString rest = line.mid(space + 1).trimmed();
                const int end = rest.indexOf(QLatin1Char(' '));
                type = end < 0 ? rest : rest.left(end);
            }
            if (parameter.startsWith(QLatin1Char(':')) || parameter.startsWith(QLatin1Char('@')))
                parameter.remove(0, 1);
            params.insert(parameter, type.toLower());
        }
    }
    // Only a statement closed by a following "SQL:" line has "@" rewritten; the
    // last one is stored as written.
    insert(text);

    QWriteLocker locker(&m_lock);
    m_statements = table;
    return true;
}

QJsonObject YB2DBSqlite::statement(QString const& name) const
{
    QReadLocker locker(&m_lock);
    return m_statements.value(name).toObject();
}

// Lenient on purpose: the text succeeds once any of its statements completed or
// returned a row, and only a statement that cannot be prepared stops the rest.
bool YB2DBSqlite::exec(int& changes, int& lastRowId, QList<QJsonObject>& rows, QString const& sql,
                       QJsonObject const& params)
{
    changes = 0;
    lastRowId = 0;
    QByteArray remaining = sql.toUtf8().trimmed();
    if (remaining.isEmpty())
        return false;
    if (!m_db) {
        m_lastError = QStringLiteral("database is not open");
        return false;
    }

    bool result = false;
    const auto recordOutcome = [this, &result, &changes, &lastRowId](Outcome outcome) {
        if (outcome == Outcome::Completed || (outcome == Outcome::StepFailed && result)) {
            result = true;
            changes = sqlite3_changes(m_db);
            lastRowId = static_cast<int>(sqlite3_last_insert_rowid(m_db));
        }
    };
    const auto cached = m_prepared.constFind(remaining);
    if (cached != m_prepared.constEnd()) {
        recordOutcome(runStatement(m_db, cached.value(), params, rows, result, m_lastError));
        return result;
    }

    const QByteArray text = remaining;
    bool first = true;
    while (!remaining.isEmpty()) {
        StatementHandle kept(nullptr, &sqlite3_finalize);
        const Outcome outcome = runFirst(m_db, remaining, params, rows, result, m_lastError, first ? &kept : nullptr);
        // A text of one statement; the statements of a longer text are run once.
        if (first && kept && remaining.isEmpty() && m_prepared.size() < MaxPrepared)
            m_prepared.insert(text, kept.release());
        first = false;
        if (outcome == Outcome::PrepareFailed)
            break;
        recordOutcome(outcome);
    }
    return result;
}

bool YB2DBSqlite::exec(int& changes, int& lastRowId, QString const& sql, QJsonObject const& params)
{
    QList<QJsonObject> rows;
    return exec(changes, lastRowId, rows, sql, params);
}

// Every statement must complete: a creator script that ran only in part would
// leave a database that looks finished to the next open.
bool YB2DBSqlite::execStrict(QString const& sql)
{
    QByteArray remaining = sql.toUtf8().trimmed();
    QList<QJsonObject> rows;
    bool gotRow = false;
    while (!remaining.isEmpty()) {
        const Outcome outcome = runFirst(m_db, remaining, QJsonObject(), rows, gotRow, m_lastError);
        if (outcome == Outcome::PrepareFailed || outcome == Outcome::StepFailed)
            return false;
    }
    return true;
}

bool YB2DBSqlite::call(int& changes, int& lastRowId, QList<QJsonObject>& rows, QString const& name,
                       QJsonObject const& params)
{
    const QJsonObject record = statement(name);
    if (record.isEmpty()) {
        m_lastError = QStringLiteral("sqlid not found: ") + name;
        return false;
    }
    return exec(changes, lastRowId, rows, record.value(QStringLiteral("text")).toString(), params);
}

bool YB2DBSqlite::call(int& changes, int& lastRowId, QString const& name, QJsonObject const& params)
{
    QList<QJsonObject> rows;
    return call(changes, lastRowId, rows, name, params);
}
