/*
 * Records upgrade passes and their packages in an SQLite database and reads them back as JSON. A
 * pass goes through beginPass(), then beginPackage() and finishPackage(), or a single
 * addPackage(), for its packages, then endPass(); the ids returned link these calls, and -1 turns
 * the later ones into no-ops. The calls that record or read take m_mutex, and methods ending in
 * Locked expect it held; it is not recursive, so a Locked method must not call one that takes it.
 * openLocked() opens the database on demand.
 */
#include "hxpasshistory.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTextStream>

namespace {

// Each attempt waits out the connection's busy time-out: the event log's
// worker or a reader may hold the database for a moment, and a row of the
// history must not be lost to that.
constexpr int WriteAttempts = 6;

const QString InterruptedMessage =
    QStringLiteral("The pass was cut short (stop, crash or power cut) while this package's command ran.");

// Row values come back as JSON numbers, which hold every id SQLite hands out here.
qint64 integer(const QJsonValue &value)
{
    // A missing or non-numeric member counts as 0.
    return static_cast<qint64>(value.toDouble());
}

QJsonObject passParam(qint64 pass)
{
    return QJsonObject{{QStringLiteral("pass"), pass}};
}

// Only the members a package row stores; reason and message only when failed
// or skipped, as a client reads them.
QJsonObject entryParams(const QJsonObject &result)
{
    // A member absent from the result becomes an empty string, so these four parameters are
    // present at each call.
    QJsonObject params{{QStringLiteral("package"), result.value(QStringLiteral("package")).toString()},
                       {QStringLiteral("before"), result.value(QStringLiteral("before")).toString()},
                       {QStringLiteral("after"), result.value(QStringLiteral("after")).toString()},
                       {QStringLiteral("outcome"), result.value(QStringLiteral("outcome")).toString()}};
    const QString outcome = params.value(QStringLiteral("outcome")).toString();
    if (outcome == QLatin1String("failed") || outcome == QLatin1String("skipped")) {
        for (const QString &key : {QStringLiteral("reason"), QStringLiteral("message")}) {
            // A reason or message that is absent or not a string is left out of the parameters,
            // not stored as empty text.
            if (result.value(key).isString())
                params.insert(key, result.value(key));
        }
    }
    return params;
}

} // namespace

// The scripts are resources of a static library, registered only when
// something refers to them; the history may be opened before the event log is.
static void initResources()
{
    Q_INIT_RESOURCE(hxlogger);
}

HXPassHistory::HXPassHistory()
{
    initResources();
}

HXPassHistory::~HXPassHistory()
{
    m_database.close();
}

void HXPassHistory::setStorage(const QString &dbFile, const QString &creatorFile, const QString &engineFile)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Closed before the paths change: openLocked() returns at once on an open connection and would
    // go on using the old file.
    m_database.close();
    m_dbFile = dbFile;
    m_creatorFile = creatorFile;
    m_engineFile = engineFile;
    // Opened once now to end the passes that a kill or a power cut left open;
    // after that the file is held only from the next pass or question on, as the
    // event log holds it only from its next event.
    openLocked(false);
    m_database.close();
}

void HXPassHistory::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_database.isOpen())
        closeUnendedLocked();
    // From here on openLocked() refuses, so a thread still inside a pass cannot reopen the file
    // after the shutdown; its later calls return without writing.
    m_stopped = true;
    m_database.close();
}

bool HXPassHistory::openLocked(bool create) const
{
    if (m_database.isOpen())
        return true;
    // Readers and the calls that finish something pass create as false, so a mere question does
    // not bring a database file into being.
    if (m_stopped || m_dbFile.isEmpty() || (!create && !QFileInfo::exists(m_dbFile)))
        return false;
    m_database.loadSqlCreator(m_creatorFile);
    if (!m_database.open(m_dbFile))
        return false;
    if (!m_database.loadSqlEngine(m_engineFile)) {
        m_database.close();
        return false;
    }
    QString creator;
    QFile file(m_creatorFile);
    if (file.open(QIODevice::ReadOnly | QIODevice::Text))
        creator = QTextStream(&file).readAll();
    // Run at each opening, so that a file made earlier gains tables and indexes the script has
    // since been given. IF NOT EXISTS lets the statements repeat without effect on those already
    // there.
    const QString additions = additionsOf(creator);
    int changes = 0;
    int lastRowId = 0;
    if (!additions.isEmpty())
        m_database.exec(changes, lastRowId, QStringLiteral("BEGIN IMMEDIATE;\n") + additions + QStringLiteral("\nCOMMIT;"),
                        QJsonObject());
    // Reached only right after opening and before beginPass() inserts its row, so a pass begun on
    // this connection is not taken for an abandoned one.
    closeUnendedLocked();
    return true;
}

