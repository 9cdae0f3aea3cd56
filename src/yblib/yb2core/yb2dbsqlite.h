#ifndef YB2DBSQLITE_H
#define YB2DBSQLITE_H

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

struct sqlite3;
struct sqlite3_stmt;

// One SQLite connection with a table of named statements. Statements are run by
// name (call) or by text (exec), their placeholders bound by name from a JSON
// object, and result rows come back as JSON objects keyed by lower-case column
// name. A new database file is made from the creator script, whole or not at all.
//
// The statement table may be replaced by one thread while others look statements
// up; the connection itself is used by one thread at a time. The owner calls
// close() before destruction: the destructor does not close the connection.
class YB2DBSqlite
{
public:
    YB2DBSqlite() = default;
    ~YB2DBSqlite() = default;
    YB2DBSqlite(YB2DBSqlite const&) = delete;
    YB2DBSqlite& operator=(YB2DBSqlite const&) = delete;

    void close();
    // Opens the database, creating the file (and its directory) from the creator
    // script when it does not exist yet or holds no table at all, as a creation
    // cut short leaves it; *created becomes true only in those cases.
    bool open(QString const& path, bool* created = nullptr);
    // For readers beside a writing process: never creates anything.
    bool openReadOnly(QString const& path);
    bool isOpen() const;
    QString lastError() const;

    void loadSqlCreator(QString const& path);
    // The source is a statement file or, when no such file can be read, the
    // statement text itself.
    bool loadSqlEngine(QString const& source);
    // The table record of a statement ("text", "params", "id"); empty if unknown.
    QJsonObject statement(QString const& name) const;
    static QStringList delSqlComments(QString const& text);

    bool exec(int& changes, int& lastRowId, QList<QJsonObject>& rows, QString const& sql, QJsonObject const& params);
    bool exec(int& changes, int& lastRowId, QString const& sql, QJsonObject const& params);
    bool call(int& changes, int& lastRowId, QList<QJsonObject>& rows, QString const& name, QJsonObject const& params);
    bool call(int& changes, int& lastRowId, QString const& name, QJsonObject const& params);

private:
    bool openConnection(QString const& path, int flags);
    bool execStrict(QString const& sql);

    sqlite3* m_db = nullptr;
    // Compiled statements of texts run before, by text; finalized by close().
    QHash<QByteArray, sqlite3_stmt*> m_prepared;
    QString m_lastError;
    mutable QReadWriteLock m_lock;
    QJsonObject m_statements;
    QString m_creatorSql;
};

#endif
