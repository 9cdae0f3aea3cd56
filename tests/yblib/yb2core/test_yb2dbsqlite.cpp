/*
 * Runs YB2DBSqlite against real SQLite files: it parses named statements out of text, binds JSON
 * parameters, reads rows back as JSON objects, creates, opens and refuses databases, and makes two
 * connections wait for each other. Fixture tests start with a temporary directory of their own and
 * an engine that is still closed. openScratch loads the creator script before it opens, because a
 * new file can only be built from a script already loaded. The query helper serves statements that
 * must succeed; tests that examine a result, a change count or a row id use exec or call directly.
 */
#include "yb2core/yb2dbsqlite.h"
#include "yb2core/yb2file.h"

#include "helpers/capturestdout.h"
#include "helpers/qtprint.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace {

// The row inserted here takes rowid 1 in SYS_Configure, so the first row a test appends there gets
// rowid 2. Table t starts empty, which lets tests count its rows from zero.
const char *const Creator = "CREATE TABLE t (a);\n"
                            "CREATE TABLE SYS_Configure (CFG_Key VARCHAR(250), CFG_Value VARCHAR(250));\n"
                            "INSERT INTO SYS_Configure (CFG_Key, CFG_Value) VALUES ('made', 'by creator');";

// A short write counts as failure just as a failed open does. The parent directory must exist
// already, since QFile does not make one. The file closes when the function returns, so the code
// under test then finds the bytes in place.
bool writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Gives 0 when the path cannot be examined. No test expects mode 0, so a missing directory fails
// the comparison instead of slipping through.
unsigned modeOf(const QString &path)
{
    struct stat info{};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
    // directory with st_mode 041777 yields 01777.
    return info.st_mode & 07777U;
}

class YB2DBSqliteTest : public testing::Test
{
protected:
    // A fatal failure here makes googletest skip the test body, so no test runs without its
    // directory and its script file. The script is only written at this point; a test that wants
    // it must still load it.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(writeRaw(path("creator.sql"), Creator));
    }

    // The destructor leaves the connection to its owner.
    void TearDown() override { db.close(); }

    QString path(const QString &name) const { return dir.filePath(name); }

    // The first call in a test creates scratch.db from the script, and a later one finds the file
    // and keeps its rows, which the reopening test relies on. A failed assertion returns from this
    // helper only, so the calling test carries on.
    void openScratch()
    {
        db.loadSqlCreator(path("creator.sql"));
        ASSERT_TRUE(db.open(path("scratch.db"))) << db.lastError().toStdString();
    }

    // Starts from an empty list because exec adds its rows to whatever the list holds. A failure
    // is recorded but does not stop the test; the caller then compares against the rows that did
    // arrive.
    QList<QJsonObject> query(const QString &sql, const QJsonObject &params = QJsonObject())
    {
        int changes = 0;
        int lastRowId = 0;
        QList<QJsonObject> rows;
        EXPECT_TRUE(db.exec(changes, lastRowId, rows, sql, params)) << db.lastError().toStdString();
        return rows;
    }

    // Declared before db and therefore destroyed after it: the directory goes away once the engine
    // is gone.
    QTemporaryDir dir;
    YB2DBSqlite db;
};

} // namespace

// Lines come back trimmed. Empty lines vanish, so "a", two empty lines and "b" give two entries,
// yet a line that held only a comment stays as an empty string. The cut takes no notice of quotes:
// 'a--b' is shortened to 'a with its quote left open.
TEST(YB2DBSqliteComments, CutAtTheFirstDashesEvenInsideLiterals)
{
    // Each text with the lines it keeps.
    const std::pair<const char *, QStringList> cases[] = {
        {"", {}},
        {"a\n\n\nb", {"a", "b"}},
        {"  SELECT 1 -- why\r\n-- only a comment\nnext  ", {"SELECT 1", "", "next"}},
        {"SELECT 'a--b' AS v; -- more", {"SELECT 'a"}},
    };
    for (const auto &[text, lines] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(YB2DBSqlite::delSqlComments(QString::fromUtf8(text)), lines);
    }
}

