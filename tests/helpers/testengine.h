#ifndef TESTENGINE_H
#define TESTENGINE_H

#include "k6common.h"

#include <QJsonObject>
#include <QList>

// K6Common with the engine's parts left out, and the list flag and rate that
// only a pass sets open to the tests.
class TestEngine : public K6Common
{
public:
    QJsonObject progress(bool) override { return {}; }
    void run() override {}

    using K6Common::m_clearLists;
    using K6Common::m_rate;
};

// The work queue as the queue file would hold it.
inline QList<QJsonObject> queueJson(const K6WorkQueue &queue)
{
    QList<QJsonObject> records;
    for (const K6QueueRecord &record : queue.records())
        records.append(record.toJson());
    return records;
}

inline void setQueueJson(K6WorkQueue &queue, const QList<QJsonObject> &records)
{
    QList<K6QueueRecord> typed;
    for (const QJsonObject &record : records)
        typed.append(K6QueueRecord::fromJson(record));
    queue.replace(typed);
}

inline int stepOf(const K6Common &engine)
{
    bool parked = false;
    return engine.step(parked);
}

#endif
