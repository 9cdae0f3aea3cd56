#ifndef HXPASSPROGRESS_H
#define HXPASSPROGRESS_H

#include "k6queuerecord.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>
#include <vector>

// How far an upgrade pass has got in what dpkg really holds: which records of
// its queue are at their listed version, however they got there (their own
// command or another's dependency), which the pass has dealt with, and the
// overall rate it has reported, which never falls within a pass. Also the id of
// the pass in the history and the summary of the pass that ended last. The
// worker writes, the router's thread reads; every call takes the lock.
class HXPassProgress
{
public:
    // An upgrade pass begins: nothing counted and no rate reported yet.
    void begin();
    // The pass is over; its counts stay for the summary of the pass.
    void end();
    void setQueue(const QList<K6QueueRecord> &records);
    // The names of the queued packages not yet at their version: what to ask dpkg about.
    QStringList pending() const;
    // dpkg's listing (K6Common::dpkgPackagesIn's form) of some of the queued packages.
    void noteInstalled(const QList<QJsonObject> &packages);
    void markDone(int index);
    // The pass has dealt with the record, whatever came of it.
    void markHandled(int index);
    int done() const;
    int total() const;

    // The overall rate of a running pass: records dealt with or at their version
    // count whole, the one at work by its own rate, and the records together at
    // least floor (a batch run's share). A download of every package before the
    // first command (downloadPercent 0..100 while it runs, below 0 otherwise)
    // is the first tenth of the pass. Never below a rate already returned in
    // this pass.
    double rate(int currentIndex, int currentRate, bool finished, double floor = 0, int downloadPercent = -1);
    bool running() const;

    // The history's id of the pass that runs; below 0 for none or no history.
    void setPass(qint64 id);
    // The pass has ended: "last" from now on, with this pass's counts.
    void setLast(qint64 id, const QString &outcome, const QString &end);
    // "pass" while a pass runs, "done" and "total" once its queue is listed;
    // "last" while parked after one.
    void addTo(QJsonObject &answer, bool parked) const;

private:
    struct Entry
    {
        QString package;
        QString version;
        bool done = false;
        bool handled = false;
    };
    int doneLocked() const;

    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries; // guarded by m_mutex, like everything below
    bool m_running = false;
    bool m_listed = false; // the pass's queue is known
    double m_highest = 0;
    double m_leadShare = 0; // the download's part of the pass, once one was seen
    double m_leadDone = 0;  // how much of the download is done, 0..100
    qint64 m_pass = -1;
    QJsonObject m_last;
};

#endif