TEST_F(YB2DBSqliteTest, StatementFileBuildsTheTable)
{
    // The markers match in any letter case, and the name after SQL: is trimmed and lowered, so
    // "Mixed_Name " is stored as mixed_name. In a parameter line the first word is the name,
    // without its leading : or @, and the second is the type in lower case. A missing type becomes
    // string, further words are dropped, and the later of two lines for dup wins.
    ASSERT_TRUE(writeRaw(path("engine.sql"), "-- statements under test\n"
                                             "orphan line before any statement\n"
                                             "sQl:  Mixed_Name \n"
                                             "SELECT '@x' AS v   -- trailing comment\n"
                                             "\n"
                                             "  FROM (SELECT 1)\n"
                                             "params: anything here is ignored\n"
                                             ":level\n"
                                             "@Who   INTEGER  extra words\n"
                                             "dup string\n"
                                             "dup REAL\n"
                                             "SQL:\n"
                                             "SELECT 'nameless';\n"
                                             "SQL: no_text\n"
                                             "Params:\n"
                                             "a string\n"
                                             "SQL: configure_get\n"
                                             "SELECT 'mine' AS value;\n"
                                             "SQL: Last\n"
                                             "SELECT '@y' AS w, 'a--b' AS v;\n"));
    ASSERT_TRUE(db.loadSqlEngine(path("engine.sql")));

    // Lines before the first marker are gone, and so are the blank line and the indent before
    // FROM. The @ has become a colon even inside the literal, whereas the statement named last,
    // which has no Params section, keeps its @y.
    EXPECT_EQ(db.statement("mixed_name"),
              (QJsonObject{{"id", "mixed_name"},
                           {"text", "SELECT ':x' AS v\nFROM (SELECT 1)\n"},
                           {"params", QJsonObject{{"level", "string"}, {"Who", "integer"}, {"dup", "real"}}}}));
    EXPECT_EQ(db.statement("last"),
              (QJsonObject{{"id", "last"}, {"text", "SELECT '@y' AS w, 'a\n"}, {"params", QJsonObject()}}));
    // A statement from the file takes precedence over the built-in one of the same name.
    EXPECT_EQ(db.statement("configure_get").value("text"), "SELECT 'mine' AS value;\n");
    // Built-in statements the file does not mention remain available. They differ from loaded ones
    // in having no id member.
    EXPECT_EQ(db.statement("configure_alload"),
              (QJsonObject{{"text", "SELECT CFG_Key AS key, CFG_Value AS value FROM SYS_Configure ORDER BY CFG_Key;"},
                           {"params", QJsonObject{{"key", "string"}}}}));
    // A name without text and a text without a name are both left out of the table, and looking up
    // something absent gives an empty object.
    EXPECT_TRUE(db.statement("no_text").isEmpty());
    EXPECT_TRUE(db.statement("").isEmpty());

    openScratch();
    // The odd starting values and the row already in the list reveal whether a failed lookup
    // touches the outputs; it must return before it does.
    int changes = 7;
    int lastRowId = 8;
    QList<QJsonObject> rows{QJsonObject{{"kept", 1}}};
    // Names are lowered when loaded but not when looked up, so the spelling used in the file is
    // not found.
    EXPECT_FALSE(db.call(changes, lastRowId, rows, "Mixed_Name", QJsonObject()));
    EXPECT_EQ(db.lastError(), "sqlid not found: Mixed_Name");
    EXPECT_EQ(changes, 7);
    EXPECT_EQ(lastRowId, 8);
    EXPECT_EQ(rows.size(), 1);

    EXPECT_TRUE(db.call(changes, lastRowId, rows, "mixed_name", QJsonObject()));
    // The new row is added behind the one already there, and the literal comes back as :x, which
    // shows that a colon inside quotes is not taken for a parameter.
    EXPECT_EQ(rows, (QList<QJsonObject>{QJsonObject{{"kept", 1}}, QJsonObject{{"v", ":x"}}}));
    // The comment cut leaves an unterminated literal behind.
    EXPECT_FALSE(db.call(changes, lastRowId, "last", QJsonObject()));
    EXPECT_TRUE(db.lastError().contains("unrecognized token")) << db.lastError().toStdString();
}

