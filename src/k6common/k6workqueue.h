#ifndef K6WORKQUEUE_H
#define K6WORKQUEUE_H

#include "k6queuerecord.h"

#include <QList>
#include <QString>

#include <atomic>
#include <mutex>

// The packages of an upgrade pass in order, and which of them the worker is at.
// Any thread may read or change it; the file holds the work still to do, so that
// a pass cut short goes on after a restart.
class K6WorkQueue
{
public:
    K6WorkQueue() = default;
    K6WorkQueue(const K6WorkQueue &) = delete;
    K6WorkQueue &operator=(const K6WorkQueue &) = delete;

    // Appends the records of the file, each with step 0; false, appending
    // nothing, when the file holds no array or an empty one.
    bool loadFrom(const QString &fileName);
    bool save(const QString &fileName) const { return saveAfter(fileName, -1); }
    // Saves the records after index: the work still to do while it runs.
    bool saveAfter(const QString &fileName, int index) const;

    void replace(const QList<K6QueueRecord> &records);
    // Empties the queue; no record is current afterwards.
    void clear();
    QList<K6QueueRecord> records() const;

    // Hands out the first record still waiting, marked as handed out, and makes
    // it the current one: its index, or -1 (no record current) when none waits.
    int prepare(K6QueueRecord &record);
    // Drops the records of package that no pass has asked for (action 0).
    void cancel(const QString &package);
    // Stamps step into every record whose command has not succeeded.
    void updateStep(int step);

    int currentIndex() const { return m_currentIndex; }
    void setCurrentIndex(int index) { m_currentIndex = index; }
    // The progress of the current record; one that succeeded keeps its state
    // and shows 100.
    void updateCurrent(int step, int rate);
    void setCurrentRate(int rate);
    // The current record's index and rate read together; -1 and 0 when none is
    // current. Unlike the engine's rate, it starts from 0 as soon as the record
    // is handed out.
    int currentRate(int &index) const;
    void markCurrentDone();
    // The progress of any record, as one run for many packages reports them;
    // a record that succeeded stays as it is.
    void updateAt(int index, int step, int rate);
    // The record waits again for its command, as listed: one run's changes were
    // put back, so what it showed of the record no longer holds.
    void reopen(int index);
    // Notes whether the package is installed after its command; a record whose
    // package is not is marked failed and loses its rate.
    void finish(int index, bool installed);

private:
    template <typename F>
    void updateCurrentRecord(F f);

    mutable std::mutex m_mutex;
    QList<K6QueueRecord> m_records; // guarded by m_mutex
    std::atomic<int> m_currentIndex{-1};
};

#endif