QString HXPassHistory::additionsOf(const QString &creatorScript)
{
    // Matches from the start of a statement, so other kinds are left out: from "CREATE TABLE IF
    // NOT EXISTS A(x); INSERT INTO A VALUES(1);" only the first is kept. CREATE UNIQUE INDEX does
    // not match either.
    static const QRegularExpression additive(QStringLiteral("^CREATE\\s+(TABLE|INDEX)\\s+IF\\s+NOT\\s+EXISTS\\b"),
                                             QRegularExpression::CaseInsensitiveOption);
    QStringList kept;
    const QString text = YB2DBSqlite::delSqlComments(creatorScript).join(QLatin1Char('\n'));
    // Splits at each semicolon, even in quoted text, so a statement meant to be kept must not
    // contain one. The pieces of a trigger's body fall out at the match below.
    for (const QString &statement : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString trimmed = statement.trimmed();
        if (additive.match(trimmed).hasMatch())
            kept.append(trimmed + QLatin1Char(';'));
    }
    return kept.join(QLatin1Char('\n'));
}

void HXPassHistory::closeUnendedLocked() const
{
    // The moment a pass was really cut short is unknown; the time of this clean-up stands in for
    // it.
    const QString end = now();
    for (const QJsonObject &row : callLocked(QStringLiteral("pass_unended"), QJsonObject())) {
        const qint64 pass = integer(row.value(QStringLiteral("id")));
        // The order matters: entries first, then the counts, and the end last. If the process dies
        // in between, the pass has no end yet and the next opening does these steps again.
        callLocked(QStringLiteral("pass_entries_interrupt"),
                   QJsonObject{{QStringLiteral("pass"), pass}, {QStringLiteral("message"), InterruptedMessage}});
        callLocked(QStringLiteral("pass_recount"), passParam(pass));
        callLocked(QStringLiteral("pass_end"), QJsonObject{{QStringLiteral("pass"), pass},
                                                           {QStringLiteral("end"), end},
                                                           {QStringLiteral("outcome"), QStringLiteral("stopped")}});
    }
}

QList<QJsonObject> HXPassHistory::callLocked(const QString &name, const QJsonObject &params, bool *ok) const
{
    QList<QJsonObject> rows;
    int changes = 0;
    int lastRowId = 0;
    bool done = false;
    for (int attempt = 0; attempt < WriteAttempts && !done; ++attempt) {
        // Emptied before each attempt, so rows left by a failed one do not mix with those of the
        // next.
        rows.clear();
        done = m_database.call(changes, lastRowId, rows, name, params);
    }
    if (ok)
        *ok = done;
    return rows;
}

qint64 HXPassHistory::insertLocked(const QString &name, const QJsonObject &params)
{
    if (!openLocked(true))
        return -1;
    int changes = 0;
    int lastRowId = 0;
    QList<QJsonObject> rows;
    for (int attempt = 0; attempt < WriteAttempts; ++attempt) {
        // The row id is used only when exactly one row was added; any other result counts as a
        // failed attempt. The lock, held since before the call, keeps another insert of this
        // object from changing the id.
        if (m_database.call(changes, lastRowId, rows, name, params) && changes == 1)
            return lastRowId;
    }
    return -1;
}

qint64 HXPassHistory::beginPass(const QString &trigger)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return insertLocked(QStringLiteral("pass_begin"),
                        QJsonObject{{QStringLiteral("trigger"), trigger}, {QStringLiteral("start"), now()}});
}

qint64 HXPassHistory::beginPackage(qint64 pass, const QString &package, const QString &before)
{
    // A pass whose row could not be written has the id -1, so its packages have no row to belong
    // to.
    if (pass < 0)
        return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    // "running" stands until finishPackage() replaces it. An entry that still has it when its pass
    // is found unended gets the interrupted message.
    QJsonObject params = entryParams(QJsonObject{{QStringLiteral("package"), package},
                                                 {QStringLiteral("before"), before},
                                                 {QStringLiteral("outcome"), QStringLiteral("running")}});
    params.insert(QStringLiteral("pass"), pass);
    return insertLocked(QStringLiteral("pass_entry_add"), params);
}