TEST_F(YB2DBSqliteTest, EngineSourceIsTextWhenNoFileHasThatName)
{
    // No file has this name, so the argument itself is parsed. It defines q twice and the second
    // definition is the one kept.
    ASSERT_TRUE(db.loadSqlEngine("SQL: q\nSELECT 1\nSQL: q\nSELECT 2 AS two\n"));
    EXPECT_EQ(db.statement("q").value("text"), "SELECT 2 AS two\n");
    EXPECT_EQ(db.statement("configure_get").value("text"),
              "SELECT CFG_Value AS value FROM SYS_Configure WHERE CFG_Key = :key LIMIT 1;");

    // A load that fails must leave the table of the previous load usable.
    EXPECT_FALSE(db.loadSqlEngine(QString()));
    EXPECT_FALSE(db.statement("q").isEmpty());

    // A load replaces the table whole.
    ASSERT_TRUE(db.loadSqlEngine("SQL: other\nSELECT 3\n"));
    EXPECT_TRUE(db.statement("q").isEmpty());
    // The built-in statements are put in again with each new table, so they outlive the
    // replacement that removed q.
    EXPECT_FALSE(db.statement("configure_get").isEmpty());
}

TEST_F(YB2DBSqliteTest, BuiltinStatementsWorkOnTheConfigureTableAcrossReopen)
{
    openScratch();
    // The statement here is never run; the load is what brings the built-in ones in. They belong
    // to the engine and not to the database file, so they must still work after the close and
    // reopen that follow.
    ASSERT_TRUE(db.loadSqlEngine("SQL: unused\nSELECT 1\n"));
    db.close();
    ASSERT_TRUE(db.open(path("scratch.db")));

    int changes = 0;
    int lastRowId = 0;
    QList<QJsonObject> rows;
    ASSERT_TRUE(db.call(changes, lastRowId, "configure_append", QJsonObject{{"key", "k"}, {"value", "v1"}}));
    EXPECT_EQ(changes, 1);
    // The creator's own row holds rowid 1.
    EXPECT_EQ(lastRowId, 2);
    ASSERT_TRUE(db.call(changes, lastRowId, "configure_change", QJsonObject{{"key", "k"}, {"value", "v2"}}));
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(db.call(changes, lastRowId, rows, "configure_get", QJsonObject{{"key", "k"}}));
    // The list is not cleared between the two calls, so it ends with one row from configure_get
    // followed by two from configure_alload, sorted by key: k before made. The second call also
    // shows that leaving out a declared parameter is no error.
    ASSERT_TRUE(db.call(changes, lastRowId, rows, "configure_alload", QJsonObject()));
    EXPECT_EQ(rows, (QList<QJsonObject>{QJsonObject{{"value", "v2"}}, QJsonObject{{"key", "k"}, {"value", "v2"}},
                                        QJsonObject{{"key", "made"}, {"value", "by creator"}}}));
}

