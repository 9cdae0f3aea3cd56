#ifndef HXLOGGERPRIVATE_H
#define HXLOGGERPRIVATE_H

#include "yb2core/yb2dbsqlite.h"
#include "yb2core/yb2lfqueue.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// The event log's storage and its one worker thread, which alone uses the
// database connection.
class HXLoggerPrivate
{
public:
    HXLoggerPrivate();
    // Stops the worker after it has written every queued event, then closes the database.
    ~HXLoggerPrivate();
    HXLoggerPrivate(const HXLoggerPrivate &) = delete;
    HXLoggerPrivate &operator=(const HXLoggerPrivate &) = delete;

    void setStorage(const QString &dbFile, const QString &creatorFile, const QString &engineFile);
    bool openDB();
    void run();
    // Waits until the worker has finished with count events.
    void waitForWritten(qint64 count);

    // The paths and the creator script loaded into m_database are set on the
    // caller's thread and read by the worker: guarded by m_storageMutex.
    QString m_dbFile;
    QString m_creatorFile;
    QString m_engineFile;
    YB2DBSqlite m_database;
    YB2LFQueue<QJsonObject> m_events;
    std::atomic<qint64> m_written{0}; // events handed to m_events

private:
    void store(const QList<QJsonObject> &batch);
    bool commit();

    std::mutex m_storageMutex;
    std::mutex m_doneMutex;
    std::condition_variable m_doneWake;
    qint64 m_done = 0; // events stored or dropped by the worker; guarded by m_doneMutex
    std::thread m_worker;
};

#endif