void HXPassHistory::finishPackage(qint64 entry, const QJsonObject &result)
{
    if (entry < 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The entry's id came from a database that existed, so a file that has vanished since is not
    // created anew for it.
    if (!openLocked(false))
        return;
    QJsonObject params = entryParams(result);
    params.insert(QStringLiteral("entry"), entry);
    callLocked(QStringLiteral("pass_entry_finish"), params);
}

void HXPassHistory::addPackage(qint64 pass, const QJsonObject &result)
{
    if (pass < 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Takes the final outcome at once, for a result that had no beginPackage() call; the entry is
    // therefore never seen as "running".
    QJsonObject params = entryParams(result);
    params.insert(QStringLiteral("pass"), pass);
    insertLocked(QStringLiteral("pass_entry_add"), params);
}

void HXPassHistory::endPass(qint64 pass, bool stopped, bool deferred)
{
    if (pass < 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!openLocked(false))
        return;
    // Comes before pass_get, whose upgraded and failed figures decide the outcome below.
    callLocked(QStringLiteral("pass_recount"), passParam(pass));
    // Stopped outranks deferred, and deferred outranks the counts: with both flags set the outcome
    // is "stopped", whatever was upgraded.
    QString outcome = QStringLiteral("stopped");
    if (!stopped && deferred) {
        outcome = QStringLiteral("deferred");
    } else if (!stopped) {
        const QList<QJsonObject> rows = callLocked(QStringLiteral("pass_get"), passParam(pass));
        const QJsonObject record = rows.value(0);
        outcome = outcomeOf(integer(record.value(QStringLiteral("upgraded"))),
                            integer(record.value(QStringLiteral("failed"))));
    }
    callLocked(QStringLiteral("pass_end"), QJsonObject{{QStringLiteral("pass"), pass},
                                                       {QStringLiteral("end"), now()},
                                                       {QStringLiteral("outcome"), outcome}});
}

QJsonObject HXPassHistory::pass(qint64 id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!openLocked(false))
        return QJsonObject();
    // value(0) on an empty list gives an empty object, so an unknown id returns an empty record
    // without a "packages" member.
    QJsonObject record = callLocked(QStringLiteral("pass_get"), passParam(id)).value(0);
    if (record.isEmpty())
        return record;
    QJsonArray packages;
    for (const QJsonObject &entry : callLocked(QStringLiteral("pass_entries"), passParam(id)))
        packages.append(entry);
    record.insert(QStringLiteral("packages"), packages);
    return record;
}

QList<QJsonObject> HXPassHistory::passes(int limit) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A limit below 1 is answered before the database is opened.
    if (limit < 1 || !openLocked(false))
        return QList<QJsonObject>();
    return callLocked(QStringLiteral("pass_list"), QJsonObject{{QStringLiteral("limit"), limit}});
}

QMap<QString, qint64> HXPassHistory::countsLocked(const QString &name) const
{
    QMap<QString, qint64> counts;
    if (!openLocked(false))
        return counts;
    for (const QJsonObject &row : callLocked(name, QJsonObject()))
        counts.insert(row.value(QStringLiteral("outcome")).toString(), integer(row.value(QStringLiteral("count"))));
    return counts;
}

QMap<QString, qint64> HXPassHistory::passCounts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return countsLocked(QStringLiteral("pass_counts"));
}

QMap<QString, qint64> HXPassHistory::commandCounts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QMap<QString, qint64> counts;
    const QMap<QString, qint64> byOutcome = countsLocked(QStringLiteral("pass_command_counts"));
    // Counts are translated from package outcomes to command outcomes, and others such as
    // "skipped" are left out. With upgraded 5, failed 1 and skipped 2 the result is succeeded 5,
    // failed 1; an outcome without rows gives 0.
    counts.insert(QStringLiteral("succeeded"), byOutcome.value(QStringLiteral("upgraded")));
    counts.insert(QStringLiteral("failed"), byOutcome.value(QStringLiteral("failed")));
    return counts;
}

QString HXPassHistory::outcomeOf(qint64 upgraded, qint64 failed)
{
    // Upgraded and failed of 0 and 0 give "nothing", 3 and 0 "succeeded", 0 and 2 "failed", 3 and
    // 1 "partial". Skipped packages are in neither figure, so a pass that only skipped some ends
    // as "nothing".
    if (upgraded + failed == 0)
        return QStringLiteral("nothing");
    if (failed == 0)
        return QStringLiteral("succeeded");
    if (upgraded == 0)
        return QStringLiteral("failed");
    return QStringLiteral("partial");
}

QString HXPassHistory::now()
{
    const QDateTime local = QDateTime::currentDateTime();
    // Qt writes a plain local time without its offset. Converted to a fixed offset, the same
    // moment reads like 14:00:00+02:00 and stays unambiguous when the clocks change.
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}