// Whole numbers that fit 32 bits bind as integer and other numbers as real, so 3000000000 becomes
// real although SQLite could hold it as an integer. Strings stay text even when they look numeric.
// Booleans, null, arrays, objects and missing keys bind as NULL. The key has no prefix, whether
// the SQL writes :v, @v or $v, and a bare question mark has no name to match.
TEST_F(YB2DBSqliteTest, ParametersBindByJsonType)
{
    openScratch();
    // Marks the cases in which the row must have no v at all, since a NULL column is left out of
    // the row instead of appearing as a JSON null.
    const QJsonValue absent(QJsonValue::Undefined);
    const struct {
        const char *label;
        const char *sql;
        QJsonObject params;
        const char *type;
        QJsonValue value;
    } cases[] = {
        {"integer", "SELECT typeof(:v) AS t, :v AS v", {{"v", 5}}, "integer", 5},
        {"int32 minimum", "SELECT typeof(:v) AS t, :v AS v", {{"v", -2147483648.0}}, "integer", -2147483648.0},
        {"fraction", "SELECT typeof(:v) AS t, :v AS v", {{"v", 5.5}}, "real", 5.5},
        {"whole beyond int32", "SELECT typeof(:v) AS t, :v AS v", {{"v", 3000000000.0}}, "real", 3000000000.0},
        {"numeric string", "SELECT typeof(:v) AS t, :v AS v", {{"v", "5"}}, "text", "5"},
        {"empty string", "SELECT typeof(:v) AS t, :v AS v", {{"v", ""}}, "text", ""},
        {"non-ASCII string", "SELECT typeof(:v) AS t, :v AS v", {{"v", "升级 ✓"}}, "text", "升级 ✓"},
        {"boolean", "SELECT typeof(:v) AS t, :v AS v", {{"v", true}}, "null", absent},
        {"null", "SELECT typeof(:v) AS t, :v AS v", {{"v", QJsonValue::Null}}, "null", absent},
        {"array", "SELECT typeof(:v) AS t, :v AS v", {{"v", QJsonArray{1}}}, "null", absent},
        {"object", "SELECT typeof(:v) AS t, :v AS v", {{"v", QJsonObject{{"a", 1}}}}, "null", absent},
        {"missing key", "SELECT typeof(:v) AS t, :v AS v", {{"w", 5}}, "null", absent},
        {"at sign", "SELECT typeof(@v) AS t, @v AS v", {{"v", 5}}, "integer", 5},
        {"dollar sign", "SELECT typeof($v) AS t, $v AS v", {{"v", "x"}}, "text", "x"},
        {"bare question mark", "SELECT typeof(?) AS t, ? AS v", {{"", 5}, {"v", 5}}, "null", absent},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // For the boolean case this stays {"t": "null"}; for the integer case it becomes {"t":
        // "integer", "v": 5}.
        QJsonObject expected{{"t", c.type}};
        if (!c.value.isUndefined())
            expected.insert("v", c.value);
        EXPECT_EQ(query(c.sql, c.params), QList<QJsonObject>{expected});
    }
}

// The compiled statement of a text is kept for its next run: it must come back
// clean after a run that failed, and the connection must still close with it.
TEST_F(YB2DBSqliteTest, ARepeatedTextRunsAgainAfterAFailureAndAcrossReopen)
{
    openScratch();
    // The index makes the second insert of 1 fail while it runs, after its text was compiled
    // without error. That is the state the next run of the same text has to recover from.
    query("CREATE UNIQUE INDEX t_a ON t (a);");
    const QString insert = QStringLiteral("INSERT INTO t (a) VALUES (:a);");
    int changes = 0;
    int lastRowId = 0;
    EXPECT_TRUE(db.exec(changes, lastRowId, insert, QJsonObject{{"a", 1}}));
    EXPECT_FALSE(db.exec(changes, lastRowId, insert, QJsonObject{{"a", 1}}));
    EXPECT_TRUE(db.lastError().contains("UNIQUE")) << db.lastError().toStdString();
    // Must bind 2 and not the 1 left from the failed run, and must report its own single change.
    EXPECT_TRUE(db.exec(changes, lastRowId, insert, QJsonObject{{"a", 2}}));
    EXPECT_EQ(changes, 1);
    db.close();
    EXPECT_FALSE(db.isOpen());
    // The file exists by now, so the creator does not run again: rows 1 and 2 are still there, and
    // the same insert text has to work on the new connection.
    openScratch();
    EXPECT_TRUE(db.exec(changes, lastRowId, insert, QJsonObject{{"a", 3}}));
    EXPECT_EQ(query("SELECT a FROM t ORDER BY a;"),
              (QList<QJsonObject>{QJsonObject{{"a", 1}}, QJsonObject{{"a", 2}}, QJsonObject{{"a", 3}}}));
}

TEST_F(YB2DBSqliteTest, RowsUseLowerCaseNamesAndLeaveOutNullAndBlob)
{
    openScratch();
    int changes = 0;
    int lastRowId = 0;
    // A row from before the call, which must stay in front of the new ones.
    QList<QJsonObject> rows{QJsonObject{{"earlier", true}}};
    ASSERT_TRUE(db.exec(changes, lastRowId, rows,
                        "SELECT 1 AS Num, 2.5 AS RealValue, 'x' AS TXT, NULL AS Empty, x'00ff' AS Bin "
                        "UNION ALL SELECT 2, NULL, NULL, NULL, NULL",
                        QJsonObject()))
        << db.lastError().toStdString();
    // RealValue turns into realvalue. The NULL and the blob leave no key behind, so the second
    // row, with four NULL columns, shrinks to num alone.
    EXPECT_EQ(rows, (QList<QJsonObject>{QJsonObject{{"earlier", true}},
                                        QJsonObject{{"num", 1}, {"realvalue", 2.5}, {"txt", "x"}},
                                        QJsonObject{{"num", 2}}}));
}

