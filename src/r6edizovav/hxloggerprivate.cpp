#include "hxloggerprivate.h"

#include <QtGlobal>

namespace {

const int QueueCapacity = 10000;
// Events written in one transaction at most; a burst then costs one disk sync
// per batch instead of one per event.
const int BatchSize = 1000;
// Each attempt waits out the connection's busy time-out, so a reader that keeps
// a read transaction open delays the events but does not lose them, while one
// that never lets go cannot stall the log for ever.
const int CommitAttempts = 6;

} // namespace

// The scripts are compiled into a static library, whose resources are only
// registered when something refers to them.
static void initResources()
{
    Q_INIT_RESOURCE(hxlogger);
}

HXLoggerPrivate::HXLoggerPrivate()
    : m_creatorFile(QStringLiteral(":/hxlogger/creator.sql"))
    , m_engineFile(QStringLiteral(":/hxlogger/engine.sql"))
    , m_events(QueueCapacity)
{
    initResources();
    m_database.loadSqlCreator(m_creatorFile);
    m_worker = std::thread([this] { run(); });
}

HXLoggerPrivate::~HXLoggerPrivate()
{
    // The worker leaves its loop only once the closed queue is empty.
    m_events.close();
    if (m_worker.joinable())
        m_worker.join();
    m_database.close();
}

void HXLoggerPrivate::setStorage(const QString &dbFile, const QString &creatorFile, const QString &engineFile)
{
    std::lock_guard<std::mutex> lock(m_storageMutex);
    m_dbFile = dbFile;
    if (!creatorFile.trimmed().isEmpty()) {
        m_creatorFile = creatorFile;
        m_database.loadSqlCreator(m_creatorFile);
    }
    if (!engineFile.trimmed().isEmpty())
        m_engineFile = engineFile;
}

bool HXLoggerPrivate::openDB()
{
    std::lock_guard<std::mutex> lock(m_storageMutex);
    if (m_database.isOpen())
        return true;
    if (m_dbFile.isEmpty())
        return false;
    m_database.loadSqlCreator(m_creatorFile);
    bool created = false;
    if (!m_database.open(m_dbFile, &created))
        return false;
    if (!m_database.loadSqlEngine(m_engineFile)) {
        m_database.close();
        return false;
    }
    return true;
}

void HXLoggerPrivate::run()
{
    QJsonObject record;
    while (m_events.waitTake(record)) {
        QList<QJsonObject> batch{record};
        // One consumer: a positive count means the take below finds an element
        // and does not wait.
        while (batch.size() < BatchSize && m_events.count() > 0 && m_events.waitTake(record))
            batch.append(record);
        store(batch);
        {
            std::lock_guard<std::mutex> lock(m_doneMutex);
            m_done += batch.size();
        }
        m_doneWake.notify_all();
    }
}

void HXLoggerPrivate::waitForWritten(qint64 count)
{
    std::unique_lock<std::mutex> lock(m_doneMutex);
    m_doneWake.wait(lock, [this, count] { return m_done >= count; });
}

void HXLoggerPrivate::store(const QList<QJsonObject> &batch)
{
    if (!openDB())
        return;
    int changes = 0;
    int lastRowId = 0;
    // Rows get their own time stamps inside the transaction: CURRENT_TIMESTAMP
    // is taken per statement.
    const bool transaction =
        batch.size() > 1 && m_database.exec(changes, lastRowId, QStringLiteral("BEGIN IMMEDIATE;"), QJsonObject());
    for (const QJsonObject &event : batch)
        m_database.call(changes, lastRowId, QStringLiteral("kevalog_append"), event);
    if (transaction && !commit())
        m_database.exec(changes, lastRowId, QStringLiteral("ROLLBACK;"), QJsonObject());
}

bool HXLoggerPrivate::commit()
{
    int changes = 0;
    int lastRowId = 0;
    // A COMMIT that fails on a lock leaves the transaction open, so it can be retried.
    for (int attempt = 0; attempt < CommitAttempts; ++attempt) {
        if (m_database.exec(changes, lastRowId, QStringLiteral("COMMIT;"), QJsonObject()))
            return true;
    }
    return false;
}
