#ifndef HXPASSHISTORY_H
#define HXPASSHISTORY_H

#include "yb2core/yb2dbsqlite.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <mutex>

// The record of every upgrade pass and of each package it took, in two tables of
// the event-log database beside KEVALOG. It keeps a connection of its own: the
// event log's worker writes on its own, and SQLite's locking with the busy
// time-out of each connection keeps the two from disturbing each other. Every
// call may come from any thread; one at a time uses the connection.
//
// A pass row gets its id when the pass begins, and each package its row before
// its command runs, so a pass cut short by a power cut shows at the next open
// which package was in flight.
class HXPassHistory
{
public:
    HXPassHistory();
    ~HXPassHistory();
    HXPassHistory(const HXPassHistory &) = delete;
    HXPassHistory &operator=(const HXPassHistory &) = delete;

    // The database file, made from the creator script at the first pass if it
    // does not exist. One that exists gets the tables it lacks, and its passes
    // left without an end become "stopped": no pass runs before this call.
    void setStorage(const QString &dbFile, const QString &creatorFile, const QString &engineFile);
    // Ends the passes still running as "stopped" and writes nothing more: the
    // service is going away under them.
    void stop();

    // Each returns -1, and records nothing, without a database.
    qint64 beginPass(const QString &trigger);
    // A package whose command is about to run: outcome "running" until finishPackage.
    qint64 beginPackage(qint64 pass, const QString &package, const QString &before);
    // entry: the "packages" member form of the pass record.
    void finishPackage(qint64 entry, const QJsonObject &result);
    void addPackage(qint64 pass, const QJsonObject &result);
    // The outcome follows from the package rows, or is "stopped", or "deferred"
    // for a pass the pre-flight checks put off.
    void endPass(qint64 pass, bool stopped, bool deferred = false);

    // The pass record with its "packages"; empty when there is no such pass.
    QJsonObject pass(qint64 id) const;
    // Newest first, without "packages".
    QList<QJsonObject> passes(int limit) const;
    // Passes by outcome, and package commands by "succeeded" and "failed".
    QMap<QString, qint64> passCounts() const;
    QMap<QString, qint64> commandCounts() const;

    // The outcome of a pass that ran to its end with these command counts.
    static QString outcomeOf(qint64 upgraded, qint64 failed);
    // The current local time, ISO 8601 with its offset from UTC.
    static QString now();
    // The creator script's statements that add what an older database lacks.
    static QString additionsOf(const QString &creatorScript);

private:
    // Opens the database if it exists, or with create also if it does not.
    bool openLocked(bool create) const;
    void closeUnendedLocked() const;
    QList<QJsonObject> callLocked(const QString &name, const QJsonObject &params, bool *ok = nullptr) const;
    qint64 insertLocked(const QString &name, const QJsonObject &params);
    QMap<QString, qint64> countsLocked(const QString &name) const;

    mutable std::mutex m_mutex;
    mutable YB2DBSqlite m_database; // guarded by m_mutex, like everything below
    QString m_dbFile;
    QString m_creatorFile;
    QString m_engineFile;
    bool m_stopped = false;
};

#endif