// An error while preparing ends the run, but an error while executing only skips that statement.
// In the first case 1 is stored and 3 is never reached; in the second 1 and 3 are both stored, the
// latter as rowid 2. The counts describe the last successful work: the final case inserts three
// rows, giving row id 3, and then updates two of them, giving 2 changes.
TEST_F(YB2DBSqliteTest, ExecSucceedsOnceAnyStatementDidAndStopsAtAPreparationError)
{
    openScratch();
    query("CREATE TABLE n (a NOT NULL)");
    const struct {
        const char *sql;
        bool result;
        const char *error;  // empty: lastError stays as it was
        QList<QJsonObject> table;
        int changes;
        int lastRowId;
    } cases[] = {
        {"INSERT INTO n VALUES (1); SELEC 2; INSERT INTO n VALUES (3)", true, "syntax error", {{{"a", 1}}}, 1, 1},
        {"INSERT INTO n VALUES (1); INSERT INTO n VALUES (NULL); INSERT INTO n VALUES (3)", true, "NOT NULL",
         {{{"a", 1}}, {{"a", 3}}}, 1, 2},
        {"INSERT INTO n VALUES (NULL); INSERT INTO n VALUES (2)", true, "NOT NULL", {{{"a", 2}}}, 1, 1},
        {"INSERT INTO n VALUES (NULL)", false, "NOT NULL", {}, 0, 0},
        {"SELEC 1; INSERT INTO n VALUES (2)", false, "syntax error", {}, 0, 0},
        {"INSERT INTO n VALUES (1), (2), (3); UPDATE n SET a = a + 10 WHERE a > 1; -- why", true, "",
         {{{"a", 1}}, {{"a", 12}}, {{"a", 13}}}, 2, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        // The table has no AUTOINCREMENT, so emptying it makes rowids start at 1 again and the
        // expected row ids hold for each case, whatever ran before.
        query("DELETE FROM n");
        // Read after the DELETE, so that the comparison below covers the tested exec alone.
        const QString errorBefore = db.lastError();
        // Neither count is ever expected to be 99, so an output left unwritten shows up. When
        // nothing succeeds both must become 0, even though earlier cases inserted rows on this
        // same connection.
        int changes = 99;
        int lastRowId = 99;
        EXPECT_EQ(db.exec(changes, lastRowId, c.sql, QJsonObject()), c.result);
        if (*c.error)
            EXPECT_TRUE(db.lastError().contains(c.error)) << db.lastError().toStdString();
        else
            EXPECT_EQ(db.lastError(), errorBefore);
        EXPECT_EQ(query("SELECT a FROM n ORDER BY a"), c.table);
        EXPECT_EQ(changes, c.changes);
        EXPECT_EQ(lastRowId, c.lastRowId);
    }
}

// A NUL byte ends the text for SQLite; exec used to prepare the rest again forever.
TEST_F(YB2DBSqliteTest, ExecStopsAtANulByte)
{
    openScratch();
    QList<QJsonObject> rows;
    int changes = 0;
    int lastRowId = 0;
    // More SQL, nothing and a comment after the NUL must all give the same result: the one row
    // from before it.
    for (const char *tail : {"SELECT 2 AS w;", "", "-- x"}) {
        SCOPED_TRACE(tail);
        rows.clear();
        const QString sql = QStringLiteral("SELECT 1 AS v;") + QChar(0) + QString::fromLatin1(tail);
        EXPECT_TRUE(db.exec(changes, lastRowId, rows, sql, QJsonObject()));
        EXPECT_EQ(rows, (QList<QJsonObject>{QJsonObject{{"v", 1}}}));
    }
    rows.clear();
    // With the NUL in front there is no statement to run, so the call fails and adds no row.
    EXPECT_FALSE(db.exec(changes, lastRowId, rows, QString(QChar(0)) + QStringLiteral("SELECT 1"), QJsonObject()));
    EXPECT_TRUE(rows.isEmpty());
}

TEST_F(YB2DBSqliteTest, ExecOfBlankTextFailsAndKeepsLastError)
{
    int changes = 0;
    int lastRowId = 0;
    EXPECT_FALSE(db.exec(changes, lastRowId, "SELECT 1", QJsonObject()));
    EXPECT_FALSE(db.lastError().isEmpty()) << "a closed engine reports why";

    openScratch();
    // Plants a known message in lastError, so that the blank texts below can be seen to leave it
    // alone.
    EXPECT_FALSE(db.call(changes, lastRowId, "nope", QJsonObject()));
    for (const char *blank : {"", " \n\t "}) {
        SCOPED_TRACE(blank);
        // A blank text fails without a message of its own, yet it still resets the change count
        // from 5 to 0.
        changes = 5;
        EXPECT_FALSE(db.exec(changes, lastRowId, blank, QJsonObject()));
        EXPECT_EQ(db.lastError(), "sqlid not found: nope");
        EXPECT_EQ(changes, 0);
    }
}

TEST_F(YB2DBSqliteTest, CreatesANewDatabaseOnceAndOpensAnExistingOneAsIs)
{
    db.loadSqlCreator(path("creator.sql"));
    // Neither a missing file nor script text replaces the creator already loaded.
    db.loadSqlCreator(path("missing.sql"));
    db.loadSqlCreator("CREATE TABLE other (b);");

    const QString file = path("made.db");
    bool created = false;
    ASSERT_TRUE(db.open(file, &created)) << db.lastError().toStdString();
    EXPECT_TRUE(created);
    EXPECT_TRUE(db.isOpen());
    // Marks the file: if a later open ran a creator again or rebuilt the database, this value
    // would be lost.
    query("UPDATE SYS_Configure SET CFG_Value = 'changed'");

    // From here on the loaded script would add a table named unexpected, so its absence proves
    // that opening an existing file runs no script.
    ASSERT_TRUE(writeRaw(path("creator.sql"), "CREATE TABLE unexpected (c);"));
    db.loadSqlCreator(path("creator.sql"));
    // The flag is optional, hence the round with a null pointer. Both rounds open while the engine
    // is already open, with no close in between.
    for (bool *flag : {&created, static_cast<bool *>(nullptr)}) {
        created = false;
        ASSERT_TRUE(db.open(file, flag));
        EXPECT_FALSE(created);
        EXPECT_EQ(query("SELECT CFG_Value AS v FROM SYS_Configure"),
                  (QList<QJsonObject>{QJsonObject{{"v", "changed"}}}));
        EXPECT_EQ(query("SELECT count(*) AS n FROM sqlite_master WHERE name = 'unexpected'"),
                  (QList<QJsonObject>{QJsonObject{{"n", 0}}}));
    }
}

TEST_F(YB2DBSqliteTest, FailedCreationLeavesNoFileAndALaterOpenRetries)
{
    const struct {
        const char *label;
        const char *creator;
        const char *error;
    } cases[] = {
        {"second statement has a syntax error", "CREATE TABLE t (a);\nCREATE TABLE oops (;", "syntax error"},
        {"a later statement fails to run",
         "CREATE TABLE t (a NOT NULL);\nINSERT INTO t VALUES (1);\nINSERT INTO t VALUES (NULL);", "NOT NULL"},
    };
    // The db directory does not exist at first, so open has to make it before it can create the
    // file.
    const QString file = path("db/retry.db");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(writeRaw(path("bad.sql"), c.creator));
        db.loadSqlCreator(path("bad.sql"));
        bool created = false;
        EXPECT_FALSE(db.open(file, &created));
        EXPECT_FALSE(created);
        EXPECT_FALSE(db.isOpen());
        EXPECT_TRUE(db.lastError().contains(c.error)) << db.lastError().toStdString();
        // Hidden files are listed too, so neither a half-built database, a journal nor a temporary
        // file can go unnoticed. The list is also empty for a missing directory, so this says
        // nothing about whether db itself remains.
        EXPECT_EQ(QDir(path("db")).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    db.loadSqlCreator(path("creator.sql"));
    bool created = false;
    ASSERT_TRUE(db.open(file, &created)) << db.lastError().toStdString();
    EXPECT_TRUE(created);
    // The second bad script had inserted a row into t before it failed. A count of 0 shows that
    // nothing of that attempt was carried over.
    EXPECT_EQ(query("SELECT count(*) AS n FROM t"), (QList<QJsonObject>{QJsonObject{{"n", 0}}}));
}

// SetUp writes creator.sql, but this test never loads it, so open has no script to build the
// missing file from.
TEST_F(YB2DBSqliteTest, MissingCreatorTracesAndLeavesNoFile)
{
    const QString file = path("nocreator.db");
    bool opened = true;
    // The message goes to standard output, so the call runs inside the capture. Starting opened at
    // true makes sure that the false checked next came from open.
    const QByteArray written = captureStdout([&] { opened = db.open(file); });
    EXPECT_FALSE(opened);
    EXPECT_FALSE(db.isOpen());
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_TRUE(written.startsWith(">>-->")) << written.toStdString();
    EXPECT_TRUE(written.endsWith(" => open: error = No SQL to create the database with\n")) << written.toStdString();
}

TEST_F(YB2DBSqliteTest, OnlyADirectoryMadeByOpenGetsItsMode)
{
    db.loadSqlCreator(path("creator.sql"));
    // Under a strict umask, 0755 can only come from an explicit chmod.
    const mode_t savedUmask = ::umask(077);
    // The result is kept and checked only after the umask is back, because the umask belongs to
    // the whole process and a failed assertion here would leave it strict for later tests.
    const bool madeNested = db.open(path("new/nested/leaf/events.db"));
    db.close();
    ::umask(savedUmask);
    ASSERT_TRUE(madeNested) << db.lastError().toStdString();
    EXPECT_EQ(modeOf(path("new/nested/leaf")), 0755U);

    // The database is refused where others may write, and the mode stays all the same.
    for (const unsigned mode : {01777U, 0700U}) {
        SCOPED_TRACE(mode);
        // Base 8 gives the directories readable names, existing1777 and existing700.
        const QString existing = path(QStringLiteral("existing%1").arg(mode, 0, 8));
        ASSERT_TRUE(QDir().mkpath(existing));
        // Set explicitly because the mode mkpath gives depends on the umask.
        ASSERT_EQ(::chmod(QFile::encodeName(existing).constData(), mode), 0);
        // 022 covers the write bits of group and others: 01777 has both, so the open must fail,
        // while 0700 has neither and the open succeeds.
        EXPECT_EQ(db.open(existing + "/events.db"), (mode & 022) == 0);
        db.close();
        EXPECT_EQ(modeOf(existing), mode);
    }
}

TEST_F(YB2DBSqliteTest, FailedOpenLeavesTheEngineClosed)
{
    // The engine is open before the failing call, so the test shows that a failed open also gives
    // up the earlier connection.
    openScratch();
    ASSERT_TRUE(writeRaw(path("plain"), "not a directory"));
    EXPECT_FALSE(db.open(path("plain/sub/events.db")));
    EXPECT_FALSE(db.isOpen());
    EXPECT_FALSE(db.lastError().isEmpty());
    EXPECT_TRUE(QFileInfo(path("plain")).isFile());
}

// Both a file that is not a database and one that is: neither is opened through
// the link, and no journal appears beside either.
TEST_F(YB2DBSqliteTest, ADatabasePathThatIsALinkIsNotOpened)
{
    // Only needed to leave a real database behind as the second link target.
    openScratch();
    db.close();
    ASSERT_TRUE(writeRaw(path("nologin"), "plain text\n"));
    for (const char *target : {"nologin", "scratch.db"}) {
        SCOPED_TRACE(target);
        const QString link = path("events.db");
        // Removes the link of the previous round, not the file it points to. In the first round
        // there is nothing to remove.
        QFile::remove(link);
        ASSERT_EQ(::symlink(target, QFile::encodeName(link).constData()), 0);
        const QByteArray before = YB2File::readAll(path(target));
        // The time is compared as well as the content, since writing back the same bytes would
        // leave the content equal.
        const QDateTime modified = QFileInfo(path(target)).lastModified();
        bool opened = true;
        const QByteArray told = captureStderr([&] { opened = db.open(link); });
        EXPECT_FALSE(opened);
        EXPECT_FALSE(db.isOpen());
        EXPECT_EQ(db.lastError(), link + " is a symbolic link");
        EXPECT_EQ(told.count('\n'), 1) << told.toStdString();
        EXPECT_EQ(YB2File::readAll(path(target)), before);
        EXPECT_EQ(QFileInfo(path(target)).lastModified(), modified);
        EXPECT_FALSE(QFileInfo::exists(link + "-journal"));
        EXPECT_FALSE(QFileInfo::exists(path(target) + "-journal"));
    }
}

TEST_F(YB2DBSqliteTest, ReadOnlyOpenNeverCreatesAndNeverWrites)
{
    // With a script loaded, a missing file stays missing because of the read-only open and not for
    // want of something to create it from.
    db.loadSqlCreator(path("creator.sql"));
    // The second name also lies in a missing directory, which must not be made either.
    for (const char *missing : {"missing.db", "nodir/missing.db"}) {
        SCOPED_TRACE(missing);
        EXPECT_FALSE(db.openReadOnly(path(missing)));
        EXPECT_FALSE(db.isOpen());
        EXPECT_FALSE(db.lastError().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(path(missing)));
        EXPECT_FALSE(QFileInfo::exists(path("nodir")));
    }

    openScratch();
    db.close();
    ASSERT_TRUE(db.openReadOnly(path("scratch.db"))) << db.lastError().toStdString();
    int changes = 0;
    int lastRowId = 0;
    EXPECT_FALSE(db.exec(changes, lastRowId, "INSERT INTO t VALUES (1)", QJsonObject()));
    EXPECT_TRUE(db.lastError().contains("readonly")) << db.lastError().toStdString();
    EXPECT_EQ(query("SELECT CFG_Key AS key FROM SYS_Configure"), (QList<QJsonObject>{QJsonObject{{"key", "made"}}}));
    EXPECT_EQ(query("SELECT count(*) AS n FROM t"), (QList<QJsonObject>{QJsonObject{{"n", 0}}}));
}

// One connection holds a lock while the other runs a statement that conflicts with it. The waiter
// must neither fail at once nor return early, but succeed after the holder commits. A plain BEGIN
// takes no lock in SQLite, so the reading holder also runs a SELECT, whose shared lock then lasts
// until COMMIT.
TEST_F(YB2DBSqliteTest, ALockedDatabaseMakesTheOtherConnectionWait)
{
    openScratch();
    db.close();
    const struct {
        const char *label;
        bool holderReadOnly;
        const char *hold;
        bool waiterReadOnly;
        const char *wait;
    } cases[] = {
        {"writer waits for a reader", true, "BEGIN; SELECT count(*) FROM t", false, "INSERT INTO t VALUES (1)"},
        {"reader waits for a writer", false, "BEGIN EXCLUSIVE", true, "SELECT count(*) FROM t"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        YB2DBSqlite holder;
        YB2DBSqlite waiter;
        ASSERT_TRUE(c.holderReadOnly ? holder.openReadOnly(path("scratch.db")) : holder.open(path("scratch.db")));
        ASSERT_TRUE(c.waiterReadOnly ? waiter.openReadOnly(path("scratch.db")) : waiter.open(path("scratch.db")));
        int changes = 0;
        int lastRowId = 0;
        ASSERT_TRUE(holder.exec(changes, lastRowId, c.hold, QJsonObject())) << holder.lastError().toStdString();

        QElapsedTimer timer;
        timer.start();
        // The thread uses only holder while the main thread uses only waiter, so neither
        // connection is shared at any moment. It has its own counters because the main thread
        // writes to changes and lastRowId meanwhile.
        std::thread release([&holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            int releaseChanges = 0;
            int releaseRowId = 0;
            holder.exec(releaseChanges, releaseRowId, "COMMIT", QJsonObject());
        });
        const bool done = waiter.exec(changes, lastRowId, c.wait, QJsonObject());
        const qint64 waited = timer.elapsed();
        // Must come before holder is closed, and before the thread object goes out of scope, as
        // destroying a joinable thread ends the program.
        release.join();
        EXPECT_TRUE(done) << waiter.lastError().toStdString();
        // The lock is held for about 300 ms, so 250 leaves some slack for timing, while a
        // statement that did not wait would finish far below it.
        EXPECT_GE(waited, 250);
        holder.close();
        waiter.close();
    }
}
