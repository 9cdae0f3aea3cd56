// The statement-file parser of YB2DBSqlite and its statement runner. The input is
// the text of a statement file: comments are cut as documented, every statement
// of the table is well formed, and each statement, run on an in-memory database,
// returns or fails in bounded time.
#include "fuzzcheck.h"

#include "yb2core/yb2dbsqlite.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QtGlobal>

#include <sqlite3.h>

namespace {

// SQL from the input runs under these limits. No attached databases, which also
// stops VACUUM INTO, and no pragmas: nothing outside the process is ever opened.
// Temporary tables stay in memory. The progress budget ends runaway statements
// (recursive queries) before libFuzzer's timeout would.
constexpr int ProgressBudget = 2000;
int progressCalls = 0;

int onProgress(void *)
{
    return ++progressCalls > ProgressBudget ? 1 : 0;
}

int authorize(void *, int action, const char *, const char *, const char *, const char *)
{
    return action == SQLITE_ATTACH || action == SQLITE_DETACH || action == SQLITE_PRAGMA ? SQLITE_DENY : SQLITE_OK;
}

int confine(sqlite3 *db, const char **, const sqlite3_api_routines *)
{
    sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 100000);
    sqlite3_progress_handler(db, 100, onProgress, nullptr);
    sqlite3_set_authorizer(db, authorize, nullptr);
    return SQLITE_OK;
}

// loadSqlEngine reads a file when its argument names one. The input must never be
// taken for a path: a leading comment line longer than any file name makes the
// first path component impossible, and changes nothing of the parse.
QString unmistakableForAPath(const QString &text)
{
    return QStringLiteral("-- ") + QString(300, QLatin1Char('x')) + QLatin1Char('\n') + text;
}

// A file name with a NUL makes Qt warn on every call; fatal messages still abort.
void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg)
        fuzzCheckFailed("no fatal Qt message", __FILE__, __LINE__, message);
}

void checkCommentsCut(const QString &text)
{
    const QStringList lines = YB2DBSqlite::delSqlComments(text);
    FUZZ_CHECK(lines.size() == text.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size(), text);
    for (const QString &line : lines) {
        FUZZ_CHECK(!line.contains(QLatin1Char('\n')) && !line.contains(QLatin1String("--")), line);
        FUZZ_CHECK(line == line.trimmed(), line);
    }
}

QStringList declaredNames(const QString &text)
{
    QStringList names;
    for (const QString &line : YB2DBSqlite::delSqlComments(text)) {
        if (line.startsWith(QLatin1String("SQL:"), Qt::CaseInsensitive))
            names.append(line.mid(4).trimmed().toLower());
    }
    return names;
}

void checkStatement(const QString &name, const QJsonObject &record)
{
    const QString detail = name + QLatin1Char('\n') + QString::fromUtf8(QJsonDocument(record).toJson());
    FUZZ_CHECK(!name.isEmpty(), detail);
    FUZZ_CHECK(!record.contains(QStringLiteral("id")) || record.value(QStringLiteral("id")).toString() == name,
               detail);
    const QString text = record.value(QStringLiteral("text")).toString();
    FUZZ_CHECK(!text.isEmpty(), detail);
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        FUZZ_CHECK(line == line.trimmed() && !line.contains(QLatin1String("--")), detail);
    const QJsonObject params = record.value(QStringLiteral("params")).toObject();
    for (auto it = params.begin(); it != params.end(); ++it)
        FUZZ_CHECK(it.value().isString() && it.value().toString() == it.value().toString().toLower(), detail);
}

// Values of every kind the binder knows, and one it leaves NULL.
QJsonValue paramValue(FuzzChoices &choices)
{
    switch (choices.between(0, 4)) {
    case 0:
        return QString::number(choices.between(-5, 5));
    case 1:
        return choices.between(-3, 3);
    case 2:
        return double(choices.next()) / 7.0;
    case 3:
        return QStringLiteral("x'00'--\u00e9");
    default:
        return QJsonArray{1};
    }
}

void run(YB2DBSqlite &db, const QString &name, const QJsonObject &record, FuzzChoices &choices)
{
    QJsonObject params;
    const QJsonObject declared = record.value(QStringLiteral("params")).toObject();
    for (auto it = declared.begin(); it != declared.end(); ++it)
        params.insert(it.key(), paramValue(choices));
    progressCalls = 0;
    int changes = -1;
    int lastRowId = -1;
    QList<QJsonObject> rows;
    const bool done = db.call(changes, lastRowId, rows, name, params);
    FUZZ_CHECK(done || rows.isEmpty(), name);
    FUZZ_CHECK(changes >= 0, name);
    for (const QJsonObject &row : rows) {
        for (auto it = row.begin(); it != row.end(); ++it)
            FUZZ_CHECK(it.key() == it.key().toLower() && (it.value().isString() || it.value().isDouble()), name);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(quietMessages);
    // The signature SQLite declares for extensions differs from the one it calls.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(confine));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzzBytes(data, size);
    const QString text = QString::fromUtf8(input);
    checkCommentsCut(text);

    YB2DBSqlite db;
    // Read-only, so that neither a creator script nor a file is needed; temporary
    // tables still take writes. A new database per input keeps inputs independent.
    FUZZ_CHECK(db.openReadOnly(QStringLiteral(":memory:")), db.lastError());
    FUZZ_CHECK(db.loadSqlEngine(unmistakableForAPath(text)), text);
    FUZZ_CHECK(db.statement(QString()).isEmpty(), text);
    FUZZ_CHECK(!db.statement(QStringLiteral("configure_get")).isEmpty(), text);

    FuzzChoices choices(input);
    int runs = 0;
    for (const QString &name : declaredNames(text)) {
        const QJsonObject record = db.statement(name);
        if (record.isEmpty())
            continue;
        checkStatement(name, record);
        if (runs++ < 8)
            run(db, name, record, choices);
    }
    db.close();
    return 0;
}
